// minisign signatures checked with OpenSSL: Ed25519 over the file itself (the legacy "Ed" form)
// or over its BLAKE2b-512 digest (the prehashed "ED" form), and a second Ed25519 signature over
// the first one and the trusted comment, so the comment cannot be swapped either.
#include <openssl/evp.h>

#include <cstring>
#include <fstream>
#include <memory>

#include "updater/updater.hpp"

namespace tess::updater {
namespace {

// Lets unique_ptr release the OpenSSL objects, so the early returns in ed25519_verify and
// signed_message need no cleanup of their own.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Matched without a blank after the colon. The trusted prefix below does include the blank,
// because what follows it is exactly the text that the second signature covers.
constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Strict base64: a whole number of four-character groups, padding only at the end.
std::optional<std::string> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (text.ends_with("==")) {
    padding = 2;
  } else if (text.ends_with('=')) {
    padding = 1;
  }
  if (text.substr(0, text.size() - padding).find('=') != std::string_view::npos) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  // EVP_DecodeBlock counts padding as decoded zero bytes, so the padding is taken off afterwards:
  // a signature line of 100 characters ending in one '=' decodes to 75 bytes and is cut to 74.
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

// The views point into the caller's text, which must outlive them; both callers keep it in a local
// string. A final line break adds no empty line, but a blank line in the middle is kept and shifts
// the lines after it.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A text that is the base64 form of a minisign file (as manifests and settings carry them) is
// decoded; any other text is taken as the file itself.
std::string file_text(std::string_view text) {
  std::string_view trimmed = text;
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r' || trimmed.back() == ' '))
    trimmed.remove_suffix(1);
  if (!trimmed.starts_with(kUntrustedPrefix)) {
    // The prefix test on the decoded bytes matters: a bare key line is valid base64 too, and
    // without the test its raw bytes would replace the text that parse_public_key has to decode
    // itself.
    if (auto decoded = base64_decode(trimmed); decoded && decoded->starts_with(kUntrustedPrefix)) {
      return *decoded;
    }
  }
  return std::string(trimmed);
}

// Ed25519 does its own hashing, so no digest is named at init and the message is passed in a
// single call. Only a result of 1 counts as a match; a mismatch and an OpenSSL error both become
// false.
bool ed25519_verify(const PublicKey& key, std::string_view message,
                    std::span<const std::uint8_t> signature) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// The prehashed form signs the BLAKE2b-512 digest, read in blocks; the legacy form signs the
// whole file, which Ed25519 needs at once.
std::optional<std::string> signed_message(const std::filesystem::path& path, bool prehashed) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  if (!prehashed) {
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return all;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1) return std::nullopt;
  std::vector<char> block(64 * 1024);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    // The last block is usually short: the read then sets the fail bit, yet gcount still holds the
    // bytes that arrived. They are hashed here before the loop condition ends the loop.
    if (in.gcount() > 0 &&
        EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(in.gcount())) != 1)
      return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  std::string digest(EVP_MAX_MD_SIZE, '\0');
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(digest.data()), &size) != 1)
    return std::nullopt;
  // The buffer starts at the largest digest size. It is cut to the real length because the
  // verification covers the whole string.
  digest.resize(size);
  return digest;
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
  const std::string file = file_text(text);
  auto lines = lines_of(file);
  // The key file's second line; a bare key line is accepted too.
  std::string_view line = lines.size() >= 2 && lines[0].starts_with(kUntrustedPrefix) ? lines[1]
                          : lines.size() == 1                                         ? lines[0]
                                                                                      : "";
  auto raw = base64_decode(line);
  // Two bytes of algorithm, eight of key id and 32 of key make 42. The size test keeps both copies
  // below inside the decoded bytes.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") {
    return std::unexpected(std::string("The configured update key is not a minisign public key."));
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

// Checks the layout first, then the key id, then the file, then the trusted comment, each with its
// own refusal. The comment is returned only after both signatures hold, so a caller may rely on
// its words.
std::expected<std::string, std::string> verify_file(const std::filesystem::path& path,
                                                   std::string_view signature,
                                                   const PublicKey& key) {
  const std::string file = file_text(signature);
  auto lines = lines_of(file);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return std::unexpected(std::string(kMalformedSignature));
  }
  auto sig = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // The first signature line holds two bytes of algorithm, eight of key id and 64 of signature, 74
  // together; the second is a bare signature of 64.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) {
    return std::unexpected(std::string(kMalformedSignature));
  }
  const std::string_view algorithm = std::string_view(*sig).substr(0, 2);
  if (algorithm != "ED" && algorithm != "Ed") return std::unexpected(std::string(kMalformedSignature));
  // The id is only a label that gives a clearer message for a different key; the decision rests on
  // the Ed25519 checks below.
  if (std::memcmp(sig->data() + 2, key.key_id.data(), key.key_id.size()) != 0) {
    return std::unexpected(std::string(kUntrustedKey));
  }
  auto bytes = [](const std::string& s, std::size_t from) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()) + from,
                                         s.size() - from);
  };
  auto message = signed_message(path, algorithm == "ED");
  if (!message) return std::unexpected(std::string("The downloaded update cannot be read."));
  if (!ed25519_verify(key, *message, bytes(*sig, 10))) {
    return std::unexpected(std::string(kSignatureMismatch));
  }
  // The signed text is the 64 signature bytes followed directly by the comment, without its prefix
  // or line ending.
  const std::string trusted =
      sig->substr(10) + std::string(lines[2].substr(kTrustedPrefix.size()));
  if (!ed25519_verify(key, trusted, bytes(*global, 0))) {
    return std::unexpected(std::string(kSignatureMismatch));
  }
  return std::string(lines[2].substr(kTrustedPrefix.size()));
}

}  // namespace tess::updater
