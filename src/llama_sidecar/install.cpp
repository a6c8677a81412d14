// The installation of the server builds and the notes models: download to a temporary name,
// verify against the pin, move into place, and a side file holding the pin as the proof.
#include <sys/stat.h>

#include "db/db.hpp"
#include "llama_sidecar/internal.hpp"
#include "util/util.hpp"

namespace tess {
namespace {

// Installs the main server build, the CPU fallback build and the notes models from pinned
// artifacts. Each of the three installing functions takes the shared install lock, returns early
// if the installed file verifies, clears old files, downloads through fetch_verified, and puts the
// result under its real name. The side file is written last, because later calls take it as proof:
// written earlier, it would vouch for an installation that broke off halfway. Server downloads are
// unpacked in a staging folder first, while a model is a single file and goes straight to its
// destination.
constexpr std::string_view kEvent = "llama-setup-progress";

struct Source {
  std::string base;
  std::optional<DownloadToken> token;
};

// A configured value counts only if it was read and is not empty; otherwise the default base, or
// no token, is used. Trailing slashes are stripped because the URL is a plain join: "files//" and
// "/a.zip" give "files/a.zip", so the artifact's path must bring its own slash.
Source download_source(AppDb& db) {
  Source source{default_download_base(), std::nullopt};
  if (auto base = get_config_value(db, kDownloadBaseKey); base && *base && !(*base)->empty()) {
    source.base = **base;
  }
  while (source.base.ends_with('/')) source.base.pop_back();
  // The token is tied to a base, so it is built only after the base has its final form. Built
  // earlier, it could carry a base that differs from the one in the URL.
  if (auto token = get_config_value(db, kDownloadTokenKey); token && *token && !(*token)->empty()) {
    source.token = DownloadToken{source.base, **token};
  }
  return source;
}

// Downloads and verifies into `destination`: a file that is not the pinned one is deleted, never
// resumed. `component` names it in the failure's sentence; `before_check` runs once the transfer
// is complete, just before the check. A `.part` left by an earlier call is resumed unless
// `partial` says otherwise.
std::expected<void, std::string> fetch_verified(AppHandle& app, AppDb& db,
                                                const LlamaArtifact& artifact,
                                                const std::filesystem::path& destination,
                                                std::string_view stage, std::stop_token stop,
                                                std::string_view component,
                                                PartialFile partial = PartialFile::Resume,
                                                std::function<void()> before_check = {}) {
  auto state = llama_state(app);
  if (!state) return std::unexpected(state.error());
  const Source source = download_source(db);
  VerifiedDownload download;
  download.request.url = source.base + artifact.path;
  download.request.destination = destination;
  download.request.event = std::string(kEvent);
  download.request.stage = std::string(stage);
  download.request.token = source.token;
  download.request.stop = stop;
  download.partial = partial;
  // The progress callback is made from the request, so the event and stage names must be filled in
  // before this line.
  download.progress = progress_events(app, download.request);
  download.verify = [&](const std::filesystem::path& file) {
    if (before_check) before_check();
    return verify_sha256(file, artifact.pin);
  };
  auto got = download_verified(download, (*state)->tuning().download);
  if (got) return {};
  // A stopped transfer also arrives as an error, so the stop is tested first. Otherwise a
  // cancelled call would be reported as a download failure.
  if (stop.stop_requested()) return std::unexpected(std::string(kCallStopped));
  switch (got.error().step) {
    case VerifiedDownloadError::Step::Transfer:
      return std::unexpected(download_failure_text(got.error().transfer, download.request.url));
    case VerifiedDownloadError::Step::Verify:
      return std::unexpected(integrity_failure(component, got.error().detail));
    // A failure to move the file into place has no wording of its own, and its detail is returned
    // as it is below.
    case VerifiedDownloadError::Step::Place:
      break;
  }
  return std::unexpected(got.error().detail);
}

// The install lock, taken unless the caller is stopped first.
std::expected<std::unique_lock<std::timed_mutex>, std::string> take_install_lock(
    LlamaProcess& state, std::stop_token stop) {
  // The lock is created unlocked so that the wait can be given up on a stop request. A plain lock
  // would hold a cancelled call until another caller's download ended. The returned lock moves to
  // the caller and is held until that caller returns.
  std::unique_lock<std::timed_mutex> lock(state.install_lock(), std::defer_lock);
  if (!lock_unless_stopped(lock, stop)) return std::unexpected(std::string(kCallStopped));
  return lock;
}

// A missing file is no error, and one that cannot be deleted stays without notice. This suits only
// places where the following steps can cope with a leftover.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// The content is the bare pin with no newline, since it is later compared with the pin.
std::expected<void, std::string> write_side_file(const std::filesystem::path& path,
                                                 std::string_view pin) {
  auto written = write_file_bytes(path, pin);
  if (!written) return std::unexpected(written.error().message());
  return {};
}

// A verified download of a server build into `staging`: an archive is extracted flat, a bare
// executable (as a local download source serves it) becomes `llama-server`.
std::expected<void, std::string> unpack_server(const std::filesystem::path& download,
                                               const std::filesystem::path& staging) {
  auto head = read_file_bytes(download);
  // The kind is judged by the first bytes and not by the file name, which ends in .zip either way.
  // The literal is split because E is a hex digit: written as one piece, the escape would swallow
  // it. A failed read falls through to the extraction below.
  if (head && head->starts_with("\x7f"
                                "ELF")) {
    std::error_code ec;
    const auto target = staging / std::string(kServerName);
    // Without overwrite_existing a leftover target would make the copy fail. The copy takes over
    // the permissions of the download, so the executable bits are set separately afterwards.
    std::filesystem::copy_file(download, target, std::filesystem::copy_options::overwrite_existing,
                               ec);
    if (ec) return std::unexpected(ec.message());
    ::chmod(target.c_str(), 0755);
    return {};
  }
  return extract_archive_flat(download, staging);
}

}  // namespace

// Moves the contents of the first folder whose name starts with "llama-b" up into `folder`, for
// archives that wrap their files in one. If there is no such folder, nothing needs doing and the
// call succeeds.
std::expected<void, std::string> flatten_llama_build_dir(const std::filesystem::path& folder) {
  std::error_code ec;
  std::optional<std::filesystem::path> build;
  // The walk uses increment with an error code because ++ would throw. On an error the loop ends,
  // and ec, tested after it, tells that apart from a normal end.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    // The type check has its own error code, so one unreadable entry does not end the walk.
    std::error_code type_ec;
    if (it->path().filename().string().starts_with("llama-b") && it->is_directory(type_ec)) {
      build = it->path();
      break;
    }
  }
  if (ec) return std::unexpected(ec.message());
  if (!build) return {};
  for (std::filesystem::directory_iterator it(*build, ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto target = folder / it->path().filename();
    std::error_code exists_ec;
    // symlink_status looks at the link itself, so a link whose target has not been moved yet
    // counts as existing. A name already present in `folder` wins, and the copy in the build
    // folder is deleted with it.
    if (std::filesystem::exists(std::filesystem::symlink_status(target, exists_ec))) continue;
    std::error_code move_ec;
    std::filesystem::rename(it->path(), target, move_ec);
    if (move_ec) return std::unexpected(move_ec.message());
  }
  // An aborted walk must return before remove_all, which would otherwise delete files that were
  // not moved yet.
  if (ec) return std::unexpected(ec.message());
  std::filesystem::remove_all(*build, ec);
  return {};
}

std::expected<void, std::string> ensure_llama_server(AppHandle& app, AppDb& db,
                                                     std::stop_token stop) {
  auto state = llama_state(app);
  if (!state) return std::unexpected(state.error());
  auto lock = take_install_lock(**state, stop);
  if (!lock) return std::unexpected(lock.error());
  const auto dir = llama_dir(app);
  // Tested with the lock held: a caller that waited for another installation finds it finished
  // here and downloads nothing.
  if (llama_server_exists(app) && llama_server_verified(app)) return {};

  std::error_code ec;
  // The old side file goes with the other files, so an installation that breaks off later cannot
  // pass as verified. The side file of the CPU build lies in the same folder and goes too.
  if (std::filesystem::is_directory(dir, ec)) {
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const auto name = it->path().filename().string();
      std::error_code type_ec;
      // The log and the record of a running server outlive every reinstallation.
      if (name == kLogName || name == kPidFileName || !it->is_regular_file(type_ec)) continue;
      remove_quietly(it->path());
    }
  }
  // A failed walk does not stop the installation; what it left behind is dealt with by the later
  // steps.
  ec.clear();
  if (auto made = create_data_folder(dir); !made) {
    return std::unexpected(made.error());
  }

