// The one archive extractor: ZIP or tar (with any compression libarchive reads), every entry
// checked against one rule before any of its bytes are written. An entry is taken only when its
// name, once normalised, is relative and has no ".." step, and when it is a regular file or a
// folder: links (symbolic or hard), devices, pipes and sockets never are.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tess {

// The name an entry lands under, after the rule: a backslash counts as a separator, empty and
// "." steps go. Nothing for a name that is absolute or has a ".." step; an empty path for a name
// with no step left (the archive's own root folder, "./").
std::optional<std::filesystem::path> normalized_entry_name(std::string_view name);

enum class ArchiveLayout {
  Tree,  // every entry lands at its normalised name under the folder
  Flat,  // every regular file lands directly in the folder under its base name; folders go
};

enum class UnsafeEntry {
  RefuseArchive,  // an entry the rule does not allow ends the extraction with a failure
  PassOver,       // such an entry is skipped and the rest of the archive extracted
};

struct ExtractOptions {
  ArchiveLayout layout = ArchiveLayout::Tree;
  UnsafeEntry unsafe = UnsafeEntry::RefuseArchive;
  // When set, only the regular files whose normalised name it accepts are written (and no
  // folder is made but those on their way); every entry is still checked by the rule.
  std::function<bool(const std::filesystem::path&)> wanted;
};

struct ExtractFailure {
  enum class Kind {
    Read,        // the archive cannot be opened or read
    UnsafeName,  // an entry's name is absolute or climbs out with ".."
    NotPlain,    // an entry is a link, a device or another non-regular, non-folder entry
    Write,       // a file or folder cannot be made in the target folder
  };
  Kind kind;
  std::string entry;   // the entry's name as the archive spells it (UnsafeName, NotPlain)
  std::string detail;  // the reader's or the system's text (Read, Write)
};

// Extracts `archive` into the existing folder `folder`. A file already at an entry's place is
// replaced, never written through; the later of two equal names wins. Files keep their
// permission bits (0644 when the archive records none), without set-id or sticky bits.
std::expected<void, ExtractFailure> extract_archive(const std::filesystem::path& archive,
                                                    const std::filesystem::path& folder,
                                                    const ExtractOptions& options = {});

// Extracts every regular file of a ZIP or tar archive directly into `folder` under its base
// name, whatever inner folders it lies in; the later of two equal names wins. Entries the rule
// does not allow (links, devices, a base name of "..") are passed over, so nothing lands outside
// `folder`. The reader's or the system's text on failure.
std::expected<void, std::string> extract_archive_flat(const std::filesystem::path& archive,
                                                      const std::filesystem::path& folder);

}  // namespace tess
