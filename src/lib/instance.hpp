// The single-instance socket: where it lies and whom it believes. It lies in a folder that only
// the user can enter (the session's runtime folder, or a private folder of the app's when the
// session has none), and a peer is believed only when the kernel says it runs as the same user:
// another account can neither stop the app from starting nor receive what a second launch hands
// over.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/app.hpp"
#include "util/fd.hpp"

namespace tess {

// The socket's path for this user and data folder (`digest` tells data folders apart). The
// runtime folder is used when it is a folder of the user's that nobody else can enter; otherwise
// a folder `instance` inside the app's data folder, created 0700. Fails when no private folder
// can be had or the path does not fit a socket address.
std::expected<std::filesystem::path, std::string> instance_socket_path(const Folders& folders,
                                                                       std::string_view digest);

// Whether the process at the other end of the connected local socket runs as this user.
bool peer_is_same_user(int fd);

// A connection to the running instance at `path`, or nothing when no instance listens there or
// the listener runs as another user (then this launch starts on its own).
UniqueFd connect_to_running_instance(const std::filesystem::path& path);

}  // namespace tess
