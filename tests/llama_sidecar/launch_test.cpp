/*
 * Tests how the server's launch is planned, without starting a process. plan_llama_launch turns a
 * LaunchInputs into arguments, environment variables and log lines, and build_llama_server_args
 * turns the arguments into the command line. The tests start from one baseline and change a field
 * or two, such as the device, tier, memory, cores or a switch from the environment. They then
 * compare the plan or look up single flags and log lines.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "llama_sidecar/llama_sidecar.hpp"

namespace tess {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// The baseline: the Lite tier on a machine with 32 GiB and six cores. Without a device it means
// that no listing has been made yet, because no_gpu_found keeps its default.
LaunchInputs lite_on(std::optional<VulkanDevice> device, bool cpu = false) {
  LaunchInputs in;
  in.cpu_build = cpu;
  in.tier = NotesModel::Lite;
  in.model_path = "/m/lite.gguf";
  in.port = 4242;
  in.total_ram_bytes = 32ull << 30;
  in.physical_cores = 6;
  in.device = std::move(device);
  return in;
}

// Returns the argument after the first occurrence of the flag. A flag that is missing or stands
// last gives "<absent>", so a test can also expect that a flag was left out.
std::string arg_after(const std::vector<std::string>& args, std::string_view flag) {
  auto it = std::ranges::find(args, flag);
  return it == args.end() || it + 1 == args.end() ? std::string("<absent>") : *(it + 1);
}

// The switches as the launch gets them when only `name` is set, to `value`.
Tuning tuned(std::string_view name, const char* value) {
  // Comparing with a string_view compares the characters, not the pointers. Other names get a null
  // pointer, which is how an unset variable reads, so the real environment plays no part.
  return Tuning::from_environment(
      [=](const char* asked) { return asked == name ? value : nullptr; });
}

// Matches a whole log line, so callers must give its exact text.
bool logged(const LaunchPlan& plan, std::string_view text) {
  return std::ranges::any_of(plan.log_lines, [&](const LogLine& l) { return l.text == text; });
}

const VulkanDevice kDiscrete{0, "NVIDIA GeForce RTX 3060", 12288};
const VulkanDevice kIntegrated{0, "Intel(R) UHD Graphics 770", 2048};

TEST(LaunchPlan, TheFullCommandLineOfEachTier) {
  auto lite = plan_llama_launch(lite_on(std::nullopt));
  // Comparing the whole list fixes the order as well and shows that no --device is passed when no
  // device is known. Six cores give five threads.
  EXPECT_EQ(build_llama_server_args(lite.args), (std::vector<std::string>{"--model",
                                                                          "/m/lite.gguf",
                                                                          "--host",
                                                                          "127.0.0.1",
                                                                          "--port",
                                                                          "4242",
                                                                          "--ctx-size",
                                                                          "24576",
                                                                          "--batch-size",
                                                                          "512",
                                                                          "--threads",
                                                                          "5",
                                                                          "--flash-attn",
                                                                          "on",
                                                                          "--n-gpu-layers",
                                                                          "99",
                                                                          "--reasoning-budget",
                                                                          "256",
                                                                          "--ctx-checkpoints",
                                                                          "0",
                                                                          "--cache-ram",
                                                                          "0",
                                                                          "--parallel",
                                                                          "1",
                                                                          "--cache-type-k",
                                                                          "q8_0",
                                                                          "--cache-type-v",
                                                                          "q4_0"}));
  EXPECT_TRUE(lite.env.empty());

  auto in = lite_on(kDiscrete);
  in.tier = NotesModel::Pro;
  // Sixteen cores would leave fifteen threads, but the cap makes it eight.
  in.physical_cores = 16;
  auto pro = build_llama_server_args(plan_llama_launch(in).args);
  EXPECT_EQ(arg_after(pro, "--ctx-size"), "32768");
  EXPECT_EQ(arg_after(pro, "--batch-size"), "2048");
  EXPECT_EQ(arg_after(pro, "--threads"), "8");  // at most 8
  EXPECT_EQ(arg_after(pro, "--device"), "Vulkan0");
  EXPECT_EQ(arg_after(pro, "--parallel"), "<absent>");
  EXPECT_EQ(arg_after(pro, "--cache-type-v"), "<absent>");
  // One byte under 16 GiB drops the batch size from 2048 to 512; the 32 GiB above was over that
  // threshold.
  in.total_ram_bytes = (16ull << 30) - 1;
  EXPECT_EQ(arg_after(build_llama_server_args(plan_llama_launch(in).args), "--batch-size"), "512");
  // One core is always left to the rest of the machine; 4 cores are assumed when unknown.
  struct ThreadCase {
    std::optional<std::uint32_t> cores;
    const char* threads;
  };
  // With one core, subtracting one would leave zero threads, so the result is held at one. Nine
  // cores give eight, exactly the cap.
  for (const auto& c : {ThreadCase{std::nullopt, "3"}, ThreadCase{1, "1"}, ThreadCase{2, "1"},
                        ThreadCase{4, "3"}, ThreadCase{9, "8"}}) {
    in.physical_cores = c.cores;
    EXPECT_EQ(arg_after(build_llama_server_args(plan_llama_launch(in).args), "--threads"),
              c.threads)
        << (c.cores ? std::to_string(*c.cores) : "unknown");
  }
}

TEST(LaunchPlan, OnTheProcessorTheCacheStaysF16) {
  struct Case {
    const char* what;
    LaunchInputs in;
    const char* cache_k;
    const char* cache_v;
  };
  // The device is empty both here and before any listing. Only this flag tells "none found", which
  // gets the f16 cache, from "not known yet", which is planned as for a GPU.
  LaunchInputs listed_none = lite_on(std::nullopt);
  listed_none.no_gpu_found = true;
  // The CPU build must ignore the GPU beside it: the build decides the cache type here, not the
  // hardware.
  LaunchInputs cpu_beside_gpu = lite_on(kDiscrete, true);
  LaunchInputs pro_cpu = lite_on(std::nullopt, true);
  pro_cpu.tier = NotesModel::Pro;
  const std::vector<Case> cases = {
      {"the CPU build", lite_on(std::nullopt, true), "f16", "f16"},
      {"the CPU build on a machine with a GPU", cpu_beside_gpu, "f16", "f16"},
      {"a build whose listing found no GPU", listed_none, "f16", "f16"},
      {"a GPU", lite_on(kDiscrete), "q8_0", "q4_0"},
      {"a device not listed yet", lite_on(std::nullopt), "q8_0", "q4_0"},
      {"Pro on the processor: no cache types, the server's f16", pro_cpu, "<absent>", "<absent>"},
  };
  for (const auto& c : cases) {
    const LaunchPlan plan = plan_llama_launch(c.in);
    const auto args = build_llama_server_args(plan.args);
    EXPECT_EQ(arg_after(args, "--cache-type-k"), c.cache_k) << c.what;
    EXPECT_EQ(arg_after(args, "--cache-type-v"), c.cache_v) << c.what;
    // Flash attention stays on in these six cases, so the cache types do not depend on it here.
    EXPECT_EQ(arg_after(args, "--flash-attn"), "on") << c.what;
  }
}

TEST(LaunchPlan, GpuLayersFollowTheDevicesMemory) {
  struct Case {
    NotesModel tier;
    std::uint64_t mib;
    std::uint32_t layers;
  };
  // At 4096 MiB Lite gets 99 layers, more than its roughly 22, so the whole model is offloaded;
  // one MiB less gives a partial 21. Pro makes the same jump at 5734 MiB. Very little memory still
  // gives one layer, not zero.
  for (const auto& c : {Case{NotesModel::Lite, 3000, 14}, Case{NotesModel::Lite, 1000, 1},
                        Case{NotesModel::Lite, 4095, 21}, Case{NotesModel::Lite, 4096, 99},
                        Case{NotesModel::Pro, 5733, 29}, Case{NotesModel::Pro, 5734, 99},
                        Case{NotesModel::Pro, 2048, 6}}) {
    // The name marks neither a discrete nor an integrated adapter, so the rules for integrated
    // GPUs stay out of the layer count.
    auto in = lite_on(VulkanDevice{0, "Basic Render", c.mib});
    in.tier = c.tier;
    EXPECT_EQ(plan_llama_launch(in).args.gpu_layers, c.layers) << c.mib;
  }
  auto partial = plan_llama_launch(lite_on(VulkanDevice{0, "Basic Render", 3000}));
  EXPECT_TRUE(logged(partial,
                     "llama-server: pinning to Vulkan0 via --device, --n-gpu-layers=14 (14 of ~22 "
                     "layers (partial offload))"));
  auto cpu = plan_llama_launch(lite_on(kDiscrete, /*cpu=*/true));
  // The CPU build offloads nothing and names no device, although a discrete GPU was passed in.
  EXPECT_EQ(cpu.args.gpu_layers, 0u);
  EXPECT_FALSE(cpu.args.device);
  EXPECT_TRUE(cpu.args.flash_attn);
  EXPECT_TRUE(cpu.env.empty());
}

