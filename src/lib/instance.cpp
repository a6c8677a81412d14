/*
 * Chooses the path of the instance socket and connects to a listener there. The session's runtime
 * folder is tried first, then a folder inside the app data. A folder is used only once its owner
 * and mode are checked, and a connection is returned only once the kernel reports this user's id
 * for the peer.
 */
#include "lib/instance.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>


namespace tess {
namespace {

// A folder of this user's that no other account can enter or write, not a link.
bool private_folder(const std::filesystem::path& folder) {
  // A link is not followed, so even a link to a private folder is refused. Mode 0700 passes; 0750
  // fails, since 0750 & 077 leaves 050.
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

// Strictly less, to leave a byte for the terminating null: the array has 108 bytes on Linux, so
// the longest path is 107.
bool fits_socket_address(const std::filesystem::path& path) {
  return path.native().size() < sizeof(sockaddr_un{}.sun_path);
}

}  // namespace

std::expected<std::filesystem::path, std::string> instance_socket_path(const Folders& folders,
                                                                       std::string_view digest) {
  const std::string name = std::string(kAppIdentifier) + "-" + std::string(digest) + ".sock";
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
    const std::filesystem::path folder(runtime);
    if (private_folder(folder) && fits_socket_address(folder / name)) return folder / name;
  }
  if (!folders.app_data) return std::unexpected(std::string(kAppDataUnavailable));
  std::error_code ec;
  std::filesystem::create_directories(*folders.app_data, ec);
  const std::filesystem::path folder = *folders.app_data / "instance";
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  // chmod follows links, so it runs only on a real folder of this user's; one left at 0755 becomes
  // 0700 and passes below.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
    (void)::chmod(folder.c_str(), 0700);
  }
  if (!private_folder(folder)) {
    return std::unexpected(std::string("the instance folder is not private to this user"));
  }
  if (!fits_socket_address(folder / name)) {
    return std::unexpected(std::string("the instance socket's path is too long"));
  }
  return folder / name;
}

bool peer_is_same_user(int fd) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || len != sizeof peer) {
    return false;
  }
  return peer.uid == ::geteuid();
}

UniqueFd connect_to_running_instance(const std::filesystem::path& path) {
  if (!fits_socket_address(path)) return UniqueFd();
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return UniqueFd();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The extra byte is the terminating null, for which the size check above made room.
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return UniqueFd();
  }
  if (!peer_is_same_user(fd.get())) return UniqueFd();
  return fd;
}

}  // namespace tess
