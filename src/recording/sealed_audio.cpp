// The encrypted audio file (whole-file and sealed-stream versions) and the sweep of the
// decrypted copies that older versions left.
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "recording/recording.hpp"
#include "util/fd.hpp"
#include "util/util.hpp"

namespace tess {
namespace {

constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kCiphertextOffset = 8 + kNonceBytes;
constexpr std::string_view kCopyPrefix = "tessarine_dec_";
// OpenSSL takes lengths as int; larger files go through the cipher in pieces of this size.
constexpr std::size_t kCipherPiece = std::size_t{1} << 30;
// What a streamed encryption holds in memory at once, plain and encrypted.
constexpr std::size_t kStreamPiece = std::size_t{1} << 20;
// Marks the temporary file of an encryption in progress: "." + final name + marker + random.
constexpr std::string_view kEncryptingMarker = ".encrypting-";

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
    const std::size_t room = done < bytes.size() ? bytes.size() - done : more.size();
    const ssize_t n = ::read(fd.get(), into, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    if (into == more.data()) bytes.insert(bytes.end(), more.begin(), more.begin() + n);
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> b(bytes);
  random_bytes(b);
  return hex_encode(b);
}

// Opens a new file `name` in the folder open at `dir_fd`, exclusively and with mode 0600
// whatever the umask; an invalid descriptor with errno set when it cannot.
UniqueFd create_private_at(int dir_fd, const std::string& name) {
  UniqueFd fd(
      ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd && ::fchmod(fd.get(), 0600) != 0) {
    const int err = errno;
    ::unlinkat(dir_fd, name.c_str(), 0);
    errno = err;
    return UniqueFd();
  }
  return fd;
}

std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "the cipher refused the data";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

// Runs `in` through an initialised cipher into `out` (same length). False on refusal.
bool cipher_update(EVP_CIPHER_CTX* ctx, bool encrypting, std::span<const std::uint8_t> in,
                   std::uint8_t* out) {
  for (std::size_t done = 0; done < in.size();) {
    const int piece = static_cast<int>(std::min(kCipherPiece, in.size() - done));
    int written = 0;
    const int ok = encrypting
                       ? EVP_EncryptUpdate(ctx, out + done, &written, in.data() + done, piece)
                       : EVP_DecryptUpdate(ctx, out + done, &written, in.data() + done, piece);
    if (ok != 1 || written != piece) return false;
    done += static_cast<std::size_t>(piece);
  }
  return true;
}

// Removes a temporary file when it goes out of scope, unless it has been kept.
class TempFileGuard {
 public:
  TempFileGuard(int dir_fd, std::string name) : dir_fd_(dir_fd), name_(std::move(name)) {}
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  ~TempFileGuard() {
    if (!kept_) ::unlinkat(dir_fd_, name_.c_str(), 0);
  }
  void keep() { kept_ = true; }

