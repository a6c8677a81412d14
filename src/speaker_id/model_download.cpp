// The speaker models: fetched whole from the download host, verified against their pins before
// they take their final names, the segmentation model unpacked from its archive.
#include <optional>

#include "db/db.hpp"
#include "download/download.hpp"
#include "lib/app.hpp"
#include "lib/log.hpp"
#include "speaker_id/internal.hpp"
#include "speaker_id/models.hpp"
#include "speaker_id/speaker_id.hpp"
#include "util/http_client.hpp"
#include "util/util.hpp"

namespace tess {

using speaker_id::kTarget;

namespace {

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// The speaker-model download's own wording of a failed transfer of `url`.
std::string transfer_failure_text(const DownloadFailure& f, std::string_view url) {
  using Kind = DownloadFailure::Kind;
  switch (f.kind) {
    case Kind::HttpStatus:
      return fmt::format("Download error {} {}: {}", f.status, http_reason_phrase(f.status), url);
    case Kind::NoAnswer:
      return fmt::format("Download failed: {}", f.detail);
    case Kind::Stream:
      return fmt::format("Download error: {}", f.detail);
    case Kind::Open:
    case Kind::Write:
    case Kind::Flush:
    case Kind::TooLarge:
    case Kind::Stopped:
      break;
  }
  return f.detail;
}

// One file fetched whole (a `.part` of an earlier call is not resumed), without progress, checked
// against `pin` under its `.part` name and only then renamed to `destination`. Nothing of a
// failed call stays.
std::expected<void, std::string> fetch_pinned(const std::string& url,
                                              const std::filesystem::path& destination,
                                              std::string_view pin, std::string_view component,
                                              std::stop_token stop) {
  VerifiedDownload download;
  download.request.url = url;
  download.request.destination = destination;
  download.request.stop = stop;
  download.pin = std::string(pin);
  download.partial = PartialFile::Restart;
  download.retry = false;
  download.keep_partial = false;
  auto got = download_verified(download);
  if (got) return {};
  switch (got.error().step) {
    case VerifiedDownloadError::Step::Transfer:
      return std::unexpected(transfer_failure_text(got.error().transfer, url));
    case VerifiedDownloadError::Step::Verify:
      return std::unexpected(integrity_failure_with_check(component, got.error().detail));
    case VerifiedDownloadError::Step::Place:
      break;
  }
  return std::unexpected(got.error().detail);
}

// Takes the one entry `wanted` out of the verified archive into `folder`. The archive is
// extracted beside, in a folder of its own, and the entry moved into place only when the whole
// archive passed the extractor's rule: one bad entry makes all of it suspect.
std::expected<void, std::string> unpack_model(const std::filesystem::path& archive_path,
                                              const std::filesystem::path& folder,
                                              const std::filesystem::path& wanted) {
  auto fail = [](std::string_view why) {
    return std::unexpected(fmt::format("Failed to extract tarball: {}", why));
  };
  const auto staging = folder / ".segmentation-extract-tmp";
  std::error_code ec;
  std::filesystem::remove_all(staging, ec);
  std::filesystem::create_directories(staging, ec);
  if (ec) return fail(ec.message());
  struct Cleanup {
    std::filesystem::path path;
    ~Cleanup() {
      std::error_code rm;
      std::filesystem::remove_all(path, rm);
    }
  } cleanup{staging};
  ExtractOptions options;
  options.wanted = [&](const std::filesystem::path& name) { return name == wanted; };
  if (auto done = extract_archive(archive_path, staging, options); !done) {
    const ExtractFailure& f = done.error();
    switch (f.kind) {
      case ExtractFailure::Kind::UnsafeName:
        return fail(fmt::format("the entry \"{}\" would land outside the folder", f.entry));
      case ExtractFailure::Kind::NotPlain:
        return fail(fmt::format("the entry \"{}\" is not a plain file or folder", f.entry));
      case ExtractFailure::Kind::Read:
      case ExtractFailure::Kind::Write:
        break;
    }
    return fail(f.detail);
  }
  const auto extracted = staging / wanted;
  if (!std::filesystem::exists(std::filesystem::symlink_status(extracted, ec))) return {};
  const auto target = folder / wanted;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return fail(ec.message());
  std::filesystem::rename(extracted, target, ec);
  if (ec) return fail(ec.message());
  return {};
}

}  // namespace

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
    if (auto made = create_data_folder(dir); !made) {
      return std::unexpected(made.error());
    }
    // Fetched under a temporary name: an interrupted transfer is never taken for the model.
    if (auto fetched = fetch_pinned(base + sources.embedding_path, embedding, sources.embedding_pin,
                                    "Speaker embedding model", stop);
        !fetched) {
      return fetched;
    }
  }

  if (!present_and_pinned(segmentation, sources.segmentation_pin)) {
    std::error_code ec;
    if (auto made = create_data_folder(segmentation.parent_path()); !made) {
      return std::unexpected(made.error());
    }
    const auto archive = dir / "segmentation.tar.bz2";
    if (auto fetched =
            fetch_pinned(base + sources.segmentation_archive_path, archive,
                         sources.segmentation_archive_pin, "Speaker segmentation tarball", stop);
        !fetched) {
      return fetched;
    }
    // A failed unpacking leaves the verified archive where it is.
    if (auto unpacked = unpack_model(archive, dir, kSegmentationModelFile); !unpacked) {
      return std::unexpected(unpacked.error());
    }
    remove_quietly(archive);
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
