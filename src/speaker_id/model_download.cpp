// The speaker models: fetched whole from the download host, verified against their pins before
// they take their final names, the segmentation model unpacked from its archive.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "db/db.hpp"
#include "download/download.hpp"
#include "lib/app.hpp"
#include "lib/log.hpp"
#include "llama_sidecar/llama_sidecar.hpp"
#include "speaker_id/internal.hpp"
#include "speaker_id/models.hpp"
#include "speaker_id/speaker_id.hpp"
#include "util/fd.hpp"
#include "util/http_client.hpp"

namespace tess {

using speaker_id::kTarget;

namespace {

std::string errno_message(int err) {
  return std::strerror(err);
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

std::filesystem::path part_name(const std::filesystem::path& path) {
  auto part = path;
  part += ".part";
  return part;
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// An entry name that stays inside the folder it is unpacked into.
bool safe_entry_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) {
    return false;
  }
  for (const auto& part : std::filesystem::path(name)) {
    if (part == "..") return false;
  }
  return true;
}

std::string normalized_entry_name(std::string name) {
  while (name.starts_with("./")) name.erase(0, 2);
  while (name.ends_with('/')) name.pop_back();
  return name;
}

}  // namespace

std::expected<void, std::string> download_model_file(const std::string& url,
                                                     const std::filesystem::path& destination,
                                                     std::stop_token stop) {
  HttpRequest request;
  request.url = url;
  request.timeout = std::chrono::milliseconds(0);
  std::optional<UniqueFd> out;
  std::optional<std::string> failure;
  std::vector<char> buffer;
  buffer.reserve(1 << 20);
  auto flush = [&]() -> int {
    if (buffer.empty()) return 0;
    const int err = write_all(
        out->get(), {reinterpret_cast<const std::uint8_t*>(buffer.data()), buffer.size()});
    buffer.clear();
    return err;
  };

  HttpStreamHandlers handlers;
  // A file:// source (a local install from a prepared folder) answers with no status.
  const bool is_file = url.starts_with("file:");
  handlers.on_response = [&](long status, std::int64_t) {
    if (is_file && status == 0) status = 200;
    if (status < 200 || status > 299) {
      failure = fmt::format("Download error {} {}: {}", status, http_reason_phrase(status), url);
      return false;
    }
    remove_quietly(destination);
    UniqueFd fd(
        ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
      failure = errno_message(errno);
      return false;
    }
    out.emplace(std::move(fd));
    return true;
  };
  handlers.on_data = [&](std::string_view piece) {
    buffer.insert(buffer.end(), piece.begin(), piece.end());
    if (buffer.size() < (1u << 20)) return true;
    if (const int err = flush(); err != 0) {
      failure = errno_message(err);
      return false;
    }
    return true;
  };
  HttpStreamOptions options;
  options.connect_timeout = std::chrono::seconds(30);
  options.idle_timeout = std::chrono::seconds(60);
  options.allow_file = is_file;
  options.stop = stop;
  auto sent = http_stream(request, options, handlers);
  if (failure) return std::unexpected(*failure);
  if (!sent) {
    if (!out) return std::unexpected(fmt::format("Download failed: {}", sent.error().text));
    return std::unexpected(fmt::format("Download error: {}", sent.error().text));
  }
  if (!out) return std::unexpected(fmt::format("Download failed: {}", "no answer"));
  if (const int err = flush(); err != 0) return std::unexpected(errno_message(err));
  if (const int err = out->close(); err != 0) return std::unexpected(errno_message(err));
  return {};
}

std::expected<void, std::string> unpack_tar_bz2(const std::filesystem::path& archive_path,
                                                const std::filesystem::path& folder,
                                                std::string_view wanted) {
  if (UniqueFd probe(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC)); !probe) {
    return std::unexpected(errno_message(errno));
  }
  auto fail = [](std::string_view why) {
    return std::unexpected(fmt::format("Failed to extract tarball: {}", why));
  };