 private:
  int dir_fd_;
  std::string name_;
  bool kept_ = false;
};

// Reads up to `room` bytes at `offset`, resuming after interruptions; the count, or -1 with
// errno set.
ssize_t read_at(int fd, std::uint8_t* into, std::size_t room, std::uint64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, into, room, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// Hands everything `plain_fd` holds, from its first byte, to `take(piece)` one piece of
// `buffer` at a time; the number of bytes, or the first failure (reading, or `take`'s). The
// buffer is wiped afterwards: it held plain audio.
template <typename Take>
std::expected<std::uint64_t, std::string> each_piece(int plain_fd,
                                                     std::vector<std::uint8_t>& buffer,
                                                     Take&& take) {
  std::uint64_t total = 0;
  std::expected<std::uint64_t, std::string> result;
  for (;;) {
    const ssize_t n = read_at(plain_fd, buffer.data(), buffer.size(), total);
    if (n < 0) {
      result = std::unexpected(fmt::format("Read error: {}", errno_text(errno)));
      break;
    }
    if (n == 0) {
      result = total;
      break;
    }
    const auto piece = std::span<const std::uint8_t>(buffer).first(static_cast<std::size_t>(n));
    if (auto taken = take(piece); !taken) {
      result = std::unexpected(std::move(taken.error()));
      break;
    }
    total += piece.size();
  }
  OPENSSL_cleanse(buffer.data(), buffer.size());
  return result;
}

// Streams everything `plain_fd` holds, from its first byte, through AES-256-GCM into `out`,
// laid out as magic, nonce, ciphertext, tag. The number of plain bytes, or the error text.
std::expected<std::uint64_t, std::string> seal_stream(int plain_fd, int out, AudioKeyView key) {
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
        if (const int err = write_all(out, std::span(sealed).first(piece.size())); err != 0) {
          return std::unexpected(fmt::format("Write error: {}", errno_text(err)));
        }
        return {};
      });
  if (!total) return total;
  std::array<std::uint8_t, kTagBytes> tag{};
  int final_len = 0;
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
  const auto nonce = file.subspan(8, kNonceBytes);
  const auto ciphertext = file.subspan(kCiphertextOffset, file.size() - kEncryptedAudioOverhead);
  const auto tag = file.last(kTagBytes);
  std::vector<std::uint8_t> plain(ciphertext.size());
  std::array<std::uint8_t, kTagBytes> expected_tag{};
  std::copy(tag.begin(), tag.end(), expected_tag.begin());
  Cipher ctx(EVP_CIPHER_CTX_new());
  int final_len = 0;
  const bool ok =
      ctx &&
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
      cipher_update(ctx.get(), false, ciphertext, plain.data()) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                          expected_tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + plain.size(), &final_len) == 1;
  ERR_clear_error();
  if (!ok) return std::nullopt;
  return plain;
}

struct PrivateFolder {
  std::filesystem::path path;
  UniqueFd fd;
};

// Opens this user's folder of decrypted copies left by earlier versions, making sure that
// nobody else can enter it.
std::expected<PrivateFolder, std::string> open_private_folder() {
  const std::filesystem::path folder = decrypted_copy_folder();
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return std::unexpected(fmt::format("{}: {}", folder.string(), errno_text(errno)));
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) {
    return std::unexpected(fmt::format("{}: {}", folder.string(), errno_text(errno)));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::unexpected(fmt::format("{} is not a private folder of this user", folder.string()));
  }
  if ((st.st_mode & 0777) != 0700 && ::fchmod(dir.get(), 0700) != 0) {
    return std::unexpected(fmt::format("{}: {}", folder.string(), errno_text(errno)));
  }
  return PrivateFolder{folder, std::move(dir)};
}

// Deletes the regular files directly in `folder` (open at `dir_fd`) whose name `wanted` picks;
// links and folders are left. How many went.
template <typename Wanted>
std::expected<std::size_t, std::string> remove_files_named(const std::filesystem::path& folder,
                                                           int dir_fd, Wanted wanted) {
  std::error_code ec;
  std::size_t removed = 0;
  std::filesystem::directory_iterator it(folder, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code status_error;
    const auto status = it->symlink_status(status_error);
    if (!wanted(name) || status_error || !std::filesystem::is_regular_file(status)) continue;
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0) ++removed;
  }
  if (ec) return std::unexpected(fmt::format("{}: {}", folder.string(), ec.message()));
  return removed;
}

}  // namespace

