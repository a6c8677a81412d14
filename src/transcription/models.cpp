// The speech models on disk: their folder, the built-in catalog, the installed files, the active
// model setting, deletion and the verified download.
#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "db/db.hpp"
#include "download/download.hpp"
#include "transcription/transcription.hpp"
#include "util/http_client.hpp"
#include "util/utf8.hpp"
#include "util/util.hpp"

namespace tess {
namespace {

// The value under this key is the full path text of a model file, not a catalog name. An empty
// value means no model is chosen; deleting the active model writes one.
constexpr std::string_view kSettingKey = "whisper_model";
constexpr std::string_view kProgressEvent = "whisper-download-progress";

#ifndef TESSARINE_WHISPER_PUBLIC_BASE
#define TESSARINE_WHISPER_PUBLIC_BASE ""
#endif
// The deployment pins each catalog file with the digest of the file its address serves.
#ifndef TESSARINE_WHISPER_SMALL_SHA256
#define TESSARINE_WHISPER_SMALL_SHA256 ""
#endif
#ifndef TESSARINE_WHISPER_TURBO_SHA256
#define TESSARINE_WHISPER_TURBO_SHA256 ""
#endif
#ifndef TESSARINE_WHISPER_LARGE_SHA256
#define TESSARINE_WHISPER_LARGE_SHA256 ""
#endif

// A read error counts as no active model everywhere in this file.
std::optional<std::string> active_setting(AppDb& db) {
  auto value = get_config_value(db, kSettingKey);
  // The outer test covers a failed read and the inner one a setting that was never stored. An
  // empty stored value passes through, but equals no path the listing shows.
  if (!value || !*value) return std::nullopt;
  return **value;
}

// Stored settings and shown paths both go through this conversion, because the active flag comes
// from comparing the two texts exactly.
std::string path_text(const std::filesystem::path& path) {
  return utf8_lossy(path.string());
}

// The speech-model download's own wording of a failed transfer.
std::string transfer_failure_text(const DownloadFailure& f) {
  using Kind = DownloadFailure::Kind;
  // There is no default case, so a compiler that checks enum switches can point out a new kind
  // here. The last three kinds have no wording of their own and give the bare detail.
  switch (f.kind) {
    case Kind::NoAnswer:
      return fmt::format("Download failed: {}", f.detail);
    case Kind::HttpStatus:
      return fmt::format("Download error: HTTP {} {}", f.status, http_reason_phrase(f.status));
    case Kind::Open:
      return fmt::format("Cannot open file: {}", f.detail);
    case Kind::Write:
      return fmt::format("Write error: {}", f.detail);
    case Kind::Stream:
      return fmt::format("Stream error: {}", f.detail);
    case Kind::Flush:
    case Kind::TooLarge:
    case Kind::Stopped:
      break;
  }
  return f.detail;
}

// Addresses are built by appending "/" and a filename, so trailing slashes must go first: "host//"
// becomes "host". A text of slashes alone becomes empty, which also ends the loop.
std::string trimmed_base(std::string base) {
  while (base.ends_with('/')) base.pop_back();
  return base;
}

// Being installed means that a file exists under the catalog's filename; its digest is not read
// here. A lookup error counts as not installed, so one unreadable entry does not fail the whole
// catalog.
WhisperCatalogItem item_for(const WhisperCatalogEntry& entry, const std::filesystem::path& folder,
                            const std::optional<std::string>& active) {
  WhisperCatalogItem item{entry.name,   entry.filename, entry.size_bytes, entry.description, false,
                          std::nullopt, false};
  const std::filesystem::path path = folder / entry.filename;
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (!ec && std::filesystem::exists(path, ec)) {
    item.installed = true;
    item.installed_path = path_text(path);
    // Set only inside this branch, so a model whose file is gone never reads as active, even while
    // the setting still names it.
    item.active = active && *active == *item.installed_path;
  }
  return item;
}

// The canonical form of `path` when it names a file directly inside the speech-models folder.
std::expected<std::filesystem::path, std::string> model_file_inside(AppHandle& app,
                                                                    std::string_view path,
                                                                    std::string_view outside) {
  std::error_code ec;
  // Resolving links and ".." needs an existing file, so a missing one already fails here. A link
  // in the models folder that points elsewhere resolves to its target and is then refused by the
  // parent check.
  const std::filesystem::path canonical =
      std::filesystem::canonical(std::filesystem::path(std::string(path)), ec);
  if (ec) return std::unexpected(fmt::format("Cannot resolve model path: {}", ec.message()));
  auto folder = whisper_models_dir(app);
  if (!folder) return std::unexpected(folder.error());
  // The folder is resolved as well, since the app data folder may itself lie behind a link;
  // comparing a resolved path with an unresolved one would refuse valid models.
  const std::filesystem::path canonical_folder = std::filesystem::canonical(*folder, ec);
  if (ec) return std::unexpected(fmt::format("Cannot resolve models directory: {}", ec.message()));
  // The parent must be the folder itself, not merely an ancestor. With the folder /d/whisper,
  // /d/whisper/a.bin passes, while /d/whisper/sub/a.bin and /d/whisper/../a.bin are refused.
  if (!canonical.has_parent_path() || canonical.parent_path() != canonical_folder) {
    return std::unexpected(std::string(outside));
  }
  return canonical;
}

}  // namespace

Json WhisperCatalogItem::to_json() const {
  Json j = Json::object();
  j["name"] = name;
  j["filename"] = filename;
  j["size_bytes"] = size_bytes;
  j["description"] = description;
  j["installed"] = installed;
  // The key is present in either case, with null for a model that is not installed.
  j["installed_path"] = installed_path ? Json(*installed_path) : Json(nullptr);
  j["active"] = active;
  return j;
}

Json InstalledWhisperModel::to_json() const {
  Json j = Json::object();
  j["name"] = name;
  j["path"] = path;
  j["size_bytes"] = size_bytes;
  j["active"] = active;
  return j;
}

// Each call also runs the folder's creation, so callers may use the result at once and must pass
// on the error when it cannot be made. The path is returned as built, without resolving links.
std::expected<std::filesystem::path, std::string> whisper_models_dir(AppHandle& app) {
  auto data = app.app_data_dir();
  if (!data) return std::unexpected(data.error());
  const std::filesystem::path folder = *data / "models" / "whisper";
  if (auto made = create_data_folder(folder); !made) {
    return std::unexpected(made.error());
  }
  return folder;
}

WhisperCatalog default_whisper_catalog() {
  const std::string host = trimmed_base(default_download_base());
  // Trimmed before the emptiness test below, so a base made only of slashes counts as not named.
  const std::string public_base = trimmed_base(TESSARINE_WHISPER_PUBLIC_BASE);
  WhisperCatalog catalog;
  // Kept beside the entries because the download ties its token to this base, not to the address
  // of the single entry.
  catalog.host_base = host;
  catalog.entries = {
      {"small", "ggml-small.bin", host + "/ggml-small.bin", "Fastest — good for shorter sessions",
       TESSARINE_WHISPER_SMALL_SHA256, 466000000},
      {"large-v3-turbo", "ggml-large-v3-turbo.bin", host + "/ggml-large-v3-turbo.bin",
       "Recommended — near-large accuracy, half the size", TESSARINE_WHISPER_TURBO_SHA256,
       1624555275},
      // Served by the public model repository when the deployment names it, else by the host.
      {"large-v3", "ggml-large-v3.bin",
       (public_base.empty() ? host : public_base) + "/ggml-large-v3.bin",
       "Maximum accuracy — requires ~6 GB RAM", TESSARINE_WHISPER_LARGE_SHA256, 3100000000},
  };
  return catalog;
}

// A catalog registered in the app state replaces the built-in one entirely; the two are never
// merged. The caller gets its own copy.
WhisperCatalog whisper_catalog_of(AppHandle& app) {
  if (auto* registered = app.state().get<WhisperCatalog>()) return *registered;
  return default_whisper_catalog();
}

std::expected<std::vector<WhisperCatalogItem>, std::string> whisper_catalog(AppHandle& app,
                                                                            AppDb& db) {
  auto folder = whisper_models_dir(app);
  if (!folder) return std::unexpected(folder.error());
  const auto active = active_setting(db);
  std::vector<WhisperCatalogItem> items;
  // The loop binds directly to a member of the returned temporary, which keeps the whole catalog
  // alive until the loop ends.
  for (const auto& entry : whisper_catalog_of(app).entries) {
    items.push_back(item_for(entry, *folder, active));
  }
  return items;
}

std::expected<std::vector<InstalledWhisperModel>, std::string> list_installed_whisper_models(
    AppHandle& app) {
  auto folder = whisper_models_dir(app);
  if (!folder) return std::unexpected(folder.error());
  std::error_code ec;
  (void)std::filesystem::status(*folder, ec);
  if (ec || !std::filesystem::exists(*folder, ec)) return std::vector<InstalledWhisperModel>{};
  std::vector<InstalledWhisperModel> models;
  std::filesystem::directory_iterator it(*folder, ec);
  if (ec) return std::unexpected(ec.message());
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    const std::filesystem::path& path = it->path();
    // The comparison is exact and case-sensitive, and looks only at the last extension:
    // "a.bin.part" has the extension ".part" and is skipped.
    if (path.extension().string() != ".bin") continue;
    // The name comes from the file, not from the catalog: "ggml-small.bin" is listed as
    // "ggml-small", while the catalog calls it "small". The path is what links the two.
    const std::string stem = path.stem().string();
    InstalledWhisperModel model;
    model.name = stem.empty() || !is_valid_utf8(stem) ? "unknown" : stem;
    // A separate error code keeps a failed size query out of `ec`, which the loop reads as the
    // state of the iteration. Such a file is still listed, with size 0.
    std::error_code size_ec;
    const auto size = std::filesystem::file_size(path, size_ec);
    model.size_bytes = size_ec ? 0 : size;
    model.path = path_text(path);
    models.push_back(std::move(model));
  }
  // A failed increment turns the iterator into the end iterator, so the loop simply stops. Without
  // this check, a partly read folder would pass for a complete listing.
  if (ec) return std::unexpected(ec.message());
  // Directory order is unspecified. Sorting makes the listing repeatable, and with it the fallback
  // in find_whisper_model, which takes the first element.
  std::stable_sort(models.begin(), models.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  return models;
}

std::expected<std::vector<InstalledWhisperModel>, std::string> list_whisper_models(AppHandle& app,
                                                                                   AppDb& db) {
  const auto active = active_setting(db);
  auto models = list_installed_whisper_models(app);
  if (!models) return std::unexpected(models.error());
  for (auto& model : *models) model.active = active && *active == model.path;
  return models;
}

std::expected<void, std::string> set_active_whisper_model(AppHandle& app, AppDb& db,
                                                          std::string_view path) {
  // Only a model the catalog or the listing shows may become the model every transcription
  // loads: a path elsewhere would hand whisper.cpp any file the window names.
  auto canonical = model_file_inside(
      app, path, "Refusing to use a file outside the transcription models directory.");
  if (!canonical) return std::unexpected(canonical.error());
  std::error_code ec;
  // Taken from the resolved path, so choosing a link to another file in the same folder stores the
  // name of the target.
  const std::string filename = canonical->filename().string();
  const auto catalog = whisper_catalog_of(app);
  const bool in_catalog = std::any_of(catalog.entries.begin(), catalog.entries.end(),
                                      [&](const auto& e) { return e.filename == filename; });
  // Resolving the path also succeeds for a folder, hence the check for a regular file. A catalog
  // filename is accepted whatever its extension, since a registered catalog may use others; any
  // other file needs ".bin".
  if (!std::filesystem::is_regular_file(*canonical, ec) ||
      (!in_catalog && canonical->extension().string() != ".bin")) {
    return std::unexpected(std::string("Not a transcription model file."));
  }
  auto folder = whisper_models_dir(app);
  if (!folder) return std::unexpected(folder.error());
  // Stored in the form the listing and the catalog show, so the model reads as active there.
  return set_config_value(db, kSettingKey, path_text(*folder / filename));
}

std::expected<void, std::string> delete_whisper_model(AppHandle& app, AppDb& db,
                                                      std::string_view path) {
  auto canonical = model_file_inside(
      app, path, "Refusing to delete a file outside the transcription models directory.");
  if (!canonical) return std::unexpected(canonical.error());
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*canonical, ec)) {
    return std::unexpected(std::string("Refusing to delete a non-file path."));
  }
  // The file goes first and the setting after it, so a failed removal leaves the active choice
  // intact. A false result without an error means the file vanished after the check above.
  if (!std::filesystem::remove(*canonical, ec) || ec) {
    return std::unexpected(
        fmt::format("Cannot delete model: {}", ec ? ec.message() : std::string("no such file")));
  }
  if (const auto active = active_setting(db)) {
    // The setting normally holds the unresolved form the listing shows, which matches the caller's
    // text. The second comparison catches a setting that equals the resolved path when the caller
    // spelled it differently.
    const bool same_text = *active == path;
    const bool same_path = std::filesystem::path(*active) == *canonical;
    // The result is dropped because the file is already gone, and a leftover setting does no harm:
    // find_whisper_model resolves the stored path again and passes over one that no longer exists.
    if (same_text || same_path) (void)set_config_value(db, kSettingKey, "");
  }
  return {};
}

