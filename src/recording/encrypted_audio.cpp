// The pieces both encrypted audio formats share: the cipher, reading at an offset, writing a
// new file beside its final name and renaming it into place; and telling an encrypted file.
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "recording/encrypted_audio_internal.hpp"
#include "recording/recording.hpp"
#include "util/fd.hpp"
#include "util/util.hpp"

namespace tess {
namespace {

// OpenSSL takes lengths as int; larger files go through the cipher in pieces of this size.
constexpr std::size_t kCipherPiece = std::size_t{1} << 30;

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

}  // namespace

namespace audio_file_detail {

std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "the cipher refused the data";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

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

ssize_t read_at(int fd, std::uint8_t* into, std::size_t room, std::uint64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, into, room, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

std::expected<std::uint64_t, std::string> each_piece(int plain_fd,
                                                     std::vector<std::uint8_t>& buffer,
                                                     const PieceTaker& take) {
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

std::expected<std::uint64_t, std::string> write_beside(const std::filesystem::path& dest,
                                                       const FileWriter& write) {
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

}  // namespace audio_file_detail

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

}  // namespace tess