bool is_encrypted_audio_file(const std::filesystem::path& path) {
  // Opened without blocking and read only when it is a regular file: a path from outside (an
  // imported file) may name a pipe or a device, which must not hang or feed the caller.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::array<char, kEncryptedAudioMagic.size()> head{};
  std::size_t done = 0;
  while (done < head.size()) {
    const ssize_t n =
        ::pread(fd.get(), head.data() + done, head.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  const std::string_view magic(head.data(), head.size());
  return magic == kEncryptedAudioMagic || magic == kSealedAudioMagic;
}

namespace {

// Runs `write(out_fd)` into a new private file beside `dest` and gives it the name `dest` only
// once it is whole and on disk. What `write` answers, or the first failure.
template <typename Write>
std::expected<std::uint64_t, std::string> write_beside(const std::filesystem::path& dest,
                                                       Write&& write) {
  const std::filesystem::path folder = dest.has_parent_path() ? dest.parent_path() : ".";
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(fmt::format("Write error: {}", errno_text(errno)));
  std::string temp_name;
  UniqueFd out;
  try {
    for (int attempt = 0; attempt < 4 && !out; ++attempt) {
      temp_name =
          fmt::format(".{}{}{}", dest.filename().string(), kEncryptingMarker, random_hex(6));
      out = create_private_at(dir.get(), temp_name);
      if (!out && errno != EEXIST) break;
    }
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Write error: {}", e.what()));
  }
  if (!out) return std::unexpected(fmt::format("Write error: {}", errno_text(errno)));
  TempFileGuard temp(dir.get(), temp_name);

  std::expected<std::uint64_t, std::string> total;
  try {
    total = write(out.get());
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Encryption failed: {}", e.what()));
  }
  if (!total) return total;
  // The temporary file is complete on disk before it takes the name, and the folder is synced
  // after, so that the rename itself is on disk: a crash leaves the old name as it was or the
  // whole encrypted file under it.
  if (::fsync(out.get()) != 0)
    return std::unexpected(fmt::format("Write error: {}", errno_text(errno)));
  if (const int err = out.close(); err != 0) {
    return std::unexpected(fmt::format("Write error: {}", errno_text(err)));
  }
  if (::renameat(dir.get(), temp_name.c_str(), dir.get(), dest.filename().c_str()) != 0) {
    return std::unexpected(fmt::format("Write error: {}", errno_text(errno)));
  }
  temp.keep();
  ::fsync(dir.get());
  return total;
}

}  // namespace

std::expected<std::uint64_t, std::string> encrypt_audio_stream(int plain_fd,
                                                               const std::filesystem::path& dest,
                                                               AudioKeyView key) {
  return write_beside(dest, [&](int out) { return seal_stream(plain_fd, out, key); });
}

std::expected<void, std::string> encrypt_audio_file(const std::filesystem::path& path,
                                                    AudioKeyView key) {
  if (is_encrypted_audio_file(path)) return {};
  UniqueFd plain(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!plain) return std::unexpected(fmt::format("Read error: {}", errno_text(errno)));
  struct stat st {};
  if (::fstat(plain.get(), &st) != 0) {
    return std::unexpected(fmt::format("Read error: {}", errno_text(errno)));
  }
  if (!S_ISREG(st.st_mode))
    return std::unexpected(fmt::format("Read error: {}", errno_text(EISDIR)));
  auto sealed = encrypt_audio_stream(plain.get(), path, key);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return {};
}

std::expected<std::size_t, std::string> sweep_unfinished_encryptions(
    const std::filesystem::path& folder) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(folder, ec))) return 0;
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return std::unexpected(fmt::format("{}: {}", folder.string(), errno_text(errno)));
  return remove_files_named(folder, dir.get(), [](const std::string& name) {
    return name.starts_with('.') && name.find(kEncryptingMarker) != std::string::npos;
  });
}

std::filesystem::path decrypted_copy_folder() {
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return temp / fmt::format("tessarine-{}", ::geteuid());
}

std::expected<std::size_t, std::string> sweep_decrypted_copies() {
  std::error_code ec;
  const std::filesystem::path folder = decrypted_copy_folder();
  if (!std::filesystem::exists(std::filesystem::symlink_status(folder, ec))) return 0;
  auto dir = open_private_folder();
  if (!dir) return std::unexpected(dir.error());
  return remove_files_named(folder, dir->fd.get(),
                            [](const std::string& name) { return name.starts_with(kCopyPrefix); });
}

// ---- The sealed stream -----------------------------------------------------------------------

namespace {

constexpr std::size_t kSealedHeaderBytes = 8 + kNonceBytes;
constexpr std::size_t kChunkHeadBytes = 4 + 1;
constexpr std::uint8_t kFinalChunk = 1;
// A writer seals before its buffer passes this; a reader takes no chunk above the limit as one.
constexpr std::size_t kChunkTarget = std::size_t{1} << 20;
constexpr std::size_t kChunkLimit = std::size_t{16} << 20;
constexpr std::string_view kAuthenticationFailed =
    "Audio decryption failed — file may be corrupt or key mismatch";

using SealedHeader = std::array<std::uint8_t, kSealedHeaderBytes>;

void put_le(std::uint8_t* p, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF);
}

