// The database reset: moves the database and its key aside under dated names and opens a new
// one. Nothing is ever deleted or overwritten.
#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "db/db.hpp"
#include "lib/log.hpp"

namespace tess {
namespace {

std::string local_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

bool present(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() !=
             std::filesystem::file_type::not_found &&
         !ec;
}

// Renames without replacing: an existing target fails with EEXIST instead of being lost.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the no-replace rename: check, then rename.
  if (present(to)) return EEXIST;
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

std::expected<std::vector<MovedFile>, DbError> backup_database_files(
    const std::filesystem::path& app_data, std::string_view stamp) {
  std::vector<MovedFile> moved;
  for (std::string_view name : kBackupFiles) {
    const auto from = app_data / name;
    if (!present(from)) continue;
    const std::string base = fmt::format("{}.bak-{}", name, stamp);
    for (unsigned counter = 0;; ++counter) {
      const auto to = app_data / (counter == 0 ? base : fmt::format("{}-{}", base, counter));
      const int err = rename_no_replace(from, to);
      if (err == 0) {
        moved.push_back({from, to});
        break;
      }
      if (err == EEXIST) continue;
      return std::unexpected(DbError::key_file(
          fmt::format("could not back up {} to {}: {}", from.string(), to.string(),
                      std::error_code(err, std::generic_category()).message())));
    }
  }
  return moved;
}

std::expected<std::vector<MovedFile>, DbError> backup_database_files(
    const std::filesystem::path& app_data) {
  return backup_database_files(app_data, local_stamp());
}

}  // namespace tess
