// The encrypted audio file and the private decrypted copies.
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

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
constexpr std::size_t kMaxCopyStemChars = 64;
// OpenSSL takes lengths as int; larger files go through the cipher in pieces of this size.
constexpr std::size_t kCipherPiece = std::size_t{1} << 30;
// What a streamed encryption holds in memory at once, plain and encrypted.
constexpr std::size_t kStreamPiece = std::size_t{1} << 20;
// Marks the temporary file of an encryption in progress: "." + final name + marker + random.
constexpr std::string_view kEncryptingMarker = ".encrypting-";

std::string errno_text(int code) {
  return std::strerror(code);
}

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

// Creates `name` in the folder open at `dir_fd` (see create_private_at) holding `bytes`. 0 on
// success, else an errno; a failed file is removed.
int create_file_at(int dir_fd, const std::string& name, std::span<const std::uint8_t> bytes) {
  UniqueFd fd = create_private_at(dir_fd, name);
  if (!fd) return errno;
  int err = write_all(fd.get(), bytes);
  const int close_err = fd.close();
  if (err == 0) err = close_err;
  if (err != 0) ::unlinkat(dir_fd, name.c_str(), 0);
  return err;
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
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = read_at(plain_fd, plain.data(), plain.size(), total);
    if (n < 0) return std::unexpected(fmt::format("Read error: {}", errno_text(errno)));
    if (n == 0) break;
    const auto piece = std::span<const std::uint8_t>(plain).first(static_cast<std::size_t>(n));
    if (!cipher_update(ctx.get(), true, piece, sealed.data())) {
      return std::unexpected(fmt::format("Encryption failed: {}", openssl_error_text()));
    }
    if (const int err = write_all(out, std::span(sealed).first(piece.size())); err != 0) {
      return std::unexpected(fmt::format("Write error: {}", errno_text(err)));
    }
    total += piece.size();
  }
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

// Opens (creating it when missing) this user's private folder for decrypted copies and makes
// sure that nobody else can enter it.
std::expected<PrivateFolder, std::string> open_private_folder(bool create) {
  const std::filesystem::path folder = decrypted_copy_folder();
  if (create && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("{}: {}", folder.string(), errno_text(errno)));
  }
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

std::string copy_name(const std::filesystem::path& source) {
  std::string stem = source.stem().string();
  std::string extension = source.extension().string();
  if (stem.empty()) stem = "audio";
  extension = extension.size() > 1 ? extension.substr(1) : "m4a";
  // The copy's own random part keeps two readers of one recording apart.
  return fmt::format("{}{}-{}.{}", kCopyPrefix, truncate_chars(stem, kMaxCopyStemChars),
                     random_hex(8), extension);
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
  return std::string_view(head.data(), head.size()) == kEncryptedAudioMagic;
}

std::expected<std::uint64_t, std::string> encrypt_audio_stream(int plain_fd,
                                                               const std::filesystem::path& dest,
                                                               AudioKeyView key) {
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
    total = seal_stream(plain_fd, out.get(), key);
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

std::expected<PlainAudioFile, std::string> decrypt_audio_to_temp(const std::filesystem::path& path,
                                                                 AudioKeyView key) {
  if (!is_encrypted_audio_file(path)) return PlainAudioFile(path, false);
  auto file = read_all(path);
  if (!file) return std::unexpected(fmt::format("Read error: {}", errno_text(file.error())));
  if (file->size() < kEncryptedAudioOverhead) {
    return std::unexpected("Encrypted file is too short to be valid");
  }
  auto plain = open_sealed(*file, key);
  if (!plain) {
    return std::unexpected("Audio decryption failed — file may be corrupt or key mismatch");
  }
  file->clear();
  file->shrink_to_fit();

  auto dir = open_private_folder(true);
  if (!dir) return std::unexpected(fmt::format("Temp write error: {}", dir.error()));
  try {
    std::string name;
    int err = EEXIST;
    for (int attempt = 0; attempt < 4 && err == EEXIST; ++attempt) {
      name = copy_name(path);
      err = create_file_at(dir->fd.get(), name, *plain);
    }
    if (err != 0) return std::unexpected(fmt::format("Temp write error: {}", errno_text(err)));
    return PlainAudioFile(dir->path / name, true);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Temp write error: {}", e.what()));
  }
}

std::expected<std::size_t, std::string> sweep_decrypted_copies() {
  std::error_code ec;
  const std::filesystem::path folder = decrypted_copy_folder();
  if (!std::filesystem::exists(std::filesystem::symlink_status(folder, ec))) return 0;
  auto dir = open_private_folder(false);
  if (!dir) return std::unexpected(dir.error());
  return remove_files_named(folder, dir->fd.get(),
                            [](const std::string& name) { return name.starts_with(kCopyPrefix); });
}

// ---- PlainAudioFile --------------------------------------------------------------------------

PlainAudioFile::PlainAudioFile(PlainAudioFile&& other) noexcept
    : path_(std::move(other.path_)), is_copy_(std::exchange(other.is_copy_, false)) {}

PlainAudioFile& PlainAudioFile::operator=(PlainAudioFile&& other) noexcept {
  if (this != &other) {
    remove_copy();
    path_ = std::move(other.path_);
    is_copy_ = std::exchange(other.is_copy_, false);
  }
  return *this;
}

PlainAudioFile::~PlainAudioFile() {
  remove_copy();
}

void PlainAudioFile::remove_copy() {
  if (!is_copy_) return;
  is_copy_ = false;
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

}  // namespace tess
