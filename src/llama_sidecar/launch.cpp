// The server's command line and environment for a tier, a build and the machine.
#include <algorithm>

#include "llama_sidecar/internal.hpp"

namespace tess {
namespace {

constexpr std::string_view kKnownLadderFlags[] = {"flash_attn", "coopmat",   "bf16",
                                                  "int_dot",    "graph_opt", "async"};

struct DefensiveSwitch {
  std::string_view token;
  std::string_view variable;
};
constexpr DefensiveSwitch kDefensiveSwitches[] = {
    {"coopmat", "GGML_VK_DISABLE_COOPMAT"},
    {"coopmat", "GGML_VK_DISABLE_COOPMAT2"},
    {"bf16", "GGML_VK_DISABLE_BFLOAT16"},
    {"int_dot", "GGML_VK_DISABLE_INTEGER_DOT_PRODUCT"},
    {"graph_opt", "GGML_VK_DISABLE_GRAPH_OPTIMIZE"},
    {"async", "GGML_VK_DISABLE_ASYNC"},
};

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += fmt::format("{}\"{}\"", i == 0 ? "" : ", ", items[i]);
  }
  return out + "]";
}

std::uint32_t gpu_layers_for(NotesModel tier, std::uint64_t total_mib) {
  const std::uint64_t free = total_mib > 1024 ? total_mib - 1024 : 0;
  const std::uint64_t full = tier == NotesModel::Lite ? 3072 : 4710;
  const std::uint64_t layers = tier == NotesModel::Lite ? 22 : 30;
  if (free > full - 1) return 99;
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, free * layers / full));
}

}  // namespace

std::vector<std::string> build_llama_server_args(const LlamaServerArgs& a) {
  std::vector<std::string> out = {
      "--model",
      a.model_path,
      "--host",
      "127.0.0.1",
      "--port",
      std::to_string(a.port),
      "--ctx-size",
      std::to_string(a.ctx_size),
      "--batch-size",
      std::to_string(a.batch_size),
      "--threads",
      std::to_string(a.threads),
      "--flash-attn",
      a.flash_attn ? "on" : "off",
      "--n-gpu-layers",
      std::to_string(a.gpu_layers),
      "--reasoning-budget",
      std::to_string(a.reasoning_budget),
  };
  if (a.ubatch_size) {
    out.push_back("--ubatch-size");
    out.push_back(std::to_string(*a.ubatch_size));
  }
  if (a.device) {
    out.push_back("--device");
    out.push_back(*a.device);
  }
  for (const char* s : {"--ctx-checkpoints", "0", "--cache-ram", "0"}) out.emplace_back(s);
  if (a.tier == NotesModel::Lite) {
    for (const char* s : {"--parallel", "1", "--cache-type-k"}) out.emplace_back(s);
    out.emplace_back(a.compact_cache ? "q8_0" : "f16");
    out.emplace_back("--cache-type-v");
    out.emplace_back(a.compact_cache && a.flash_attn ? "q4_0" : "f16");
  }
  return out;
}

std::uint32_t tier_context_size(NotesModel tier) {
  return tier == NotesModel::Lite ? 24576 : 32768;
}

namespace {

void add_log_line(LaunchPlan& plan, log::Level level, std::string text) {
  plan.log_lines.push_back({level, std::move(text)});
}

// On an integrated GPU the defensive switches are set, but for those the ladder enables again,
// host memory is preferred and allocations are capped; flash attention only when the ladder
// enables it.
void defend_integrated_gpu(LaunchPlan& plan, const LaunchInputs& in) {
  add_log_line(
      plan, log::Level::Warn,
      fmt::format("llama-server: iGPU ({}) — defensive flag set active (ladder overrides below)",
                  in.device->name));
  const std::vector<std::string>& enabled = in.ladder_enabled;
  auto listed = [&enabled](std::string_view token) {
    return std::ranges::find(enabled, token) != enabled.end();
  };
  plan.args.flash_attn = listed("flash_attn");
  for (const auto& row : kDefensiveSwitches) {
    if (!listed(row.token)) plan.env.emplace_back(row.variable, "1");
  }
  if (!enabled.empty()) {
    add_log_line(plan, log::Level::Warn,
                 fmt::format("llama-server: flag ladder re-enabled: {}", quoted_list(enabled)));
    std::vector<std::string> known(std::begin(kKnownLadderFlags), std::end(kKnownLadderFlags));
    for (const auto& token : enabled) {
      if (std::ranges::find(known, token) == known.end()) {
        add_log_line(plan, log::Level::Warn,
                     fmt::format("llama-server: UNRECOGNIZED ladder flag '{}' — ignored. Known: {}",
                                 token, quoted_list(known)));
      }
    }
  }
  plan.env.emplace_back("GGML_VK_PREFER_HOST_MEMORY", "1");
  plan.env.emplace_back("GGML_VK_FORCE_MAX_ALLOCATION_SIZE", "1073741824");
}

}  // namespace

