/*
 * Tests how the server's device listing is read and how one Vulkan device is chosen from it. Lines
 * are parsed into an index, a name and a memory size, the name alone decides the adapter's class,
 * and the selection weighs class before memory.
 */
#include <gtest/gtest.h>

#include "llama_sidecar/llama_sidecar.hpp"

namespace tess {
namespace {

TEST(VulkanDeviceLine, ParsesTheServersDeviceLinesAndRejectsTheRest) {
  struct Case {
    const char* line;
    std::optional<VulkanDevice> device;
  };
  // The last bracketed group holds the memory, so brackets inside a name survive. total_mib takes
  // the second figure: 7000 from "(8188 MiB, 7000 MiB)", and 5 from "(1, +5 MiB, 9)". The index
  // must follow "Vulkan" directly and fit 32 bits, which 4294967296 just misses.
  const Case cases[] = {
      {"  Vulkan0: NVIDIA GeForce RTX 4060 Laptop GPU (8188 MiB, 7000 MiB)",
       VulkanDevice{0, "NVIDIA GeForce RTX 4060 Laptop GPU", 7000}},
      {"Vulkan0: llvmpipe (LLVM 15.0.6, 256 bits) (2048 MiB, 2048 MiB free)",
       VulkanDevice{0, "llvmpipe (LLVM 15.0.6, 256 bits)", 2048}},
      {"Vulkan1: AMD Radeon RX 7600 (RADV NAVI33) (8176 MiB, 8000 MiB)",
       VulkanDevice{1, "AMD Radeon RX 7600 (RADV NAVI33)", 8000}},
      {"Vulkan+3: X (1, 2)", VulkanDevice{3, "X", 2}},
      {"Vulkan0: (1, 2)", VulkanDevice{0, "", 2}},
      {"Vulkan0: X (1, +5 MiB, 9)", VulkanDevice{0, "X", 5}},
      {"Vulkan 0: X (1, 2)", std::nullopt},
      {"Vulkan-1: X (1, 2)", std::nullopt},
      {"Vulkan: X (1, 2)", std::nullopt},
      {"vulkan0: X (1, 2)", std::nullopt},
      {"Vulkan0: X (8192 MiB)", std::nullopt},
      {"Vulkan0: X (1, abc)", std::nullopt},
      {"Vulkan0: X (1, 2", std::nullopt},
      {"Vulkan4294967296: X (1, 2)", std::nullopt},
      {"Available devices:", std::nullopt},
      {"  (none)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_vulkan_device_line(c.line), c.device) << c.line;
}

TEST(VulkanDeviceLine, AListingKeepsTheDeviceLinesInOrder) {
  // The listing mixes CRLF and LF endings, a blank line and two headings; these must neither
  // become devices nor leave a carriage return in a name.
  const auto devices = parse_vulkan_devices(
      "ggml_vulkan: Found 2 Vulkan devices:\r\nAvailable devices:\r\n  Vulkan0: Intel(R) UHD "
      "Graphics 770 "
      "(1, 2048)\r\n\n  Vulkan1: NVIDIA GeForce RTX 3060 (12288 MiB, 12000 MiB)\n");
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].name, "Intel(R) UHD Graphics 770");
  EXPECT_EQ(devices[1].total_mib, 12000u);
  EXPECT_EQ(devices[1].debug(),
            "VulkanDevice { index: 1, name: \"NVIDIA GeForce RTX 3060\", total_mib: 12000 }");
}

TEST(GpuNames, ClassifyDiscreteIntegratedAndUnknownAdapters) {
  struct Case {
    const char* name;
    bool discrete;
    bool integrated;
    GpuClass cls;
  };
  // The two name tests are separate questions, and a name that passes neither is Unknown. "Arc"
  // alone does not settle it: the A770 is discrete, while the 140V and the plain Arc Graphics are
  // integrated.
  const Case cases[] = {
      {"NVIDIA GeForce RTX 3060", true, false, GpuClass::Dgpu},
      {"Intel(R) Arc(TM) A770 Graphics", true, false, GpuClass::Dgpu},
      {"Intel(R) Arc(TM) Graphics", false, true, GpuClass::Igpu},
      {"Intel(R) Arc(TM) 140V GPU (16GB)", false, true, GpuClass::Igpu},
      {"AMD Radeon(TM) Graphics", false, true, GpuClass::Igpu},
      {"AMD Radeon 780M (RADV PHOENIX)", false, true, GpuClass::Igpu},
      {"AMD Radeon RX 6600", true, false, GpuClass::Dgpu},
      {"AMD Radeon Pro W6800", true, false, GpuClass::Dgpu},
      {"Intel(R) Iris(R) Xe Graphics", false, true, GpuClass::Igpu},
      {"Intel(R) UHD Graphics 620", false, true, GpuClass::Igpu},
      {"Microsoft Basic Render Driver", false, false, GpuClass::Unknown},
      {"llvmpipe (LLVM 15.0.6, 256 bits)", false, false, GpuClass::Unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_discrete_gpu_name(c.name), c.discrete) << c.name;
    EXPECT_EQ(is_integrated_gpu_name(c.name), c.integrated) << c.name;
    EXPECT_EQ(gpu_class_of(VulkanDevice{0, c.name, 1}), c.cls) << c.name;
  }
  EXPECT_EQ(gpu_class_of(std::nullopt), GpuClass::None);
  // A word counts when it starts with one ASCII letter directly followed by a digit. That tells
  // "a770" from "140v", which starts with a digit.
  for (const char* w : {"a770", "b5x", "x A7"}) EXPECT_TRUE(has_letter_digit_word(w)) << w;
  for (const char* w : {"140v", "arc", "r", "é7"}) EXPECT_FALSE(has_letter_digit_word(w)) << w;
}

TEST(GpuSelection, DiscreteWinsThenMemoryThenTheLaterLine) {
  // Dereferences the result, so it may only be given a list that is not empty.
  auto pick = [](std::vector<VulkanDevice> d) { return select_vulkan_device(d)->index; };
  EXPECT_EQ(pick({{0, "NVIDIA A", 8192}, {1, "NVIDIA B", 12288}}), 1u);
  EXPECT_EQ(pick({{0, "NVIDIA A", 8192}, {1, "NVIDIA B", 8192}}), 1u);
  EXPECT_EQ(pick({{0, "NVIDIA GTX 1050", 2048}, {1, "Basic Render", 16384}}), 0u);
  // An adapter of neither kind beats an integrated one, even with 1 MiB against 8192.
  EXPECT_EQ(pick({{0, "Basic Render", 1}, {1, "Intel(R) UHD Graphics", 8192}}), 0u);
  EXPECT_FALSE(select_vulkan_device({}));
}

}  // namespace
}  // namespace tess
