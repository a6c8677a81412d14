#include "download/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <system_error>

#include "util/fd.hpp"

namespace tess {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadBlock = 65536;

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

std::string reader_text(archive* reader) {
  const char* text = archive_error_string(reader);
  return text != nullptr ? text : "the archive cannot be read";
}

// What the rule makes of one entry: where it lands (relative to the folder), or why it may not.
struct Placement {
  fs::path name;
  bool directory = false;
};

std::expected<Placement, ExtractFailure::Kind> place_entry(archive_entry* entry,
                                                           ArchiveLayout layout) {
  const char* raw = archive_entry_pathname(entry);
  std::string name = raw != nullptr ? raw : "";
  const auto type = archive_entry_filetype(entry);
  if (archive_entry_hardlink(entry) != nullptr || (type != AE_IFREG && type != AE_IFDIR)) {
    return std::unexpected(ExtractFailure::Kind::NotPlain);
  }
  const bool directory = type == AE_IFDIR;
  if (layout == ArchiveLayout::Flat) {
    if (directory) return Placement{{}, true};  // nothing of a folder is kept when flattening
    std::ranges::replace(name, '\\', '/');
    if (const auto slash = name.find_last_of('/'); slash != std::string::npos) {
      name.erase(0, slash + 1);
    }
  }
  auto normalized = normalized_entry_name(name);
  // An empty name is the folder itself, which only a folder entry may stand for.
  if (!normalized || (!directory && normalized->empty())) {
    return std::unexpected(ExtractFailure::Kind::UnsafeName);
  }
  return Placement{std::move(*normalized), directory};
}

// Writes the data of the entry `reader` stands at into the new file `target`: a link there is
// never followed, since the file must not exist yet.
std::expected<void, std::string> write_entry(archive* reader, const fs::path& target,
                                             unsigned perm) {
  UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     perm != 0 ? static_cast<mode_t>(perm) : 0644));
  if (!fd) return std::unexpected(errno_text(errno));
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t at = 0;
    const int rc = archive_read_data_block(reader, &block, &size, &at);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return std::unexpected(reader_text(reader));
    if (::lseek(fd.get(), at, SEEK_SET) < 0) return std::unexpected(errno_text(errno));
    if (int err = write_all(fd.get(), {static_cast<const std::uint8_t*>(block), size})) {
      return std::unexpected(errno_text(err));
    }
  }
  if (int err = fd.close()) return std::unexpected(errno_text(err));
  return {};
}

std::expected<void, ExtractFailure> write_file(archive* reader, archive_entry* entry,
                                               const fs::path& folder, const fs::path& name) {
  const fs::path target = folder / name;
  std::error_code ec;
  // Every folder on the way is made here from checked names, so none of them is a link unless
  // it stood in the target folder before.
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(ExtractFailure{ExtractFailure::Kind::Write, {}, ec.message()});
  fs::remove(target, ec);  // replaces a file, and never writes through a link
  auto written = write_entry(reader, target, archive_entry_perm(entry) & 0755);
  if (!written) {
    return std::unexpected(ExtractFailure{ExtractFailure::Kind::Write, {}, written.error()});
  }
  return {};
}

}  // namespace

std::optional<fs::path> normalized_entry_name(std::string_view name) {
  if (name.starts_with('/') || name.starts_with('\\')) return std::nullopt;
  fs::path out;
  while (!name.empty()) {
    const auto end = name.find_first_of("/\\");
    const std::string_view step = name.substr(0, end);
    if (step == "..") return std::nullopt;
    if (!step.empty() && step != ".") out /= fs::path(step);
    if (end == std::string_view::npos) break;
    name.remove_prefix(end + 1);
  }
  return out;
}

std::expected<void, ExtractFailure> extract_archive(const fs::path& archive_path,
                                                    const fs::path& folder,
                                                    const ExtractOptions& options) {
  using Kind = ExtractFailure::Kind;
  std::unique_ptr<archive, ArchiveFree> reader(archive_read_new());
  if (!reader) {
    return std::unexpected(ExtractFailure{Kind::Read, {}, "cannot create an archive reader"});
  }
  archive_read_support_format_zip(reader.get());
  archive_read_support_format_tar(reader.get());
  archive_read_support_filter_all(reader.get());
  if (archive_read_open_filename(reader.get(), archive_path.c_str(), kReadBlock) != ARCHIVE_OK) {
    return std::unexpected(ExtractFailure{Kind::Read, {}, reader_text(reader.get())});
  }
  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(reader.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) {
      return std::unexpected(ExtractFailure{Kind::Read, {}, reader_text(reader.get())});
    }
    auto placed = place_entry(entry, options.layout);
    if (!placed) {
      if (options.unsafe == UnsafeEntry::PassOver) continue;
      const char* raw = archive_entry_pathname(entry);
      return std::unexpected(ExtractFailure{placed.error(), raw != nullptr ? raw : "", {}});
    }
    if (placed->name.empty()) continue;  // the folder itself, or a folder left out by Flat
    if (options.wanted && !options.wanted(placed->name)) continue;
    if (placed->directory) {
      std::error_code ec;
      fs::create_directories(folder / placed->name, ec);
      if (ec) return std::unexpected(ExtractFailure{Kind::Write, {}, ec.message()});
      continue;
    }
    if (auto written = write_file(reader.get(), entry, folder, placed->name); !written) {
      return written;
    }
  }
  return {};
}

std::expected<void, std::string> extract_archive_flat(const fs::path& archive_path,
                                                      const fs::path& folder) {
  auto done = extract_archive(archive_path, folder,
                              {ArchiveLayout::Flat, UnsafeEntry::PassOver, nullptr});
  if (!done) return std::unexpected(done.error().detail);
  return {};
}

}  // namespace tess