std::uint32_t get_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The nonce and the associated data of chunk `index`.
struct ChunkContext {
  std::array<std::uint8_t, kNonceBytes> nonce{};
  std::array<std::uint8_t, kSealedHeaderBytes + 8 + kChunkHeadBytes> aad{};
};

ChunkContext chunk_context(const SealedHeader& header, std::uint64_t index, std::uint32_t length,
                           std::uint8_t flags) {
  ChunkContext c;
  std::copy_n(header.begin() + 8, kNonceBytes, c.nonce.begin());
  for (int i = 0; i < 8; ++i) {
    c.nonce[kNonceBytes - 1 - static_cast<std::size_t>(i)] ^=
        static_cast<std::uint8_t>((index >> (8 * i)) & 0xFF);
  }
  std::copy(header.begin(), header.end(), c.aad.begin());
  put_le(c.aad.data() + kSealedHeaderBytes, index, 8);
  put_le(c.aad.data() + kSealedHeaderBytes + 8, length, 4);
  c.aad[kSealedHeaderBytes + 12] = flags;
  return c;
}

// One chunk as it lies in the file: head, ciphertext, tag.
std::expected<std::vector<std::uint8_t>, std::string> seal_chunk(
    const SealedHeader& header, AudioKeyView key, std::uint64_t index,
    std::span<const std::uint8_t> plain, std::uint8_t flags) {
  const auto length = static_cast<std::uint32_t>(plain.size());
  const ChunkContext c = chunk_context(header, index, length, flags);
  std::vector<std::uint8_t> out(kChunkHeadBytes + plain.size() + kTagBytes);
  put_le(out.data(), length, 4);
  out[4] = flags;
  Cipher ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  const bool ok =
      ctx &&
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), c.nonce.data()) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &written, c.aad.data(),
                        static_cast<int>(c.aad.size())) == 1 &&
      cipher_update(ctx.get(), true, plain, out.data() + kChunkHeadBytes) &&
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kChunkHeadBytes + plain.size(), &written) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          out.data() + kChunkHeadBytes + plain.size()) == 1;
  if (!ok) return std::unexpected(fmt::format("Encryption failed: {}", openssl_error_text()));
  return out;
}

// Decrypts the chunk whose ciphertext and tag are `sealed` into `plain`; false when it does not
// authenticate as chunk `index` with these flags.
bool open_chunk(const SealedHeader& header, AudioKeyView key, std::uint64_t index,
                std::uint8_t flags, std::span<const std::uint8_t> sealed, std::uint8_t* plain) {
  const std::size_t length = sealed.size() - kTagBytes;
  const ChunkContext c = chunk_context(header, index, static_cast<std::uint32_t>(length), flags);
  std::array<std::uint8_t, kTagBytes> tag{};
  std::copy_n(sealed.begin() + static_cast<std::ptrdiff_t>(length), kTagBytes, tag.begin());
  Cipher ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  const bool ok =
      ctx &&
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), c.nonce.data()) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &written, c.aad.data(),
                        static_cast<int>(c.aad.size())) == 1 &&
      cipher_update(ctx.get(), false, sealed.first(length), plain) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                          tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), plain + length, &written) == 1;
  ERR_clear_error();
  return ok;
}

class SealedStreamWriter final : public ByteSink {
 public:
  SealedStreamWriter(UniqueFd fd, const SealedHeader& header, AudioKeyView key)
      : fd_(std::move(fd)), header_(header) {
    std::copy(key.begin(), key.end(), key_.begin());
  }
  ~SealedStreamWriter() override { OPENSSL_cleanse(key_.data(), key_.size()); }
  SealedStreamWriter(const SealedStreamWriter&) = delete;
  SealedStreamWriter& operator=(const SealedStreamWriter&) = delete;