LaunchPlan plan_llama_launch(const LaunchInputs& in) {
  LaunchPlan plan;
  auto& a = plan.args;
  auto log_at = [&plan](log::Level level, std::string text) {
    plan.log_lines.push_back({level, std::move(text)});
  };
  a.tier = in.tier;
  a.model_path = in.model_path;
  a.port = in.port;
  a.ctx_size = tier_context_size(in.tier);
  a.batch_size = in.tier == NotesModel::Pro && in.total_ram_bytes >= (16ull << 30) ? 2048 : 512;
  // One core is left to the rest of the machine: the server's threads wait for each other, so
  // one that loses its core to a video call stalls every token.
  const std::uint32_t cores = in.physical_cores.value_or(4);
  a.threads = std::min(cores > 1 ? cores - 1 : 1u, in.max_threads);
  const bool integrated = in.device && is_integrated_gpu_name(in.device->name);

  if (in.cpu_build) {
    a.gpu_layers = 0;
  } else {
    a.gpu_layers = in.device ? gpu_layers_for(in.tier, in.device->total_mib) : 99;
  }

  const std::uint32_t cap = in.device && !integrated ? 4096 : 1024;
  if (const auto& asked = in.ubatch) {
    const std::uint32_t size = asked->size < 64 ? 64 : std::min(asked->size, cap);
    a.ubatch_size = size;
    if (size != asked->size || !asked->as_written) {
      log_at(log::Level::Warn,
             fmt::format(
                 "llama-server: ubatch clamped to {}. (iGPU safe max — larger crashes the driver)",
                 size));
    }
  }
  if (const auto budget = in.reasoning_budget) {
    a.reasoning_budget = *budget;
    if (*budget != 256) {
      log_at(log::Level::Warn,
             fmt::format("llama-server: --reasoning-budget {} (override)", *budget));
    }
  }
  if (!in.cpu_build && in.device) a.device = fmt::format("Vulkan{}", in.device->index);

  a.flash_attn = true;
  if (integrated) defend_integrated_gpu(plan, in);
  if (a.ubatch_size) {
    log_at(log::Level::Warn,
           fmt::format("llama-server: --ubatch-size {} (prefill lever)", *a.ubatch_size));
  }
  if (a.device) {
    const std::uint32_t approx = in.tier == NotesModel::Lite ? 22 : 30;
    const std::string layers_text =
        a.gpu_layers == 99
            ? std::string("all layers")
            : fmt::format("{} of ~{} layers (partial offload)", a.gpu_layers, approx);
    log_at(log::Level::Warn,
           fmt::format("llama-server: pinning to {} via --device, --n-gpu-layers={} ({})",
                       *a.device, a.gpu_layers, layers_text));
  }
  // On the processor (the CPU build, or a build whose device listing found no GPU) the cache
  // stays at f16: the quantized cache's arithmetic is the slow path there, three times slower on
  // a note's prompt, and for the served model an f16 cache of the whole context costs about
  // 350 MB more.
  if (in.cpu_build || (in.no_gpu_found && !in.device)) a.compact_cache = false;
  if (in.tier == NotesModel::Lite && !a.flash_attn) {
    log_at(log::Level::Warn,
           "llama-server: Lite with flash-attn off — V cache kept at f16 (TESS-525)");
  }
  return plan;
}

}  // namespace tess