TEST(LaunchPlan, UbatchAndReasoningBudgetClamps) {
  struct Case {
    std::optional<VulkanDevice> device;
    const char* value;
    std::optional<std::uint32_t> size;
    bool clamp_line;
  };
  // The floor is 64. The cap is 4096 on a discrete GPU and 1024 on an integrated or unknown one.
  // "+512" and "0512" are read as 512 but still log the clamp line, while a plain "512" does not.
  // A negative number, a word or a leading blank counts as no setting.
  for (const auto& c :
       {Case{kDiscrete, "32", 64, true}, Case{kIntegrated, "99999", 1024, true},
        Case{kDiscrete, "99999", 4096, true}, Case{std::nullopt, "99999", 1024, true},
        Case{kDiscrete, "+512", 512, true}, Case{kDiscrete, "0512", 512, true},
        Case{kDiscrete, "512", 512, false}, Case{kDiscrete, "-1", std::nullopt, false},
        Case{kDiscrete, "abc", std::nullopt, false},
        Case{kDiscrete, " 512", std::nullopt, false}}) {
    auto in = lite_on(c.device);
    in.ubatch = tuned("TESSARINE_LLAMA_UBATCH", c.value).llama_ubatch;
    auto plan = plan_llama_launch(in);
    EXPECT_EQ(plan.args.ubatch_size, c.size) << c.value;
    // The size is tested first because the log text dereferences it; a rejected value therefore
    // counts as not clamped without a look at the log.
    const bool clamped =
        c.size && logged(plan, "llama-server: ubatch clamped to " + std::to_string(*c.size) +
                                   ". (iGPU safe max — larger crashes the driver)");
    EXPECT_EQ(clamped, c.clamp_line) << c.value;
  }
  struct Budget {
    const char* value;
    std::uint32_t budget;
    bool logged_override;
  };
  // 4096 is too large and falls back to the default of 256; it is not cut to a maximum. Zero is a
  // valid override, and giving the default itself logs no override.
  for (const auto& b : {Budget{"4096", 256, false}, Budget{"0", 0, true}, Budget{"256", 256, false},
                        Budget{"2048", 2048, true}, Budget{"x", 256, false}}) {
    auto in = lite_on(std::nullopt);
    in.reasoning_budget = tuned("TESSARINE_REASONING_BUDGET", b.value).reasoning_budget;
    auto plan = plan_llama_launch(in);
    EXPECT_EQ(plan.args.reasoning_budget, b.budget) << b.value;
    EXPECT_EQ(logged(plan, fmt::format("llama-server: --reasoning-budget {} (override)", b.budget)),
              b.logged_override)
        << b.value;
  }
}

