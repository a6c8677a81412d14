#include "lib/user_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "util/fd.hpp"
#include "util/util.hpp"

namespace tess {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNulInPath = "the path holds a NUL character";
constexpr std::string_view kRelativePath = "the path is not absolute";
constexpr std::string_view kOwnFolderTarget =
    "the destination lies inside Tessarine's own data, configuration or log folder";
constexpr std::string_view kOwnFolderSource =
    "the file lies inside Tessarine's own data, configuration or log folder";
constexpr std::string_view kOwnFileSource = "the file is one of Tessarine's own files";
constexpr std::string_view kLinkTarget = "the destination is a symbolic link";
constexpr std::string_view kFolderTarget = "the destination is a folder";
constexpr std::string_view kSpecialTarget = "the destination is not a regular file";
constexpr std::string_view kSpecialSource = "not a regular file";
constexpr std::string_view kSystemSource =
    "the file is the system's own information about its processes, devices or kernel, not a "
    "document";
constexpr std::string_view kTooLarge = "the file is larger than {}, the most accepted for {}";

// Deep enough for any real folder tree; a walk that goes on longer is refused, not looped.
constexpr int kMaxFolderDepth = 4096;

// The kernel's views of itself: their files look regular (with a size of 0) but hold what a
// process's environment, memory maps or the machine's devices are, and some never end.
bool on_system_file_system(const struct statfs& fs) {
  constexpr std::array<long, 14> kSystemTypes = {
      PROC_SUPER_MAGIC, SYSFS_MAGIC,   DEVPTS_SUPER_MAGIC, DEBUGFS_MAGIC,   TRACEFS_MAGIC,
      SECURITYFS_MAGIC, CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC, BPF_FS_MAGIC, PSTOREFS_MAGIC,
      EFIVARFS_MAGIC,   SELINUX_MAGIC, BINFMTFS_MAGIC,     0x62656570 /* configfs */};
  return std::find(kSystemTypes.begin(), kSystemTypes.end(),
                   static_cast<long>(fs.f_type)) != kSystemTypes.end();
}

// Whether the file lies on the devices' own file system (devtmpfs is a tmpfs by its type, so it
// is told by being the file system mounted at /dev).
bool on_device_file_system(const struct stat& st) {
  struct stat dev {};
  struct stat root {};
  return ::stat("/dev", &dev) == 0 && ::stat("/", &root) == 0 && dev.st_dev != root.st_dev &&
         st.st_dev == dev.st_dev;
}

struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileId&) const = default;
};

FileId id_of(const struct stat& st) {
  return {st.st_dev, st.st_ino};
}

// The app's own folders as they are on disk now; one that does not exist yet holds nothing.
std::vector<FileId> own_folder_ids(const Folders& own) {
  std::vector<FileId> ids;
  for (const auto& folder : {own.app_data, own.config_dir, own.log_dir}) {
    struct stat st {};
    if (folder && ::stat(folder->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      ids.push_back(id_of(st));
    }
  }
  return ids;
}

// Whether the folder open at `dir` is one of `own` or lies below one. It walks up through ".."
// from the folder itself, so links, "..", and a second mount of the same folder all end at the
// same inode as the folder they lead to.
std::expected<bool, std::string> inside_own_folder(int dir, const std::vector<FileId>& own) {
  UniqueFd current(::openat(dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current) return std::unexpected(errno_text(errno));
  for (int depth = 0; depth < kMaxFolderDepth; ++depth) {
    struct stat here {};
    if (::fstat(current.get(), &here) != 0) return std::unexpected(errno_text(errno));
    if (std::find(own.begin(), own.end(), id_of(here)) != own.end()) return true;
    UniqueFd parent(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return std::unexpected(errno_text(errno));
    struct stat above {};
    if (::fstat(parent.get(), &above) != 0) return std::unexpected(errno_text(errno));
    if (id_of(above) == id_of(here)) return false;  // the root is its own parent
    current = std::move(parent);
  }
  return std::unexpected(errno_text(ELOOP));
}

// Whether the file is, by device and inode, one of the files in the app's own folders: a hard
// link outside them reaches the same file under another name. Only a file with more than one
// name can be one; the folders are walked without following links.
bool is_own_file(const Folders& own, const struct stat& file) {
  if (file.st_nlink <= 1) return false;
  for (const auto& folder : {own.app_data, own.config_dir, own.log_dir}) {
    if (!folder) continue;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(*folder, fs::directory_options::skip_permission_denied,
                                             ec),
         end;
         !ec && it != end; it.increment(ec)) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          id_of(st) == id_of(file)) {
        return true;
      }
    }
  }
  return false;
}

// The form every outside path must have before anything looks at the disk.
std::expected<void, std::string> check_path_text(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::unexpected(std::string(kNulInPath));
  if (!path.starts_with('/')) return std::unexpected(std::string(kRelativePath));
  return {};
}