std::expected<std::string, std::string> find_whisper_model(AppHandle& app, AppDb& db) {
  // Read directly rather than through active_setting, so that a database error reaches the caller
  // instead of silently selecting the fallback model.
  auto value = get_config_value(db, kSettingKey);
  if (!value) return std::unexpected(value.error());
  // The stored choice counts only while it names a file in the models folder: the setting is
  // text in the database, and a model file is code the speech engine loads.
  if (*value && !(*value)->empty() && model_file_inside(app, **value, "")) return **value;
  auto models = list_installed_whisper_models(app);
  if (!models) return std::unexpected(models.error());
  // The fallback is the first model by name and is not written back to the setting. With
  // "ggml-large-v3" and "ggml-small" installed, it is "ggml-large-v3".
  if (!models->empty()) return models->front().path;
  return std::unexpected(std::string(kNoTranscriptionModel));
}

// Makes a catalog model present, verified and active. A file already in place is checked against
// its pin instead of being fetched again, and both routes end by storing the model as the active
// one.
std::expected<WhisperCatalogItem, std::string> download_whisper_model(AppHandle& app, AppDb& db,
                                                                      std::string_view name,
                                                                      std::stop_token stop) {
  const WhisperCatalog catalog = whisper_catalog_of(app);
  const auto entry = std::find_if(catalog.entries.begin(), catalog.entries.end(),
                                  [&](const auto& e) { return e.name == name; });
  if (entry == catalog.entries.end()) {
    return std::unexpected(fmt::format("Unknown model: {}", name));
  }
  auto folder = whisper_models_dir(app);
  if (!folder) return std::unexpected(folder.error());
  const std::filesystem::path destination = *folder / entry->filename;
  auto failed_check = [](const std::string& why) {
    return std::unexpected(integrity_failure_with_check("Transcription model", why));
  };
  // A pin that cannot match any file would only be found out after the whole transfer.
  if (!valid_pin(entry->sha256)) {
    // Called for its explanation of the unusable pin; nothing is transferred on this path.
    auto checked = verify_sha256(destination, entry->sha256);
    return failed_check(checked ? std::string() : checked.error());
  }

  std::error_code ec;
  if (std::filesystem::exists(destination, ec)) {
    if (auto checked = verify_sha256(destination, entry->sha256); !checked) {
      // Removing the file lets the next call take the download branch; otherwise it would meet the
      // same failing file again.
      std::filesystem::remove(destination, ec);
      return failed_check(checked.error());
    }
  } else {
    VerifiedDownload download;
    DownloadRequest& request = download.request;
    request.url = entry->url;
    request.destination = destination;
    request.event = std::string(kProgressEvent);
    request.stop = stop;
    // The catalog's own token takes precedence over the stored one. A failed read of the setting
    // just means a request without a token.
    std::string token = catalog.token;
    if (token.empty()) {
      if (auto stored = get_config_value(db, kDownloadTokenKey); stored && *stored)
        token = **stored;
    }
    // Only the maker's host sees the token; the public repository gets none.
    if (!token.empty()) request.token = DownloadToken{catalog.host_base, token};
    // The filename is captured by value, so the callback does not depend on the local catalog.
    request.payload = [filename = entry->filename](std::uint64_t downloaded, std::uint64_t total) {
      Json j = Json::object();
      j["filename"] = filename;
      j["downloaded"] = downloaded;
      j["total"] = total;
      return j;
    };
    // Called once the event name and payload are filled in, because it builds the progress
    // callback from the request.
    download.progress = progress_events(app, request);
    download.pin = entry->sha256;
    // The bytes lie under the `.part` name until verified, so neither the listing (".bin" only)
    // nor the model lookup ever sees them; a failed transfer keeps them for the next call.
    download.retry = false;
    auto sent = download_verified(download);
    // Tested before the failure steps, so a stopped call reports the stop whatever step it broke
    // off in. If the download completed before the stop took effect, the model is kept and
    // activated.
    if (!sent && stop.stop_requested()) return std::unexpected(std::string(kDownloadStopped));
    if (!sent && sent.error().step == VerifiedDownloadError::Step::Verify) {
      return failed_check(sent.error().detail);
    }
    if (!sent && sent.error().step == VerifiedDownloadError::Step::Place) {
      return std::unexpected(fmt::format("Write error: {}", sent.error().detail));
    }
    if (!sent) return std::unexpected(transfer_failure_text(sent.error().transfer));
  }

  const std::string installed = path_text(destination);
  // If this fails, the verified file stays in place, and a later call only has to check it and
  // store the setting.
  if (auto stored = set_config_value(db, kSettingKey, installed); !stored) {
    return std::unexpected(stored.error());
  }
  WhisperCatalogItem item{
      entry->name, entry->filename, entry->size_bytes, entry->description, true, installed, false};
  // The measured size replaces the catalog's figure, which remains only when the file cannot be
  // measured.
  const auto size = std::filesystem::file_size(destination, ec);
  if (!ec) item.size_bytes = size;
  // Read back from the database, so the flag reflects what is actually stored; a failed read gives
  // false.
  const auto active = active_setting(db);
  item.active = active && *active == installed;
  return item;
}

}  // namespace tess
