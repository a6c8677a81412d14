// The first encrypted audio format: the whole file sealed at once (magic, nonce, ciphertext,
// tag), written by streaming through the cipher and read back whole into memory.
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#include "recording/encrypted_audio_internal.hpp"
#include "recording/recording.hpp"
#include "util/fd.hpp"
#include "util/util.hpp"

namespace tess {
namespace {

using audio_file_detail::Cipher;
using audio_file_detail::cipher_update;
using audio_file_detail::each_piece;
using audio_file_detail::kNonceBytes;
using audio_file_detail::kTagBytes;
using audio_file_detail::openssl_error_text;
using audio_file_detail::write_beside;

// Magic (8 bytes) and nonce come first. seal_stream writes this order and open_sealed cuts by it,
// so a change to the layout must touch both and would leave existing files unreadable.
constexpr std::size_t kCiphertextOffset = 8 + kNonceBytes;
// What a streamed encryption holds in memory at once, plain and encrypted.
constexpr std::size_t kStreamPiece = std::size_t{1} << 20;

// Failure comes back as an errno value, which the caller turns into text. Anything that is not a
// regular file is refused with EISDIR, whatever its kind.
std::expected<std::vector<std::uint8_t>, int> read_all(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EISDIR);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  std::array<std::uint8_t, 65536> more{};
  for (;;) {
    // Into the buffer sized by fstat, then piece by piece should the file have grown since.
    std::uint8_t* into = done < bytes.size() ? bytes.data() + done : more.data();
    // Example: fstat says 100 bytes and the file grows to 150. The first read fills the 100, the
    // next puts 50 into `more`, which are appended, and a read of 0 ends the loop with done = 150.
    const std::size_t room = done < bytes.size() ? bytes.size() - done : more.size();
    const ssize_t n = ::read(fd.get(), into, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    if (into == more.data()) bytes.insert(bytes.end(), more.begin(), more.begin() + n);
    done += static_cast<std::size_t>(n);
  }
  // If the file shrank after fstat, the buffer still ends in unread zero bytes; cutting to `done`
  // drops them, as they would otherwise be taken for ciphertext and tag.
  bytes.resize(done);
  return bytes;
}

// Streams everything `plain_fd` holds, from its first byte, through AES-256-GCM into `out`,
// laid out as magic, nonce, ciphertext, tag. The number of plain bytes, or the error text.
std::expected<std::uint64_t, std::string> seal_stream(int plain_fd, int out, AudioKeyView key) {
  // GCM breaks down when a nonce repeats under one key, so each encryption draws a fresh one and
  // stores it in the file for open_sealed. No call sets an IV length, so the cipher uses its
  // default of 12 bytes.
  std::array<std::uint8_t, kNonceBytes> nonce{};
  random_bytes(nonce);
  std::vector<std::uint8_t> head(kEncryptedAudioMagic.begin(), kEncryptedAudioMagic.end());
  head.insert(head.end(), nonce.begin(), nonce.end());
  if (const int err = write_all(out, head); err != 0) {
    return std::unexpected(fmt::format("Write error: {}", errno_text(err)));
  }
  Cipher ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1) {
    return std::unexpected(fmt::format("Encryption failed: {}", openssl_error_text()));
  }
  std::vector<std::uint8_t> plain(kStreamPiece);
  std::vector<std::uint8_t> sealed(kStreamPiece);
  auto total = each_piece(
      plain_fd, plain, [&](std::span<const std::uint8_t> piece) -> std::expected<void, std::string> {
        if (!cipher_update(ctx.get(), true, piece, sealed.data())) {
          return std::unexpected(fmt::format("Encryption failed: {}", openssl_error_text()));
        }
        // GCM ciphertext is as long as its plain text, so a piece of n bytes yields exactly n
        // bytes in `sealed`. That is why both buffers have the same size.
        if (const int err = write_all(out, std::span(sealed).first(piece.size())); err != 0) {
          return std::unexpected(fmt::format("Write error: {}", errno_text(err)));
        }
        return {};
      });
  if (!total) return total;
  std::array<std::uint8_t, kTagBytes> tag{};
  int final_len = 0;
  // The tag covers everything encrypted and exists only once the final call has run, so it is
  // fetched and written last. The final call itself adds no bytes in this mode.
  if (EVP_EncryptFinal_ex(ctx.get(), sealed.data(), &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          tag.data()) != 1) {
    return std::unexpected(fmt::format("Encryption failed: {}", openssl_error_text()));
  }
  if (const int err = write_all(out, tag); err != 0) {
    return std::unexpected(fmt::format("Write error: {}", errno_text(err)));
  }
  return total;
}

// The plain bytes of a whole encrypted file, or nothing when it does not authenticate.
std::optional<std::vector<std::uint8_t>> open_sealed(std::span<const std::uint8_t> file,
                                                     AudioKeyView key) {
  // The caller must have checked that `file` holds at least kEncryptedAudioOverhead bytes; with
  // fewer, the subtraction below would wrap around. At exactly that size the ciphertext is empty
  // and the result is an empty vector, which differs from nullopt.
  const auto nonce = file.subspan(8, kNonceBytes);
  const auto ciphertext = file.subspan(kCiphertextOffset, file.size() - kEncryptedAudioOverhead);
  const auto tag = file.last(kTagBytes);
  std::vector<std::uint8_t> plain(ciphertext.size());
  std::array<std::uint8_t, kTagBytes> expected_tag{};
  // OpenSSL takes the tag through a non-const pointer, and `file` is read-only, hence the copy.
  std::copy(tag.begin(), tag.end(), expected_tag.begin());
  Cipher ctx(EVP_CIPHER_CTX_new());
  int final_len = 0;
  // The order matters: the tag has to be set before the final call, which compares it. `plain` is
  // already filled by then but not yet authenticated, so it may be returned only when the whole
  // chain succeeded.
  const bool ok =
      ctx &&
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
      cipher_update(ctx.get(), false, ciphertext, plain.data()) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                          expected_tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + plain.size(), &final_len) == 1;
  // A failed step can leave entries in the thread's OpenSSL error queue; they are dropped here so
  // that a later openssl_error_text does not report them for another operation.
  ERR_clear_error();
  if (!ok) return std::nullopt;
  return plain;
}