// Removes the temporary file of a write that did not finish.
class TempName {
 public:
  TempName(int dir, std::string name) : dir_(dir), name_(std::move(name)) {}
  TempName(const TempName&) = delete;
  TempName& operator=(const TempName&) = delete;
  ~TempName() {
    if (!name_.empty()) ::unlinkat(dir_, name_.c_str(), 0);
  }
  const std::string& name() const { return name_; }
  void keep() { name_.clear(); }

 private:
  int dir_;
  std::string name_;
};

// A new file of mode 0600 under a random hidden name in the folder; never an existing one.
std::expected<std::pair<UniqueFd, std::string>, std::string> create_temp_file(int dir) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::array<std::uint8_t, 8> random{};
    random_bytes(random);
    std::string name = ".tessarine-" + hex_encode(random) + ".part";
    UniqueFd fd(
        ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) return std::pair{std::move(fd), std::move(name)};
    if (errno != EEXIST) return std::unexpected(errno_text(errno));
  }
  return std::unexpected(errno_text(EEXIST));
}

// What lies at `name` in the folder now, refused unless it is nothing or a regular file.
std::expected<void, std::string> check_target(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(errno_text(errno));
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(std::string(kLinkTarget));
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::string(kFolderTarget));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kSpecialTarget));
  return {};
}

