// The start-up sweeps of what earlier runs left: the temporary files of unfinished
// encryptions, and the decrypted copies that earlier versions wrote.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "recording/encrypted_audio_internal.hpp"
#include "recording/recording.hpp"
#include "util/fd.hpp"
#include "util/util.hpp"

namespace tess {
namespace {

using audio_file_detail::kEncryptingMarker;

// Both sweeps return 0 when their folder does not exist; otherwise they open it and pass its path,
// its descriptor and a name test to remove_files_named, which lists and deletes. The decrypted
// copies go through open_private_folder first, which also checks the owner and tightens the mode.
// Failures to open or list come back as text that begins with the folder's path.
constexpr std::string_view kCopyPrefix = "tessarine_dec_";

struct PrivateFolder {
  std::filesystem::path path;
  UniqueFd fd;
};

// Opens this user's folder of decrypted copies left by earlier versions, making sure that
// nobody else can enter it.
std::expected<PrivateFolder, std::string> open_private_folder() {
  const std::filesystem::path folder = decrypted_copy_folder();
  // O_NOFOLLOW makes the open fail when the folder's own name is a symbolic link. The checks below
  // then use this descriptor, so they judge the directory that was opened, whatever the path names
  // later.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return std::unexpected(fmt::format("{}: {}", folder.string(), errno_text(errno)));
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) {
    return std::unexpected(fmt::format("{}: {}", folder.string(), errno_text(errno)));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::unexpected(fmt::format("{} is not a private folder of this user", folder.string()));
  }
  // A folder at 0755 is brought to 0700; one already at 0700 skips the call. The owner is checked
  // first, so another user's folder is never changed.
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
    // symlink_status describes the link itself, so a link to a regular file does not count as one
    // and stays.
    const auto status = it->symlink_status(status_error);
    if (!wanted(name) || status_error || !std::filesystem::is_regular_file(status)) continue;
    // The name is resolved against the open descriptor, not the path. A file that cannot be
    // deleted is left out of the count and the sweep goes on.
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0) ++removed;
  }
  // A listing error ends the loop and replaces the count, though files deleted before it stay
  // deleted.
  if (ec) return std::unexpected(fmt::format("{}: {}", folder.string(), ec.message()));
  return removed;
}

}  // namespace

std::expected<std::size_t, std::string> sweep_unfinished_encryptions(
    const std::filesystem::path& folder) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(folder, ec))) return 0;
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return std::unexpected(fmt::format("{}: {}", folder.string(), errno_text(errno)));
  return remove_files_named(folder, dir.get(), [](const std::string& name) {
    // The marker is searched for anywhere in the name because random characters follow it.
    return name.starts_with('.') && name.find(kEncryptingMarker) != std::string::npos;
  });
}

std::filesystem::path decrypted_copy_folder() {
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  // User id 1000 with /tmp gives /tmp/tessarine-1000, so users who share a temporary folder get
  // separate ones.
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

}  // namespace tess