TEST(LaunchPlan, TheIntegratedGpuLadder) {
  // With nothing re-enabled, an integrated GPU starts with flash attention off and eight variables
  // set. Because flash attention is off, the V cache stays at f16 where Lite would otherwise use
  // q4_0.
  auto plain = plan_llama_launch(lite_on(kIntegrated));
  EXPECT_FALSE(plain.args.flash_attn);
  EXPECT_EQ(plain.env, (Env{{"GGML_VK_DISABLE_COOPMAT", "1"},
                            {"GGML_VK_DISABLE_COOPMAT2", "1"},
                            {"GGML_VK_DISABLE_BFLOAT16", "1"},
                            {"GGML_VK_DISABLE_INTEGER_DOT_PRODUCT", "1"},
                            {"GGML_VK_DISABLE_GRAPH_OPTIMIZE", "1"},
                            {"GGML_VK_DISABLE_ASYNC", "1"},
                            {"GGML_VK_PREFER_HOST_MEMORY", "1"},
                            {"GGML_VK_FORCE_MAX_ALLOCATION_SIZE", "1073741824"}}));
  EXPECT_EQ(arg_after(build_llama_server_args(plain.args), "--cache-type-v"), "f16");
  EXPECT_TRUE(
      logged(plain, "llama-server: Lite with flash-attn off — V cache kept at f16 (TESS-525)"));

  auto in = lite_on(kIntegrated);
  // The blank after the comma is trimmed, as the logged list shows. "coopmat" removes both of its
  // variables and "flash_attn" changes an argument only, so eight variables become six.
  in.ladder_enabled = parse_llama_enable_list("flash_attn, coopmat");
  auto ladder = plan_llama_launch(in);
  EXPECT_TRUE(ladder.args.flash_attn);
  // The last two variables, for host memory and allocation size, match none of the six known
  // flags, so the list cannot switch them off.
  EXPECT_EQ(ladder.env, (Env{{"GGML_VK_DISABLE_BFLOAT16", "1"},
                             {"GGML_VK_DISABLE_INTEGER_DOT_PRODUCT", "1"},
                             {"GGML_VK_DISABLE_GRAPH_OPTIMIZE", "1"},
                             {"GGML_VK_DISABLE_ASYNC", "1"},
                             {"GGML_VK_PREFER_HOST_MEMORY", "1"},
                             {"GGML_VK_FORCE_MAX_ALLOCATION_SIZE", "1073741824"}}));
  EXPECT_TRUE(
      logged(ladder, "llama-server: flag ladder re-enabled: [\"flash_attn\", \"coopmat\"]"));

  in.ladder_enabled = parse_llama_enable_list("flash_attn, foo");
  auto unknown = plan_llama_launch(in);
  // Counting the lines shows that the known flag beside the unknown one is not reported as well.
  EXPECT_EQ(std::ranges::count_if(
                unknown.log_lines,
                [](const LogLine& l) { return l.text.starts_with("llama-server: UNRECOGNIZED"); }),
            1);
  EXPECT_TRUE(
      logged(unknown,
             "llama-server: UNRECOGNIZED ladder flag 'foo' — ignored. Known: [\"flash_attn\", "
             "\"coopmat\", \"bf16\", \"int_dot\", \"graph_opt\", \"async\"]"));

  // The CPU build on a known integrated GPU takes the ladder too, without the device.
  auto cpu = plan_llama_launch(lite_on(kIntegrated, true));
  // On a discrete GPU the CPU build had no variables and kept flash attention on. Here the
  // adapter's class brings in the eight variables and turns it off, while the layers stay at zero.
  EXPECT_EQ(cpu.args.gpu_layers, 0u);
  EXPECT_FALSE(cpu.args.device);
  EXPECT_FALSE(cpu.args.flash_attn);
  EXPECT_EQ(cpu.env.size(), 8u);
  // The empty entry between two commas is kept, so callers of the parser may receive empty names.
  EXPECT_EQ(parse_llama_enable_list("a,,b"), (std::vector<std::string>{"a", "", "b"}));
}

}  // namespace
}  // namespace tess