// The folder that holds the open file, found from the file itself (links resolved).
UniqueFd folder_of(int fd, std::string_view path) {
  std::array<char, PATH_MAX> target{};
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  ssize_t n = ::readlink(link.c_str(), target.data(), target.size() - 1);
  fs::path resolved;
  if (n > 0) {
    resolved = std::string(target.data(), static_cast<std::size_t>(n));
  } else if (char* real = ::realpath(std::string(path).c_str(), nullptr)) {
    resolved = real;
    std::free(real);
  } else {
    return UniqueFd();
  }
  return UniqueFd(::open(resolved.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

void DialogGrants::record(DialogKind kind, std::string path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (granted_.size() >= kMaxGranted) granted_.pop_front();
  granted_.emplace_back(kind, std::move(path));
}

bool DialogGrants::consume(DialogKind kind, std::string_view path) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find_if(granted_.begin(), granted_.end(),
                         [&](const auto& g) { return g.first == kind && g.second == path; });
  if (it == granted_.end()) return false;
  granted_.erase(it);
  return true;
}

bool DialogGrants::holds(DialogKind kind, std::string_view path) {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::any_of(granted_.begin(), granted_.end(),
                     [&](const auto& g) { return g.first == kind && g.second == path; });
}

std::size_t DialogGrants::release(DialogKind kind, std::string_view path) {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::erase_if(granted_, [&](const auto& g) { return g.first == kind && g.second == path; });
}

namespace {

// Paths the page no longer needs: dropping a grant that was already spent, or never given,
// changes nothing, so the command answers nothing either way.
CommandResult release_dialog_grants(CallContext& c) {
  TESS_TRY(paths, c.required<std::vector<std::string>>("paths"));
  if (DialogGrants* grants = c.app().state().get<DialogGrants>()) {
    for (const auto& path : paths) (void)grants->release(DialogKind::Open, path);
  }
  return Json(nullptr);
}

}  // namespace

std::vector<CommandSpec> dialog_grant_commands() {
  return {
      // Gives up the open-dialog grants of files a closed import panel still held.
      {"cmd_release_dialog_grants", Mode::Sync, release_dialog_grants, Lane::Shared,
          {{"paths", "string[]"}}, "null"},
  };
}

std::expected<void, std::string> check_dialog_grant(AppHandle& app, DialogKind kind,
                                                    std::string_view path) {
  DialogGrants* grants = app.state().get<DialogGrants>();
  if (grants == nullptr || !grants->holds(kind, path)) {
    return std::unexpected(std::string(kPathNotFromDialog));
  }
  return {};
}

std::expected<void, std::string> take_dialog_grant(AppHandle& app, DialogKind kind,
                                                   std::string_view path) {
  DialogGrants* grants = app.state().get<DialogGrants>();
  if (grants == nullptr || !grants->consume(kind, path)) {
    return std::unexpected(std::string(kPathNotFromDialog));
  }
  return {};
}

void return_dialog_grant(AppHandle& app, DialogKind kind, std::string_view path) {
  if (DialogGrants* grants = app.state().get<DialogGrants>()) grants->record(kind, std::string(path));
}

std::expected<void, std::string> write_user_file(const Folders& own, std::string_view path,
                                                 std::string_view bytes) {
  if (auto form = check_path_text(path); !form) return form;
  const fs::path target{std::string(path)};
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(std::string(kFolderTarget));
  }
  UniqueFd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(errno_text(errno));
  auto inside = inside_own_folder(dir.get(), own_folder_ids(own));
  if (!inside) return std::unexpected(std::move(inside.error()));
  if (*inside) return std::unexpected(std::string(kOwnFolderTarget));
  if (auto existing = check_target(dir.get(), name); !existing) return existing;

  auto temp = create_temp_file(dir.get());
  if (!temp) return std::unexpected(std::move(temp.error()));
  auto& [fd, temp_name] = *temp;
  TempName pending(dir.get(), temp_name);
  // The mode is set again: a umask must not widen or narrow it.
  if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(errno_text(errno));
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (int err = write_all(fd.get(), {data, bytes.size()})) return std::unexpected(errno_text(err));
  if (::fsync(fd.get()) != 0) return std::unexpected(errno_text(errno));
  if (int err = fd.close()) return std::unexpected(errno_text(err));
  // Looked at again right before the rename; a rename replaces the name itself, so a link or
  // pipe put there in between would be replaced, never written through.
  if (auto existing = check_target(dir.get(), name); !existing) return existing;
  if (::renameat(dir.get(), pending.name().c_str(), dir.get(), name.c_str()) != 0) {
    return std::unexpected(errno_text(errno));
  }
  pending.keep();
  (void)::fsync(dir.get());  // the new name on disk; the file itself already is
  return {};
}

std::expected<CheckedFile, std::string> open_user_file(const Folders& own, std::string_view path,
                                                       const ImportRules& rules) {
  auto refuse = [&](std::string_view reason) {
    return std::unexpected(fmt::format(fmt::runtime(rules.failure), reason));
  };
  if (auto form = check_path_text(path); !form) return refuse(form.error());
  const std::string source(path);
  std::string extension = lowercase_extension(source);
  if (std::find(rules.extensions.begin(), rules.extensions.end(), extension) ==
      rules.extensions.end()) {
    return std::unexpected(std::string(rules.unsupported));
  }
  // Decided from the status first: a pipe or a device is never opened at all.
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return refuse(errno_text(errno));
  if (S_ISDIR(st.st_mode)) return refuse(errno_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return refuse(kSpecialSource);
  // Decided from the file system behind the links too, before anything is opened there.
  struct statfs place {};
  if (::statfs(source.c_str(), &place) != 0) return refuse(errno_text(errno));
  if (on_system_file_system(place) || on_device_file_system(st)) return refuse(kSystemSource);
  const std::string too_large = fmt::format(kTooLarge, byte_size_text(rules.max_bytes), rules.what);
  if (static_cast<std::uint64_t>(st.st_size) > rules.max_bytes) return refuse(too_large);

  UniqueFd fd(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return refuse(errno_text(errno));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return refuse(errno_text(errno));
  // Something else put there since the status was read is refused the same way.
  if (!S_ISREG(opened.st_mode) || id_of(opened) != id_of(st)) return refuse(kSpecialSource);
  if (::fstatfs(fd.get(), &place) != 0) return refuse(errno_text(errno));
  if (on_system_file_system(place)) return refuse(kSystemSource);
  if (static_cast<std::uint64_t>(opened.st_size) > rules.max_bytes) return refuse(too_large);

  UniqueFd folder = folder_of(fd.get(), source);
  if (!folder) return refuse(errno_text(errno));
  auto inside = inside_own_folder(folder.get(), own_folder_ids(own));
  if (!inside) return refuse(inside.error());
  if (*inside) return refuse(kOwnFolderSource);
  if (is_own_file(own, opened)) return refuse(kOwnFileSource);
  return CheckedFile{std::move(fd), static_cast<std::uint64_t>(opened.st_size),
                     std::move(extension)};
}

std::expected<std::string, std::string> read_user_text(const Folders& own, std::string_view path,
                                                       const ImportRules& rules) {
  auto file = open_user_file(own, path, rules);
  if (!file) return std::unexpected(std::move(file.error()));
  // Read to at most one byte past the cap, so a file that grows meanwhile is still refused.
  auto content = read_fd_bytes(file->fd.get(), rules.max_bytes + 1);
  if (!content) {
    return std::unexpected(fmt::format(fmt::runtime(rules.failure), content.error().message()));
  }
  if (content->size() > rules.max_bytes) {
    return std::unexpected(
        fmt::format(fmt::runtime(rules.failure),
                    fmt::format(kTooLarge, byte_size_text(rules.max_bytes), rules.what)));
  }
  strip_utf8_bom(*content);
  return std::move(*content);
}

std::string byte_size_text(std::uint64_t bytes) {
  constexpr std::array<std::string_view, 4> kUnits = {"bytes", "KB", "MB", "GB"};
  std::size_t unit = 0;
  while (unit + 1 < kUnits.size() && bytes >= 1024 && bytes % 1024 == 0) {
    bytes /= 1024;
    ++unit;
  }
  return fmt::format("{} {}", bytes, kUnits[unit]);
}

}  // namespace tess