  std::unique_ptr<archive, ArchiveFree> reader(archive_read_new());
  if (!reader) return fail("cannot create an archive reader");
  archive_read_support_format_tar(reader.get());
  archive_read_support_filter_bzip2(reader.get());
  if (archive_read_open_filename(reader.get(), archive_path.c_str(), 65536) != ARCHIVE_OK) {
    return fail(archive_error_string(reader.get()));
  }
  const auto target = folder / wanted;
  const auto partial = part_name(target);
  bool found = false;
  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(reader.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return fail(archive_error_string(reader.get()));
    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw != nullptr ? raw : "";
    // One bad entry makes the whole archive suspect: nothing of it is taken.
    if (!safe_entry_name(name)) {
      remove_quietly(partial);
      return fail(fmt::format("the entry \"{}\" would land outside the folder", name));
    }
    const auto type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) != nullptr || (type != AE_IFREG && type != AE_IFDIR)) {
      remove_quietly(partial);
      return fail(fmt::format("the entry \"{}\" is not a plain file or folder", name));
    }
    if (type != AE_IFREG || normalized_entry_name(name) != wanted) continue;

    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return fail(ec.message());
    remove_quietly(partial);
    UniqueFd fd(
        ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return fail(errno_message(errno));
    for (;;) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t at = 0;
      const int data_rc = archive_read_data_block(reader.get(), &block, &size, &at);
      if (data_rc == ARCHIVE_EOF) break;
      if (data_rc < ARCHIVE_WARN) {
        remove_quietly(partial);
        return fail(archive_error_string(reader.get()));
      }
      if (::lseek(fd.get(), at, SEEK_SET) < 0 ||
          write_all(fd.get(), {static_cast<const std::uint8_t*>(block), size}) != 0) {
        const int err = errno;
        remove_quietly(partial);
        return fail(errno_message(err));
      }
    }
    if (const int err = fd.close(); err != 0) {
      remove_quietly(partial);
      return fail(errno_message(err));
    }
    found = true;
  }
  if (!found) return {};
  std::error_code ec;
  std::filesystem::rename(partial, target, ec);
  if (ec) {
    remove_quietly(partial);
    return fail(ec.message());
  }
  return {};
}

namespace {

// The host base from the settings, the application's own host when none is stored.
std::string speaker_download_base(AppDb& db) {
  std::string base = default_download_base();
  if (auto stored = get_config_value(db, kDownloadBaseKey);
      stored && *stored && !(*stored)->empty()) {
    base = **stored;
  }
  while (base.ends_with('/')) base.pop_back();
  return base;
}

// A file that is there but not the pinned one is taken away, so it is fetched again.
bool present_and_pinned(const std::filesystem::path& path, std::string_view pin) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return false;
  if (auto verified = verify_sha256(path, pin); !verified) {
    log::warn(kTarget, "Speaker model {} does not match its pin ({}); fetching it again",
              path.filename().string(), verified.error());
    remove_quietly(path);
    return false;
  }
  return true;
}

}  // namespace

std::expected<void, std::string> download_sherpa_models(AppHandle& app, AppDb& db,
                                                        const SpeakerModelSources& sources,
                                                        std::stop_token stop) {
  auto app_data = app.app_data_dir();
  if (!app_data) return std::unexpected(std::move(app_data.error()));
  const auto dir = speaker_models_dir(*app_data);
  const auto embedding = dir / kEmbeddingModelFile;
  const auto segmentation = dir / kSegmentationModelFile;
  const std::string base = speaker_download_base(db);

  if (!present_and_pinned(embedding, sources.embedding_pin)) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(ec.message());
    // Fetched under a temporary name: an interrupted transfer is never taken for the model.
    const auto partial = part_name(embedding);
    if (auto fetched = download_model_file(base + sources.embedding_path, partial, stop); !fetched) {
      remove_quietly(partial);
      return std::unexpected(fetched.error());
    }
    if (auto verified = verify_sha256(partial, sources.embedding_pin); !verified) {
      remove_quietly(partial);
      return std::unexpected(integrity_failure("Speaker embedding model", verified.error()));
    }
    std::filesystem::rename(partial, embedding, ec);
    if (ec) {
      remove_quietly(partial);
      return std::unexpected(ec.message());
    }
  }

  if (!present_and_pinned(segmentation, sources.segmentation_pin)) {
    std::error_code ec;
    std::filesystem::create_directories(segmentation.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    const auto archive = dir / "segmentation.tar.bz2";
    if (auto fetched = download_model_file(base + sources.segmentation_archive_path, archive, stop);
        !fetched) {
      remove_quietly(archive);
      return std::unexpected(fetched.error());
    }
    if (auto verified = verify_sha256(archive, sources.segmentation_archive_pin); !verified) {
      remove_quietly(archive);
      return std::unexpected(integrity_failure("Speaker segmentation tarball", verified.error()));
    }
    auto unpacked = unpack_tar_bz2(archive, dir, kSegmentationModelFile);
    remove_quietly(archive);
    if (!unpacked) return std::unexpected(unpacked.error());
    if (!present_and_pinned(segmentation, sources.segmentation_pin)) {
      return std::unexpected(
          std::string("Model files not found after download — extraction may have failed"));
    }
  }

  if (!sherpa_models_ready(*app_data)) {
    return std::unexpected(
        std::string("Model files not found after download — extraction may have failed"));
  }
  return {};
}

}  // namespace tess
