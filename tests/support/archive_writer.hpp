// Writes small ZIP and tar archives for installation tests: regular files with their modes,
// links, and (tar only) hard links, devices and pipes.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/sysmacros.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "util/util.hpp"

namespace tess::testing {

// Builds archives through libarchive from a list of entries, and reads files and hashes bytes for
// comparison. write_zip and write_tar_bz2 only pick the kind; write_archive turns the items into
// entries in list order. An item's `special` is looked at before `symlink`, so a nonzero `special`
// wins when both are set.
struct ArchiveItem {
  std::string name;
  std::string content;
  unsigned mode = 0644;
  bool symlink = false;  // `content` is then the link's target
  // AE_IFCHR, AE_IFBLK or AE_IFIFO for a device or pipe entry; AE_IFREG with `content` naming an
  // earlier entry for a hard link to it.
  unsigned special = 0;
};

enum class ArchiveKind { Zip, TarBz2 };

inline void write_archive(const std::filesystem::path& path, const std::vector<ArchiveItem>& items,
                          ArchiveKind kind) {
  archive* a = archive_write_new();
  // The format and filter must be chosen before the file is opened, because opening starts the
  // output with them.
  if (kind == ArchiveKind::Zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_bzip2(a);
  }
  archive_write_open_filename(a, path.c_str());
  for (const auto& item : items) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, item.name.c_str());
    if (item.special == AE_IFREG) {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, item.mode);
      archive_entry_set_hardlink(e, item.content.c_str());
      archive_write_header(a, e);
    } else if (item.special != 0) {
      archive_entry_set_filetype(e, item.special);
      archive_entry_set_perm(e, item.mode);
      // Character and block entries share device number 1:3; a pipe has none.
      if (item.special != AE_IFIFO) archive_entry_set_rdev(e, makedev(1, 3));
      archive_write_header(a, e);
    } else if (item.symlink) {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, item.content.c_str());
      archive_entry_set_perm(e, 0777);
      archive_write_header(a, e);
    } else {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, item.mode);
      // The header records the size, so it has to be set before the header is written.
      archive_entry_set_size(e, static_cast<la_int64_t>(item.content.size()));
      archive_write_header(a, e);
      archive_write_data(a, item.content.data(), item.content.size());
    }
    archive_entry_free(e);
  }
  // Closing writes the archive's ending, such as the ZIP central directory; the file is complete
  // only after this.
  archive_write_close(a);
  archive_write_free(a);
}

inline void write_zip(const std::filesystem::path& path, const std::vector<ArchiveItem>& items) {
  write_archive(path, items, ArchiveKind::Zip);
}

inline void write_tar_bz2(const std::filesystem::path& path,
                          const std::vector<ArchiveItem>& items) {
  write_archive(path, items, ArchiveKind::TarBz2);
}

// Gives an empty string both for an empty file and for one that cannot be opened.
inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int n = 0;
  // Sets n to 32, the SHA-256 digest length, so the whole array is encoded.
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &n, EVP_sha256(), nullptr);
  return hex_encode(std::span<const std::uint8_t>(digest.data(), n));
}

}  // namespace tess::testing
