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

// Creates `name` in the folder open at `dir_fd`, exclusively and with mode 0600, holding
// `bytes`. 0 on success (the file is then complete on disk when `sync` is set), else an errno;
// a failed file is removed.
int create_file_at(int dir_fd, const std::string& name, std::span<const std::uint8_t> bytes,
                   bool sync) {
  UniqueFd fd(
      ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return errno;
  int err = ::fchmod(fd.get(), 0600) == 0 ? 0 : errno;
  if (err == 0) err = write_all(fd.get(), bytes);
  if (err == 0 && sync && ::fsync(fd.get()) != 0) err = errno;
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

// Seals `plain` into `out` laid out as magic, nonce, ciphertext, tag.
std::expected<void, std::string> seal(std::span<const std::uint8_t> plain, AudioKeyView key,
                                      std::span<const std::uint8_t, kNonceBytes> nonce,
                                      std::vector<std::uint8_t>& out) {
  out.resize(plain.size() + kEncryptedAudioOverhead);
  std::memcpy(out.data(), kEncryptedAudioMagic.data(), kEncryptedAudioMagic.size());
  std::memcpy(out.data() + 8, nonce.data(), kNonceBytes);
  Cipher ctx(EVP_CIPHER_CTX_new());
  int final_len = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      !cipher_update(ctx.get(), true, plain, out.data() + kCiphertextOffset) ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kCiphertextOffset + plain.size(), &final_len) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          out.data() + kCiphertextOffset + plain.size()) != 1) {
    return std::unexpected(openssl_error_text());
  }
  return {};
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

std::expected<void, std::string> encrypt_audio_file(const std::filesystem::path& path,
                                                    AudioKeyView key) {
  if (is_encrypted_audio_file(path)) return {};
  auto plain = read_all(path);
  if (!plain) return std::unexpected(fmt::format("Read error: {}", errno_text(plain.error())));

  std::vector<std::uint8_t> sealed;
  try {
    std::array<std::uint8_t, kNonceBytes> nonce{};
    random_bytes(nonce);
    if (auto ok = seal(*plain, key, nonce, sealed); !ok) {
      return std::unexpected(fmt::format("Encryption failed: {}", ok.error()));
    }
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Encryption failed: {}", e.what()));
  }
  plain->clear();
  plain->shrink_to_fit();

  // The encrypted form is written next to the plain file, synced, and only then renamed over
  // it; the folder is synced last so that the rename itself is on disk.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(fmt::format("Write error: {}", errno_text(errno)));
  std::string temp_name;
  int err = EEXIST;
  try {
    for (int attempt = 0; attempt < 4 && err == EEXIST; ++attempt) {
      temp_name = fmt::format(".{}.encrypting-{}", path.filename().string(), random_hex(6));
      err = create_file_at(dir.get(), temp_name, sealed, true);
    }
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Write error: {}", e.what()));
  }
  if (err != 0) return std::unexpected(fmt::format("Write error: {}", errno_text(err)));
  if (::renameat(dir.get(), temp_name.c_str(), dir.get(), path.filename().c_str()) != 0) {
    err = errno;
    ::unlinkat(dir.get(), temp_name.c_str(), 0);
    return std::unexpected(fmt::format("Write error: {}", errno_text(err)));
  }
  ::fsync(dir.get());
  return {};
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
      err = create_file_at(dir->fd.get(), name, *plain, false);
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
  std::size_t removed = 0;
  std::filesystem::directory_iterator it(folder, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code status_error;
    const auto status = it->symlink_status(status_error);
    if (!name.starts_with(kCopyPrefix) || status_error ||
        !std::filesystem::is_regular_file(status)) {
      continue;
    }
    if (::unlinkat(dir->fd.get(), name.c_str(), 0) == 0) ++removed;
  }
  if (ec) return std::unexpected(fmt::format("{}: {}", folder.string(), ec.message()));
  return removed;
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