  std::expected<void, std::string> write(std::span<const std::uint8_t> bytes) override {
    if (!fd_) return std::unexpected("the sealed stream is already finished");
    while (!bytes.empty()) {
      const std::size_t take = std::min(bytes.size(), kChunkTarget - pending_.size());
      const auto piece = bytes.first(take);
      pending_.insert(pending_.end(), piece.begin(), piece.end());
      bytes = bytes.subspan(take);
      if (pending_.size() >= kChunkTarget) {
        if (auto sealed = seal_pending(0); !sealed) return sealed;
      }
    }
    return {};
  }

  std::expected<void, std::string> flush() override {
    if (!fd_) return std::unexpected("the sealed stream is already finished");
    if (pending_.empty()) return {};
    return seal_pending(0);
  }

  std::expected<void, std::string> finish() override {
    if (!fd_) return std::unexpected("the sealed stream is already finished");
    if (auto sealed = seal_pending(kFinalChunk); !sealed) return sealed;
    if (::fsync(fd_.get()) != 0)
      return std::unexpected(fmt::format("Write error: {}", errno_text(errno)));
    if (const int err = fd_.close(); err != 0) {
      return std::unexpected(fmt::format("Write error: {}", errno_text(err)));
    }
    return {};
  }

 private:
  std::expected<void, std::string> seal_pending(std::uint8_t flags) {
    auto chunk = seal_chunk(header_, key_, index_, pending_, flags);
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    if (const int err = write_all(fd_.get(), *chunk); err != 0) {
      return std::unexpected(fmt::format("Write error: {}", errno_text(err)));
    }
    OPENSSL_cleanse(pending_.data(), pending_.size());
    pending_.clear();
    ++index_;
    return {};
  }

  UniqueFd fd_;
  SealedHeader header_;
  AudioKey key_{};
  std::uint64_t index_ = 0;
  std::vector<std::uint8_t> pending_;
};

// Where one authenticated chunk lies, in the file and in the plain content.
struct ChunkPlace {
  std::uint64_t file_offset = 0;  // of its ciphertext
  std::uint64_t plain_offset = 0;
  std::uint32_t length = 0;
  std::uint8_t flags = 0;
};

struct ChunkScan {
  SealedHeader header{};
  std::vector<ChunkPlace> chunks;
  std::uint64_t good_end = 0;  // file offset behind the last good chunk
  AudioIntegrity integrity;
};