// The plain content of a first-version file, authenticated whole and held in memory.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  // Wipes the decrypted audio before its memory is released. OPENSSL_cleanse is used because the
  // compiler may drop a plain memset on memory about to be freed.
  ~MemorySource() override { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  // A copy would put the plain audio in memory a second time. The source is handed around by
  // unique_ptr instead.
  MemorySource(const MemorySource&) = delete;
  MemorySource& operator=(const MemorySource&) = delete;
  std::uint64_t size() const override { return bytes_.size(); }
  std::expected<std::size_t, std::string> read_at(std::uint64_t offset,
                                                  std::span<std::uint8_t> out) override {
    // Reading at or past the end answers 0 bytes and is no error. Near the end the read is short:
    // with 10 bytes held, offset 8 and room for 4, it gives 2.
    if (offset >= bytes_.size()) return 0;
    const std::size_t take = std::min<std::size_t>(out.size(), bytes_.size() - offset);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), take, out.begin());
    return take;
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace

// Nothing is handed out before the tag over the entire file has been verified. While decrypting,
// the ciphertext and the plain text are both in memory, so the peak is about twice the file's
// size.
std::expected<EncryptedAudio, std::string> audio_file_detail::open_whole_file_audio(
    const std::filesystem::path& path, AudioKeyView key) {
  auto bytes = read_all(path);
  if (!bytes) return std::unexpected(fmt::format("Read error: {}", errno_text(bytes.error())));
  if (bytes->size() < kEncryptedAudioOverhead) {
    return std::unexpected(std::string("Encrypted file is too short to be valid"));
  }
  auto plain = open_sealed(*bytes, key);
  if (!plain) return std::unexpected(std::string(audio_file_detail::kAuthenticationFailed));
  return EncryptedAudio{std::make_unique<MemorySource>(std::move(*plain)), AudioIntegrity{}};
}

// Answers the number of plain bytes read, not the size of the encrypted file. seal_stream writes
// to the descriptor that write_beside supplies.
std::expected<std::uint64_t, std::string> encrypt_audio_stream(int plain_fd,
                                                               const std::filesystem::path& dest,
                                                               AudioKeyView key) {
  return write_beside(dest, [&](int out) { return seal_stream(plain_fd, out, key); });
}

// Replaces a plain file by its encrypted form under the same path. A file already encrypted is a
// success without work, so the call can be repeated and never encrypts twice.
std::expected<void, std::string> encrypt_audio_file(const std::filesystem::path& path,
                                                    AudioKeyView key) {
  if (is_encrypted_audio_file(path)) return {};
  // O_NONBLOCK keeps the open from hanging on a named pipe without a writer; the regular-file
  // check below then refuses it.
  UniqueFd plain(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!plain) return std::unexpected(fmt::format("Read error: {}", errno_text(errno)));
  struct stat st {};
  if (::fstat(plain.get(), &st) != 0) {
    return std::unexpected(fmt::format("Read error: {}", errno_text(errno)));
  }
  if (!S_ISREG(st.st_mode))
    return std::unexpected(fmt::format("Read error: {}", errno_text(EISDIR)));
  // Source and destination are the same path here; the plain bytes are read through the descriptor
  // opened above, not by opening the path again.
  auto sealed = encrypt_audio_stream(plain.get(), path, key);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return {};
}

}  // namespace tess
