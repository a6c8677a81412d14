// The choice of the notes tier from memory, the GPU, the user's forced tier, the tier stored
// earlier and the model files on disk.
#include "db/db.hpp"
#include "llama_sidecar/internal.hpp"

namespace tess {
namespace {

constexpr std::string_view kOverrideKey = "notes_model_override";
constexpr std::string_view kResolvedKey = "notes_tier_resolved";

// A failed read and a missing key both come back as nullopt, so callers treat a database error
// like a setting that was never stored.
std::optional<std::string> read_setting(AppDb& db, std::string_view key) {
  auto value = get_config_value(db, key);
  if (!value || !*value) return std::nullopt;
  return **value;
}

}  // namespace

// These words are also the stored form: resolve_notes_tier writes them and parse_notes_model reads
// them back, so the two must change together or earlier stored choices stop being recognized.
std::string_view notes_model_word(NotesModel m) {
  return m == NotesModel::Lite ? "lite" : "pro";
}
std::string_view notes_model_display(NotesModel m) {
  return m == NotesModel::Lite ? "Lite" : "Pro";
}

// Auto falls to the default branch. The words for Lite and Pro are the same ones
// read_notes_model_override accepts.
std::string_view override_word(NotesModelOverride o) {
  switch (o) {
    case NotesModelOverride::Lite:
      return "lite";
    case NotesModelOverride::Pro:
      return "pro";
    default:
      return "auto";
  }
}
std::string_view override_display(NotesModelOverride o) {
  switch (o) {
    case NotesModelOverride::Lite:
      return "Lite";
    case NotesModelOverride::Pro:
      return "Pro";
    default:
      return "Auto";
  }
}

std::string_view tier_source_text(NotesTierSource s) {
  switch (s) {
    case NotesTierSource::Floor:
      return "Floor";
    case NotesTierSource::Override:
      return "Override";
    case NotesTierSource::Persisted:
      return "Persisted";
    case NotesTierSource::KeptInstalled:
      return "KeptInstalled";
    case NotesTierSource::Policy:
      return "Policy";
    case NotesTierSource::Provisional:
      return "Provisional";
  }
  // Reached only by a value outside the listed enumerators; the switch has no default, so a
  // compiler can warn when a new enumerator is left out.
  return "Floor";
}

// The match is exact and case-sensitive: "pro" gives Pro, while "Pro" or an empty word gives
// nullopt.
std::optional<NotesModel> parse_notes_model(std::string_view word) {
  if (word == "lite") return NotesModel::Lite;
  if (word == "pro") return NotesModel::Pro;
  return std::nullopt;
}

// The total is divided by 2^30 and shown with one decimal: 3758096384 bytes reads as "3.5 GB".
std::string memory_minimum_message(std::uint64_t total_bytes) {
  return fmt::format(
      "Not enough memory to run the Note Generation AI Model. The minimum is {} GB of RAM; this "
      "device has {:.1f} GB total.",
      5, static_cast<double>(total_bytes) / static_cast<double>(1ull << 30));
}

// Works from its inputs alone, with no disk or database access. The first rule that applies wins:
// memory floor, forced tier, stored tier, installed model files, then hardware policy. The third
// value of each result is the tier to store; nullopt there leaves the database untouched.
NotesTierDecision decide_notes_tier(const NotesTierInputs& in) {
  // The shift drops the fraction, so 15.9 GB is reported as 15. This number goes only into the
  // texts; the comparisons below use exact bytes.
  const std::uint64_t ram_gb = in.total_ram_bytes >> 30;
  // Tested before the override, so even a forced tier cannot get past the floor.
  if (in.total_ram_bytes < kMemoryFloorBytes) {
    return {fmt::format("none (ram_gb={} is below the {} GB floor)", ram_gb, 5), std::nullopt,
            std::nullopt, NotesTierSource::Floor};
  }
  // A forced tier is not handed back for storing, so it leaves the stored Auto choice as it was
  // for when the override is lifted.
  if (in.override_tier != NotesModelOverride::Auto) {
    const NotesModel tier =
        in.override_tier == NotesModelOverride::Lite ? NotesModel::Lite : NotesModel::Pro;
    return {fmt::format("{} (explicit override, ram_gb={})", notes_model_display(tier), ram_gb),
            tier, std::nullopt, NotesTierSource::Override};
  }
  // Memory must exceed its limit, while video memory may equal its own. An unknown vram_mib fails
  // the test before it is dereferenced, and the policy becomes Lite.
  const bool pro_policy = in.total_ram_bytes > kProMemoryBytes && in.gpu_class == GpuClass::Dgpu &&
                          in.vram_mib && *in.vram_mib >= kProMinVramMib;
  const NotesModel policy = pro_policy ? NotesModel::Pro : NotesModel::Lite;
  const std::string_view class_name = gpu_class_text(in.gpu_class);
  const std::string class_detail =
      in.vram_mib ? fmt::format("{} {} MiB", class_name, *in.vram_mib) : std::string(class_name);

  // The stored choice wins over the policy and the files on disk, even if the hardware has changed
  // since. It is already stored, so nothing is handed back to persist.
  if (in.persisted) {
    return {fmt::format("{} (Windows, persisted Auto choice; gpu_class={}, ram_gb={})",
                        notes_model_display(*in.persisted), class_name, ram_gb),
            in.persisted, std::nullopt, NotesTierSource::Persisted};
  }
  // With both models on disk, Pro needs more than kProMemoryBytes of memory; a lone model is kept
  // whatever the policy says. The GPU plays no part in this choice, only in the policy named in
  // the text.
  if (in.pro_model_exists || in.lite_model_exists) {
    NotesModel installed = NotesModel::Lite;
    if (in.pro_model_exists) {
      installed = (in.total_ram_bytes > kProMemoryBytes || !in.lite_model_exists)
                      ? NotesModel::Pro
                      : NotesModel::Lite;
    }
    std::string source =
        installed == policy
            ? fmt::format("{} (Windows, keeping installed tier; {}, ram_gb={})",
                          notes_model_display(installed), class_detail, ram_gb)
            : fmt::format(
                  "keeping installed {} on a non-dGPU Windows machine (policy would pick {}); user "
                  "can switch in Settings → Notes (gpu_class={}, ram_gb={})",
                  notes_model_display(installed), notes_model_display(policy), class_name, ram_gb);
    return {std::move(source), installed, installed, NotesTierSource::KeptInstalled};
  }
  std::string source =
      pro_policy ? fmt::format("Pro ({}, ram_gb={})", class_detail, ram_gb)
                 : fmt::format(
                       "Lite (Windows, gpu_class={}, ram_gb={}) — Pro requires a discrete GPU with "
                       "≥{} GB VRAM and more than {} GB RAM",
                       class_name, ram_gb, 5, 8);
  // Only with the server on disk is the policy's choice stored. Otherwise a Lite picked before the
  // GPU was enumerated would become the persisted tier and hide a Pro-capable card from later
  // calls.
  if (in.server_exists) return {std::move(source), policy, policy, NotesTierSource::Policy};
  source += " [provisional: llama-server not on disk yet, GPU not enumerated]";
  return {std::move(source), policy, std::nullopt, NotesTierSource::Provisional};
}

// A missing setting, a failed read and an unknown word all mean Auto, since an empty optional
// equals neither word.
NotesModelOverride read_notes_model_override(AppDb& db) {
  auto value = read_setting(db, kOverrideKey);
  if (value == "lite") return NotesModelOverride::Lite;
  if (value == "pro") return NotesModelOverride::Pro;
  return NotesModelOverride::Auto;
}

NotesTierInputs probe_notes_tier_inputs(AppHandle& app, AppDb& db) {
  NotesTierInputs in;
  auto state = llama_state(app);
  // A missing state or a total of zero falls back to total_memory_bytes(); a zero let through
  // would land below the floor.
  in.total_ram_bytes = state && (*state)->tuning().total_memory ? (*state)->tuning().total_memory()
                                                                : total_memory_bytes();
  auto device = cached_vulkan_devices(app);
  if (device) in.vram_mib = device->total_mib;
  in.gpu_class = gpu_class_of(device);
  in.server_exists = llama_server_exists(app);
  in.override_tier = read_notes_model_override(db);
  // An unrecognized stored word leaves persisted empty, so the tier is decided afresh and may
  // overwrite it.
  if (auto stored = read_setting(db, kResolvedKey)) in.persisted = parse_notes_model(*stored);
  // With the error code, a path that cannot be examined counts as absent instead of throwing.
  std::error_code ec;
  in.pro_model_exists = std::filesystem::exists(notes_model_path(app, NotesModel::Pro), ec);
  in.lite_model_exists = std::filesystem::exists(notes_model_path(app, NotesModel::Lite), ec);
  return in;
}

// Once a tier has been stored, later Auto calls take the persisted branch, which has nothing to
// store and logs at debug level.
NotesTierDecision resolve_notes_tier(AppHandle& app, AppDb& db) {
  auto decision = decide_notes_tier(probe_notes_tier_inputs(app, db));
  if (!decision.persist) {
    log::debug(kLlamaTarget, "Notes tier: {}", decision.source);
    return decision;
  }
  // A failed write costs only the persistence: the decision is still returned, and a later call
  // can decide and try to store again.
  if (auto stored = set_config_value(db, kResolvedKey, notes_model_word(*decision.persist));
      !stored) {
    log::warn(kLlamaTarget, "Notes tier: {} [persist failed: {}]", decision.source, stored.error());
  } else {
    log::warn(kLlamaTarget, "Notes tier: {}", decision.source);
  }
  return decision;
}

}  // namespace tess