// Authenticates the chunks of the sealed stream open at `fd` in order and stops at the first
// that does not (or at the final one).
std::expected<ChunkScan, std::string> scan_sealed(int fd, std::uint64_t file_size,
                                                  AudioKeyView key) {
  ChunkScan scan;
  if (file_size < kSealedHeaderBytes) {
    return std::unexpected(std::string("Encrypted file is too short to be valid"));
  }
  if (read_at(fd, scan.header.data(), scan.header.size(), 0) !=
      static_cast<ssize_t>(scan.header.size())) {
    return std::unexpected(fmt::format("Read error: {}", errno_text(errno)));
  }
  std::uint64_t offset = kSealedHeaderBytes;
  std::uint64_t plain_offset = 0;
  std::vector<std::uint8_t> sealed;
  std::vector<std::uint8_t> plain;
  bool final_seen = false;
  std::string problem;
  while (offset < file_size) {
    const std::uint64_t index = scan.chunks.size();
    std::array<std::uint8_t, kChunkHeadBytes> head{};
    if (file_size - offset < kChunkHeadBytes + kTagBytes) {
      problem = fmt::format("the file is cut off inside chunk {}", index);
      break;
    }
    if (read_at(fd, head.data(), head.size(), offset) != static_cast<ssize_t>(head.size())) {
      return std::unexpected(fmt::format("Read error: {}", errno_text(errno)));
    }
    const std::uint32_t length = get_le32(head.data());
    const std::uint8_t flags = head[4];
    if (length > kChunkLimit || (flags & ~kFinalChunk) != 0) {
      problem = fmt::format("chunk {} does not authenticate", index);
      break;
    }
    const std::uint64_t body = std::uint64_t{length} + kTagBytes;
    if (file_size - offset - kChunkHeadBytes < body) {
      problem = fmt::format("the file is cut off inside chunk {}", index);
      break;
    }
    sealed.resize(body);
    plain.resize(length);
    if (read_at(fd, sealed.data(), sealed.size(), offset + kChunkHeadBytes) !=
        static_cast<ssize_t>(sealed.size())) {
      return std::unexpected(fmt::format("Read error: {}", errno_text(errno)));
    }
    if (!open_chunk(scan.header, key, index, flags, sealed, plain.data())) {
      problem = fmt::format("chunk {} does not authenticate", index);
      break;
    }
    scan.chunks.push_back(ChunkPlace{offset + kChunkHeadBytes, plain_offset, length, flags});
    offset += kChunkHeadBytes + body;
    plain_offset += length;
    if ((flags & kFinalChunk) != 0) {
      final_seen = true;
      break;
    }
  }
  OPENSSL_cleanse(plain.data(), plain.size());
  scan.good_end = offset;
  scan.integrity.chunks = scan.chunks.size();
  scan.integrity.unreadable_bytes = file_size - offset;
  if (final_seen && offset < file_size) {
    problem = fmt::format("{} bytes follow the final chunk", file_size - offset);
  } else if (!final_seen && problem.empty()) {
    problem = "the final chunk is missing";
  }
  scan.integrity.complete = final_seen && offset == file_size;
  scan.integrity.problem = scan.integrity.complete ? std::string() : problem;
  // Nothing that authenticates, yet something was there: the wrong key or no such file.
  if (scan.chunks.empty() && file_size > kSealedHeaderBytes) {
    return std::unexpected(std::string(kAuthenticationFailed));
  }
  return scan;
}

// The plain content of a sealed stream, decrypted a chunk at a time as it is read.
class SealedSource final : public ByteSource {
 public:
  SealedSource(UniqueFd fd, ChunkScan scan, AudioKeyView key)
      : fd_(std::move(fd)), scan_(std::move(scan)) {
    std::copy(key.begin(), key.end(), key_.begin());
    if (!scan_.chunks.empty()) {
      size_ = scan_.chunks.back().plain_offset + scan_.chunks.back().length;
    }
  }
  ~SealedSource() override {
    OPENSSL_cleanse(key_.data(), key_.size());
    OPENSSL_cleanse(plain_.data(), plain_.size());
  }
  SealedSource(const SealedSource&) = delete;
  SealedSource& operator=(const SealedSource&) = delete;

  std::uint64_t size() const override { return size_; }

  std::expected<std::size_t, std::string> read_at(std::uint64_t offset,
                                                  std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size() && offset + done < size_) {
      const std::uint64_t at = offset + done;
      const auto it = std::upper_bound(
          scan_.chunks.begin(), scan_.chunks.end(), at,
          [](std::uint64_t v, const ChunkPlace& c) { return v < c.plain_offset; });
      const std::size_t index = static_cast<std::size_t>(it - scan_.chunks.begin()) - 1;
      if (auto loaded = load(index); !loaded) return std::unexpected(std::move(loaded.error()));
      const ChunkPlace& c = scan_.chunks[index];
      const std::size_t from = static_cast<std::size_t>(at - c.plain_offset);
      const std::size_t take = std::min<std::size_t>(c.length - from, out.size() - done);
      std::copy_n(plain_.begin() + static_cast<std::ptrdiff_t>(from), take,
                  out.begin() + static_cast<std::ptrdiff_t>(done));
      done += take;
    }
    return done;
  }

 private:
  // Decrypts chunk `index` into the one-chunk cache. The file is authenticated again: it may
  // have changed since it was scanned.
  std::expected<void, std::string> load(std::size_t index) {
    if (cached_ == index) return {};
    const ChunkPlace& c = scan_.chunks[index];
    sealed_.resize(std::size_t{c.length} + kTagBytes);
    plain_.resize(c.length);
    cached_ = SIZE_MAX;
    if (tess::read_at(fd_.get(), sealed_.data(), sealed_.size(), c.file_offset) !=
        static_cast<ssize_t>(sealed_.size())) {
      return std::unexpected(fmt::format("Read error: {}", errno_text(errno)));
    }
    if (!open_chunk(scan_.header, key_, index, c.flags, sealed_, plain_.data())) {
      return std::unexpected(std::string(kAuthenticationFailed));
    }
    cached_ = index;
    return {};
  }

  UniqueFd fd_;
  ChunkScan scan_;
  AudioKey key_{};
  std::uint64_t size_ = 0;
  std::size_t cached_ = SIZE_MAX;
  std::vector<std::uint8_t> sealed_;
  std::vector<std::uint8_t> plain_;
};

