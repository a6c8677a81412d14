// The server's commands and the pre-warm at recording start.
#include <array>

#include "db/db.hpp"
#include "llama_sidecar/internal.hpp"
#include "util/tuning.hpp"

namespace tess {
namespace {

// Lets callers install, inspect and start the language-model server, and starts it early when a
// recording begins. The status handlers gather what is on disk, what verifies and which tier would
// be chosen, and report it as JSON. The handlers that install or start something look up the
// database first and pass on the call's stop token, so a long download can be ended. A failure
// comes back as text, and success without a result as null. prewarm_notes_model stands outside the
// command table and runs ensure_llama in a job of its own.
constexpr std::array<NotesModel, 2> kTiersProFirst = {NotesModel::Pro, NotesModel::Lite};

// A path may hold bytes that are not UTF-8, which JSON text cannot carry. Such a path becomes an
// empty string, so the status reply can show a file as downloaded and still give no path for it.
std::string path_text(const std::filesystem::path& p) {
  const std::string s = p.string();
  return is_valid_utf8(s) ? s : std::string();
}

// A path that cannot be examined, for example below a folder without search permission, counts as
// absent instead of throwing.
bool present(const std::filesystem::path& p) {
  std::error_code ec;
  (void)std::filesystem::status(p, ec);
  return !ec && std::filesystem::exists(p, ec);
}

CommandResult cmd_ensure_llama(CallContext& c) {
  TESS_TRY(db, c.state<AppDb>("db"));
  // The process state is looked up only so that a missing one fails the call before any work
  // begins; its value is not used here.
  TESS_TRY(state, c.state<LlamaProcess>("llama"));
  (void)state;
  TESS_CHECK(ensure_llama(c.app(), *db, c.stop()));
  return Json(nullptr);
}

// The preference is a marker file, and deleting it is the whole reset. Without a marker the call
// still succeeds, so it can be repeated. A server that is already running is not touched.
CommandResult cmd_reset_gpu_preference(CallContext& c) {
  const auto marker = cpu_fallback_marker_path(c.app());
  std::error_code ec;
  if (std::filesystem::exists(marker, ec)) {
    std::filesystem::remove(marker, ec);
    // If the marker vanishes between the two calls, remove reports no error, so only a real
    // failure to delete it ends up here.
    if (ec) return std::unexpected(fmt::format("Failed to reset GPU preference: {}", ec.message()));
    log::info(kLlamaTarget, "GPU preference reset — Vulkan will be retried on next launch");
  }
  return Json(nullptr);
}

// Reports presence only. A file that no longer matches its pin still counts as downloaded here;
// cmd_needs_model_update is the one that checks verification.
CommandResult cmd_llama_model_status(CallContext& c) {
  AppHandle& app = c.app();
  const auto pro = notes_model_path(app, NotesModel::Pro);
  const auto lite = notes_model_path(app, NotesModel::Lite);
  Json out = Json::object();
  // One tier is enough: with only Lite on disk this is true while pro_downloaded is false.
  out["model_downloaded"] = present(pro) || present(lite);
  out["server_downloaded"] = present(server_path(app));
  out["pro_downloaded"] = present(pro);
  out["lite_downloaded"] = present(lite);
  out["pro_path"] = path_text(pro);
  out["lite_path"] = path_text(lite);
  return out;
}

// Only a file that exists can be outdated. On a machine with nothing installed the answer is
// false, because that calls for a first download and not an update.
CommandResult cmd_needs_model_update(CallContext& c) {
  AppHandle& app = c.app();
  bool outdated = false;
  for (NotesModel tier : kTiersProFirst) {
    if (present(notes_model_path(app, tier)) && !notes_model_verified(app, tier)) outdated = true;
  }
  if (present(server_path(app)) && !llama_server_verified(app)) outdated = true;
  return Json(outdated);
}

CommandResult cmd_get_notes_model_status(CallContext& c) {
  TESS_TRY(db, c.state<AppDb>("db"));
  AppHandle& app = c.app();
  // The GPU is found by running the server binary, so it is fetched before the tier inputs are
  // probed. A failed fetch is only logged, and the status is then built from what can be learned
  // without it.
  if (!present(server_path(app))) {
    if (auto installed = ensure_llama_server(app, *db, c.stop()); !installed) {
      log::warn(kLlamaTarget, "Notes tier: early llama-server fetch for GPU enumeration failed: {}",
                installed.error());
    }
  }
  const auto inputs = probe_notes_tier_inputs(app, *db);
  const auto decision = resolve_notes_tier(app, *db);
  auto dismissed = get_config_value(*db, "notes_tier_hint_dismissed");
  // The outer level is a successful read and the inner one a stored value. Whatever text is stored
  // counts as dismissed, and a failed read counts as not dismissed.
  const bool hint_dismissed = dismissed && dismissed->has_value();
  const bool well_equipped =
      inputs.gpu_class == GpuClass::Dgpu && inputs.vram_mib && *inputs.vram_mib >= kProMinVramMib;
  // The hint appears when Pro is the active choice and installed but the machine lacks a discrete
  // GPU with enough memory. An empty decision.tier compares unequal to Pro, so no hint is given
  // when no tier fits.
  const bool hint = decision.tier == NotesModel::Pro && inputs.pro_model_exists &&
                    !hint_dismissed && inputs.server_exists && !well_equipped;
  Json out = Json::object();
  out["active"] = decision.tier ? Json(notes_model_word(*decision.tier)) : Json(nullptr);
  out["override"] = override_word(inputs.override_tier);
  // The shift divides by 2^30 and drops the remainder: 16,500,000,000 bytes is about 15.4 and is
  // reported as 15.
  out["total_ram_gb"] = inputs.total_ram_bytes >> 30;
  out["pro_downloaded"] = inputs.pro_model_exists;
  out["lite_downloaded"] = inputs.lite_model_exists;
  out["ram_floor_gb"] = 5;
  out["pro_recommended_gb"] = 8;
  out["gpu_class"] = gpu_class_text(inputs.gpu_class);
  out["faster_tier_hint"] = hint;
  return out;
}

CommandResult cmd_download_llama_model(CallContext& c) {
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_TRY(tier_word, c.optional<std::string>("tier"));
  AppHandle& app = c.app();
  std::optional<NotesModel> tier;
  // An unknown word is refused here, before anything is downloaded. An omitted one leaves the
  // choice to resolve_notes_tier below.
  if (tier_word) {
    tier = parse_notes_model(*tier_word);
    if (!tier) {
      return std::unexpected(
          fmt::format("invalid args `tier` for command `cmd_download_llama_model`: unknown variant "
                      "`{}`, expected `lite` or "
                      "`pro`",
                      *tier_word));
    }
  }
  // The server comes before the model because choosing a tier can depend on the GPU that the
  // installed binary lists.
  TESS_CHECK(ensure_llama_server(app, *db, c.stop()));
  if (!tier) {
    tier = resolve_notes_tier(app, *db).tier;
    if (!tier) {
      // The message should quote the memory figure in force, so a total_memory function set in the
      // tuning takes precedence over the machine's own figure.
      auto state = llama_state(app);
      const auto memory = state && (*state)->tuning().total_memory
                              ? (*state)->tuning().total_memory()
                              : total_memory_bytes();
      return std::unexpected(memory_minimum_message(memory));
    }
  }
  TESS_CHECK(ensure_notes_model(app, *db, *tier, c.stop()));
  return Json(nullptr);
}

}  // namespace

void prewarm_notes_model(AppHandle& app, std::function<void(std::stop_token)> once_ready) {
  if (!process_tuning().prewarm_notes) {
    log::info(kLlamaTarget, "Notes model pre-warm disabled by TESSARINE_PREWARM_NOTES=0");
    return;
  }
  auto state = llama_state(app);
  const std::uint64_t memory = state && (*state)->tuning().total_memory
                                   ? (*state)->tuning().total_memory()
                                   : total_memory_bytes();
  // The limit is 10 GiB, or 10,737,418,240 bytes, so a machine with 8 GiB skips the pre-warm and
  // one with 16 GiB goes on. The ull suffix is needed because the shifted value does not fit in an
  // int.
  if (memory < (10ull << 30)) {
    log::info(kLlamaTarget, "Notes model pre-warm skipped (RAM below threshold)");
    return;
  }
  // The job outlives this call, so it holds a shared reference to the database. The app is
  // captured by reference and must outlive the job.
  auto db = app.state().shared<AppDb>();
  if (!db) return;
  (void)app.jobs().launch("notes-prewarm", [&app, db, once_ready = std::move(once_ready)](
                                                std::stop_token stop) {
    // The recording's own transcription, busy as it starts, ends at its Stop, before the note
    // this server is started for: the server, which keeps its threads for life, leaves it out.
    if (auto ready = ensure_llama(app, *db, stop, BusyCount::OthersOnly)) {
      log::warn(kLlamaTarget, "Notes model pre-warmed at record start (first note will be warm)");
      // The callback runs only after a successful start and not once a stop was requested, so
      // follow-up work does not begin during shutdown.
      if (once_ready && !stop.stop_requested()) once_ready(stop);
    } else {
      log::info(kLlamaTarget, "Notes model pre-warm failed (first note falls back to cold): {}",
                ready.error());
    }
  });
}

// Commands that may download or start something are Async on the Background lane, and those that
// only look at or delete small files are Sync on the Shared lane. The argument list must agree
// with the handler: `tier` is Omittable here because cmd_download_llama_model reads it as
// optional.
std::vector<CommandSpec> llama_commands() {
  return {
      {"cmd_ensure_llama", Mode::Async, cmd_ensure_llama, Lane::Background, {}, "null"},
      {"cmd_reset_gpu_preference", Mode::Sync, cmd_reset_gpu_preference, Lane::Shared, {}, "null"},
      {"cmd_llama_model_status", Mode::Sync, cmd_llama_model_status, Lane::Shared,
          {}, "LlamaModelStatus"},
      {"cmd_needs_model_update", Mode::Sync, cmd_needs_model_update, Lane::Shared, {}, "boolean"},
      {"cmd_get_notes_model_status", Mode::Async, cmd_get_notes_model_status, Lane::Background,
          {}, "NotesModelStatus"},
      {"cmd_download_llama_model", Mode::Async, cmd_download_llama_model, Lane::Background,
          {{"tier", "NotesModel", Presence::Omittable}}, "null"},
  };
}

}  // namespace tess
