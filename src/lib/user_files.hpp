// Files the user names from outside: the paths that the app's own open and save dialogs handed
// out, the one writer every export goes through, and the one checked reader every import goes
// through. A wrong pick in a dialog, or a path that a page makes up, must never replace the
// app's own data, hang a command on a pipe or pull a device into memory.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/app.hpp"
#include "lib/dispatcher.hpp"
#include "util/fd.hpp"

namespace tess {

// ---------------------------------------------------------------------------------------------
// Paths granted by the dialogs.

enum class DialogKind { Open, Save };

inline constexpr std::string_view kPathNotFromDialog =
    "This file was not chosen in Tessarine's file dialog; choose it again.";

// The paths that the shell's open and save dialogs returned and no command has used yet. The
// shell records every answer of a dialog here; a file command takes its path out before it
// touches the file, so a path works once and only for the kind of dialog that chose it (a file
// picked for reading is never overwritten by an export). Registered once at start-up.
class DialogGrants {
 public:
  // The most paths kept at once; the oldest grant goes first when a new one comes in.
  static constexpr std::size_t kMaxGranted = 64;

  void record(DialogKind kind, std::string path);
  // Removes the grant and answers true when `path` was granted for `kind`.
  bool consume(DialogKind kind, std::string_view path);
  // Whether `path` is granted for `kind`, leaving the grant in place.
  bool holds(DialogKind kind, std::string_view path);
  // Removes every grant of `path` for `kind` (a path picked twice is granted twice); answers how
  // many went.
  std::size_t release(DialogKind kind, std::string_view path);

 private:
  std::mutex mutex_;
  std::deque<std::pair<DialogKind, std::string>> granted_;
};

// Takes the grant of `path` out of the registered DialogGrants, or answers kPathNotFromDialog
// (also when no registry is registered: nothing was ever granted then).
std::expected<void, std::string> take_dialog_grant(AppHandle& app, DialogKind kind,
                                                   std::string_view path);

// Gives back a grant taken for a use that failed (an import that was refused or broke off), so
// the same file can be tried again without choosing it once more.
void return_dialog_grant(AppHandle& app, DialogKind kind, std::string_view path);

// The command that drops the open-dialog grants of the given paths: the import panel that kept a
// grant for a retry calls it when it closes, so a file chosen there does not stay usable by
// every later command for the rest of the run.
std::vector<CommandSpec> dialog_grant_commands();

// Runs `use` (answering a std::expected) with the grant of `path` taken: a success spends the
// grant, a failure gives it back for a retry of the same file.
template <typename Use>
auto with_dialog_grant(AppHandle& app, DialogKind kind, std::string_view path, Use&& use)
    -> decltype(use()) {
  if (auto taken = take_dialog_grant(app, kind, path); !taken) {
    return std::unexpected(std::move(taken.error()));
  }
  auto result = use();
  if (!result) return_dialog_grant(app, kind, path);
  return result;
}

// Answers kPathNotFromDialog unless `path` is granted for `kind`, and leaves the grant for the
// command that then uses the file (a preview before the import of the same file).
std::expected<void, std::string> check_dialog_grant(AppHandle& app, DialogKind kind,
                                                    std::string_view path);

// ---------------------------------------------------------------------------------------------
// Writing an export.

// Writes `bytes` as the whole content of the file at `path`: a new file in an existing folder,
// or the replacement of a regular file. Refused, with nothing written: a path that is empty,
// relative or holds a NUL; a destination that is a symbolic link, a folder, a pipe, a device or
// a socket; a folder that lies in or below one of the app's own folders (`own`: app data,
// configuration, logs), compared after links and ".." are resolved. The bytes go to a
// temporary file of mode 0600 in the destination's folder, are flushed to disk and renamed
// over the destination, so the old content stays whole until the new one is complete. The
// failure is a short reason without a final stop ("the destination is a folder", or the
// system's text) for the caller's own sentence.
std::expected<void, std::string> write_user_file(const Folders& own, std::string_view path,
                                                 std::string_view bytes);

// ---------------------------------------------------------------------------------------------
// Reading an import.

// What one kind of import accepts, and the sentences it answers.
struct ImportRules {
  std::span<const std::string_view> extensions;  // lower case, without the dot
  std::uint64_t max_bytes;
  std::string_view what;         // the kind of file in the size refusal: "a transcript"
  std::string_view unsupported;  // the whole sentence for a name of another extension
  std::string_view failure;      // "{}" takes the reason of every other refusal
};

// An import's source, open for reading and checked.
struct CheckedFile {
  UniqueFd fd;
  std::uint64_t size = 0;
  std::string extension;  // lower case, one of the accepted ones
};

// Opens `path` for an import. Refused: a path that is empty, relative or holds a NUL; a name
// whose extension the rules do not list; anything but a regular file (a pipe, a device or a
// folder is refused from its status, before it is opened); a file, wherever links lead, on one
// of the kernel's own file systems (processes, devices, kernel settings), from the status of its
// file system before it is opened and again once it is open; a file above the size cap; a file
// that lies in or below one of the app's own folders once links are resolved; a file that is one
// of the files in those folders under another name (a hard link), by device and inode. Never
// blocks.
std::expected<CheckedFile, std::string> open_user_file(const Folders& own, std::string_view path,
                                                       const ImportRules& rules);

// The whole content of the checked file at `path`, with a leading UTF-8 byte-order mark
// removed: the mark says how the file is encoded and is no part of its text.
std::expected<std::string, std::string> read_user_text(const Folders& own, std::string_view path,
                                                       const ImportRules& rules);

// A byte count for a person: "16 MB", "2 GB" (binary multiples, whole numbers).
std::string byte_size_text(std::uint64_t bytes);

}  // namespace tess