  const auto archive = dir / "llama-server.zip";
  if (auto got = fetch_verified(app, db, (*state)->catalog().server, archive, "download-server",
                                stop, "Notes engine");
      !got) {
    return got;
  }
  // Extracted beside, then moved in: a half-extracted build never stands under the real names.
  const auto staging = dir / "server-extract-tmp";
  // A run that was killed may have left its staging folder, and old files in it would be moved in
  // with the new build.
  std::filesystem::remove_all(staging, ec);
  if (auto made = create_data_folder(staging); !made) {
    return std::unexpected(made.error());
  }
  if (auto out = unpack_server(archive, staging); !out) {
    std::filesystem::remove_all(staging, ec);
    return std::unexpected(out.error());
  }
  for (std::filesystem::directory_iterator it(staging, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code move_ec;
    // Staging lies inside the destination folder, so the rename stays on one file system and needs
    // no copying. It replaces an existing file of the same name.
    std::filesystem::rename(it->path(), dir / it->path().filename(), move_ec);
    // Files moved before the failure stay, but no side file has been written for them, so the next
    // call starts over.
    if (move_ec) {
      std::filesystem::remove_all(staging, ec);
      return std::unexpected(move_ec.message());
    }
  }
  std::filesystem::remove_all(staging, ec);
  remove_quietly(archive);
  // This follows the move because a wrapping folder is moved as a single entry and only then
  // stands in `dir`, where it can be flattened.
  if (auto flat = flatten_llama_build_dir(dir); !flat) return std::unexpected(flat.error());
  (void)write_side_file(dir / "llama-server.sha256", (*state)->catalog().server.pin);
  return {};
}

// Installs the model file of one tier and leaves the other tier's file alone. When the transfer is
// complete it emits a "verify-model" event, because hashing a large file takes time in which no
// download progress arrives.
std::expected<void, std::string> ensure_notes_model(AppHandle& app, AppDb& db, NotesModel tier,
                                                    std::stop_token stop) {
  auto state = llama_state(app);
  if (!state) return std::unexpected(state.error());
  // Two calls for one file must not write it from two transfers.
  auto lock = take_install_lock(**state, stop);
  if (!lock) return std::unexpected(lock.error());
  const auto model = notes_model_path(app, tier);
  std::error_code ec;
  const bool present = std::filesystem::exists(model, ec);
  if (present && notes_model_verified(app, tier)) return {};
  // A model that is present but fails verification is deleted before the download, so both copies
  // need not fit on the disk at once.
  if (present) remove_quietly(model);
  // The old proof goes before the new file arrives, so it never stands beside a model it was not
  // written for.
  remove_quietly(model_side_file(model));
  // Models under these other names are deleted only when a download is due; a verified model
  // returns above and leaves them in place.
  for (const char* legacy : {"tessarine-notes.gguf", "llama-3.1-8b-q4.gguf"}) {
    remove_quietly(models_dir(app) / legacy);
  }
  if (auto made = create_data_folder(models_dir(app)); !made) {
    return std::unexpected(made.error());
  }

  const auto& artifact =
      tier == NotesModel::Lite ? (*state)->catalog().lite : (*state)->catalog().pro;
  // A model download starts from byte 0 (an old `.part` is dropped); the retry inside resumes.
  if (auto got = fetch_verified(
          app, db, artifact, model, "download-model", stop, "Notes model", PartialFile::Restart,
          [&] { (void)app.emit(kEvent, SetupProgress{"verify-model", 0, 0}.to_json()); });
      !got) {
    return got;
  }
  (void)write_side_file(model_side_file(model), artifact.pin);
  return {};
}

// Takes just the server executable out of the archive and stores it under the CPU build's own
// name, so both builds can stand in one folder. Everything else in the archive is dropped with the
// staging folder.
std::expected<void, std::string> install_cpu_fallback(AppHandle& app, AppDb& db,
                                                      std::stop_token stop) {
  auto state = llama_state(app);
  if (!state) return std::unexpected(state.error());
  auto lock = take_install_lock(**state, stop);
  if (!lock) return std::unexpected(lock.error());
  const auto dir = llama_dir(app);
  const auto target = cpu_server_path(app);
  std::error_code ec;
  if (std::filesystem::exists(target, ec) && cpu_server_verified(app)) return {};
  // The binary and its proof are removed together, so neither can be paired with a newer or older
  // counterpart.
  remove_quietly(target);
  remove_quietly(dir / "llama-server-cpu.sha256");
  if (auto made = create_data_folder(dir); !made) {
    return std::unexpected(made.error());
  }

  // The name differs from the main build's archive, so a partial download of one build is not
  // resumed as the other.
  const auto archive = dir / "llama-server-cpu.zip";
  const auto& artifact = (*state)->catalog().cpu_server;
  if (auto got =
          fetch_verified(app, db, artifact, archive, "download-cpu-fallback", stop, "Notes engine");
      !got)
    return got;
  const auto staging = dir / "cpu-extract-tmp";
  if (auto made = create_data_folder(staging); !made) {
    return std::unexpected(made.error());
  }
  // The helper uses its own error code, so cleaning up cannot overwrite the result held in ec.
  auto cleanup = [&] {
    std::error_code rm_ec;
    std::filesystem::remove_all(staging, rm_ec);
  };
  if (auto out = unpack_server(archive, staging); !out) {
    cleanup();
    return std::unexpected(out.error());
  }
  remove_quietly(archive);
  const auto extracted = staging / std::string(kServerName);
  // A successful extraction does not prove that the expected name was in the archive. Testing here
  // gives a clear message instead of a failed rename.
  if (!std::filesystem::exists(extracted, ec)) {
    cleanup();
    return std::unexpected(std::string(
        "CPU fallback zip did not contain llama-server — archive may have changed layout"));
  }
  std::filesystem::rename(extracted, target, ec);
  if (ec) {
    return std::unexpected(fmt::format("Failed to install CPU fallback binary: {}", ec.message()));
  }
  ::chmod(target.c_str(), 0755);
  cleanup();
  (void)write_side_file(dir / "llama-server-cpu.sha256", artifact.pin);
  return {};
}

}  // namespace tess