// The plain content of a first-version file, authenticated whole and held in memory.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  ~MemorySource() override { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  MemorySource(const MemorySource&) = delete;
  MemorySource& operator=(const MemorySource&) = delete;
  std::uint64_t size() const override { return bytes_.size(); }
  std::expected<std::size_t, std::string> read_at(std::uint64_t offset,
                                                  std::span<std::uint8_t> out) override {
    if (offset >= bytes_.size()) return 0;
    const std::size_t take = std::min<std::size_t>(out.size(), bytes_.size() - offset);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), take, out.begin());
    return take;
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

bool has_sealed_magic(int fd) {
  std::array<char, kSealedAudioMagic.size()> head{};
  return read_at(fd, reinterpret_cast<std::uint8_t*>(head.data()), head.size(), 0) ==
             static_cast<ssize_t>(head.size()) &&
         std::string_view(head.data(), head.size()) == kSealedAudioMagic;
}

struct OpenedFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};

std::expected<OpenedFile, std::string> open_regular(const std::filesystem::path& path, int flags) {
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::unexpected(fmt::format("Read error: {}", errno_text(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(fmt::format("Read error: {}", errno_text(errno)));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(fmt::format("Read error: {}", errno_text(EISDIR)));
  return OpenedFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

// A sealed stream on `fd` (at its start), its header written: a fresh nonce for every file.
std::expected<std::unique_ptr<SealedStreamWriter>, std::string> start_sealed_stream(
    UniqueFd fd, AudioKeyView key) {
  SealedHeader header{};
  std::copy(kSealedAudioMagic.begin(), kSealedAudioMagic.end(), header.begin());
  random_bytes(std::span(header).subspan(8));
  if (const int err = write_all(fd.get(), header); err != 0) {
    return std::unexpected(fmt::format("Write error: {}", errno_text(err)));
  }
  return std::make_unique<SealedStreamWriter>(std::move(fd), header, key);
}

}  // namespace

std::expected<std::unique_ptr<ByteSink>, std::string> create_sealed_audio_stream(
    const std::filesystem::path& path, AudioKeyView key) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(fmt::format("Write error: {}", errno_text(errno)));
  if (::fchmod(fd.get(), 0600) != 0)
    return std::unexpected(fmt::format("Write error: {}", errno_text(errno)));
  auto stream = start_sealed_stream(std::move(fd), key);
  if (!stream) return std::unexpected(std::move(stream.error()));
  return std::unique_ptr<ByteSink>(std::move(*stream));
}

std::expected<std::uint64_t, std::string> seal_audio_stream(int plain_fd,
                                                            const std::filesystem::path& dest,
                                                            AudioKeyView key) {
  return write_beside(dest, [&](int out) -> std::expected<std::uint64_t, std::string> {
    // The stream closes its own descriptor when it finishes; the temporary file keeps `out`.
    UniqueFd own(::fcntl(out, F_DUPFD_CLOEXEC, 0));
    if (!own) return std::unexpected(fmt::format("Write error: {}", errno_text(errno)));
    auto stream = start_sealed_stream(std::move(own), key);
    if (!stream) return std::unexpected(std::move(stream.error()));
    std::vector<std::uint8_t> piece(kChunkTarget);
    auto total = each_piece(plain_fd, piece, [&](std::span<const std::uint8_t> got) {
      return (*stream)->write(got);
    });
    if (!total) return total;
    if (auto finished = (*stream)->finish(); !finished) {
      return std::unexpected(std::move(finished.error()));
    }
    return total;
  });
}

SinkOpener sealed_audio_sinks(AudioKeyView key) {
  AudioKey copy{};
  std::copy(key.begin(), key.end(), copy.begin());
  return [copy](const std::filesystem::path& path) {
    return create_sealed_audio_stream(path, copy);
  };
}

std::expected<EncryptedAudio, std::string> open_encrypted_audio(const std::filesystem::path& path,
                                                                AudioKeyView key) {
  auto file = open_regular(path, O_RDONLY);
  if (!file) return std::unexpected(std::move(file.error()));
  if (has_sealed_magic(file->fd.get())) {
    auto scan = scan_sealed(file->fd.get(), file->size, key);
    if (!scan) return std::unexpected(std::move(scan.error()));
    AudioIntegrity integrity = scan->integrity;
    auto source = std::make_unique<SealedSource>(std::move(file->fd), std::move(*scan), key);
    return EncryptedAudio{std::move(source), std::move(integrity)};
  }
  file->fd.close();
  auto bytes = read_all(path);
  if (!bytes) return std::unexpected(fmt::format("Read error: {}", errno_text(bytes.error())));
  if (bytes->size() < kEncryptedAudioOverhead) {
    return std::unexpected(std::string("Encrypted file is too short to be valid"));
  }
  auto plain = open_sealed(*bytes, key);
  if (!plain) return std::unexpected(std::string(kAuthenticationFailed));
  return EncryptedAudio{std::make_unique<MemorySource>(std::move(*plain)), AudioIntegrity{}};
}

std::expected<std::vector<std::uint8_t>, std::string> decrypt_audio_bytes(
    const std::filesystem::path& path, AudioKeyView key) {
  auto opened = open_encrypted_audio(path, key);
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::vector<std::uint8_t> plain(static_cast<std::size_t>(opened->plain->size()));
  auto got = opened->plain->read_at(0, plain);
  if (!got) return std::unexpected(std::move(got.error()));
  plain.resize(*got);
  return plain;
}

std::expected<AudioIntegrity, std::string> complete_encrypted_audio_file(
    const std::filesystem::path& path, AudioKeyView key) {
  if (!is_encrypted_audio_file(path)) {
    if (auto encrypted = encrypt_audio_file(path, key); !encrypted) {
      return std::unexpected(std::move(encrypted.error()));
    }
    return AudioIntegrity{};
  }
  auto file = open_regular(path, O_RDWR);
  if (!file) return std::unexpected(std::move(file.error()));
  if (!has_sealed_magic(file->fd.get())) {
    // The first version is whole or nothing; reading it tells which.
    file->fd.close();
    auto opened = open_encrypted_audio(path, key);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return opened->integrity;
  }
  auto scan = scan_sealed(file->fd.get(), file->size, key);
  if (!scan) return std::unexpected(std::move(scan.error()));
  if (scan->integrity.complete) return scan->integrity;
  // Cut back to the last chunk that authenticates and closed with an empty final chunk, so the
  // file reads as complete from now on and nothing unauthenticated stays in it.
  if (::ftruncate(file->fd.get(), static_cast<off_t>(scan->good_end)) != 0) {
    return std::unexpected(fmt::format("Write error: {}", errno_text(errno)));
  }
  const bool has_final =
      !scan->chunks.empty() && (scan->chunks.back().flags & kFinalChunk) != 0;
  if (!has_final) {
    auto chunk = seal_chunk(scan->header, key, scan->chunks.size(), {}, kFinalChunk);
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    if (::lseek(file->fd.get(), 0, SEEK_END) < 0) {
      return std::unexpected(fmt::format("Write error: {}", errno_text(errno)));
    }
    if (const int err = write_all(file->fd.get(), *chunk); err != 0) {
      return std::unexpected(fmt::format("Write error: {}", errno_text(err)));
    }
  }
  if (::fsync(file->fd.get()) != 0) {
    return std::unexpected(fmt::format("Write error: {}", errno_text(errno)));
  }
  return scan->integrity;
}

}  // namespace tess
