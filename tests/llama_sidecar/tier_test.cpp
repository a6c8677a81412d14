/*
 * Runs decide_notes_tier over a table of described machines and compares the whole decision, so
 * the reason text, both model fields and the source must all match. Rows are built from one base
 * machine that has the server on disk, with a field or two changed where the case needs it. A
 * second test pins the wording and the one-decimal figure of the message for too little memory.
 */
#include <gtest/gtest.h>

#include "llama_sidecar/llama_sidecar.hpp"

namespace tess {
namespace {

// The 64-bit type carries into products such as 16 * GiB, which a 32-bit int could not hold.
constexpr std::uint64_t GiB = 1ull << 30;

// The server is marked present because its absence alone turns a decision provisional, which just
// one row wants.
NotesTierInputs machine(std::uint64_t ram, GpuClass cls = GpuClass::None,
                        std::optional<std::uint64_t> vram = {}) {
  NotesTierInputs in;
  in.total_ram_bytes = ram;
  in.gpu_class = cls;
  in.vram_mib = vram;
  in.server_exists = true;
  return in;
}

TEST(NotesTier, TheDecisionTable) {
  struct Case {
    const char* what;
    NotesTierInputs in;
    // In order: the reason text, two optional models and the source. The second model is filled
    // only in the Policy and KeptInstalled rows.
    NotesTierDecision out;
  };
  // Takes the inputs by value, so a change touches only that row's copy. The change is an auto
  // parameter because each lambda has its own type.
  auto with = [](NotesTierInputs in, auto change) {
    change(in);
    return in;
  };
  const auto L = NotesModel::Lite;
  const auto P = NotesModel::Pro;
  // The rows sit on the edges of the rules: 5 GiB of RAM passes the floor, exactly 8 GiB is still
  // too little for Pro, and 5120 MiB of VRAM is enough where 5119 is not. An installed Pro
  // outlasts a policy that would pick Lite, yet with both models installed at 8 GiB the answer is
  // Lite.
  const Case cases[] = {
      {"floor beats an override",
       with(machine(4 * GiB), [](auto& i) { i.override_tier = NotesModelOverride::Pro; }),
       {"none (ram_gb=4 is below the 5 GB floor)", std::nullopt, std::nullopt,
        NotesTierSource::Floor}},
      {"override at exactly 5 GiB",
       with(machine(5 * GiB), [](auto& i) { i.override_tier = NotesModelOverride::Lite; }),
       {"Lite (explicit override, ram_gb=5)", L, std::nullopt, NotesTierSource::Override}},
      {"dgpu policy",
       machine(16 * GiB, GpuClass::Dgpu, 12288),
       {"Pro (dgpu 12288 MiB, ram_gb=16)", P, P, NotesTierSource::Policy}},
      {"8 GiB is not more than 8",
       machine(8 * GiB, GpuClass::Dgpu, 12288),
       {"Lite (Windows, gpu_class=dgpu, ram_gb=8) — Pro requires a discrete GPU with ≥5 GB VRAM "
        "and more than 8 GB RAM",
        L, L, NotesTierSource::Policy}},
      {"5119 MiB of VRAM",
       machine(16 * GiB, GpuClass::Dgpu, 5119),
       {"Lite (Windows, gpu_class=dgpu, ram_gb=16) — Pro requires a discrete GPU with ≥5 GB VRAM "
        "and more than 8 GB RAM",
        L, L, NotesTierSource::Policy}},
      {"5120 MiB of VRAM",
       machine(16 * GiB, GpuClass::Dgpu, 5120),
       {"Pro (dgpu 5120 MiB, ram_gb=16)", P, P, NotesTierSource::Policy}},
      {"igpu",
       machine(32 * GiB, GpuClass::Igpu, 2048),
       {"Lite (Windows, gpu_class=igpu, ram_gb=32) — Pro requires a discrete GPU with ≥5 GB VRAM "
        "and more than 8 GB RAM",
        L, L, NotesTierSource::Policy}},
      {"installed Pro kept on an igpu",
       with(machine(32 * GiB, GpuClass::Igpu, 2048), [](auto& i) { i.pro_model_exists = true; }),
       {"keeping installed Pro on a non-dGPU Windows machine (policy would pick Lite); user can "
        "switch in Settings "
        "→ Notes (gpu_class=igpu, ram_gb=32)",
        P, P, NotesTierSource::KeptInstalled}},
      {"installed tier equal to the policy",
       with(machine(16 * GiB, GpuClass::Dgpu, 8192), [](auto& i) { i.pro_model_exists = true; }),
       {"Pro (Windows, keeping installed tier; dgpu 8192 MiB, ram_gb=16)", P, P,
        NotesTierSource::KeptInstalled}},
      {"both installed at 8 GiB",
       with(machine(8 * GiB), [](auto& i) { i.pro_model_exists = i.lite_model_exists = true; }),
       {"Lite (Windows, keeping installed tier; none, ram_gb=8)", L, L,
        NotesTierSource::KeptInstalled}},
      {"provisional without the server",
       with(machine(16 * GiB), [](auto& i) { i.server_exists = false; }),
       {"Lite (Windows, gpu_class=none, ram_gb=16) — Pro requires a discrete GPU with ≥5 GB VRAM "
        "and more than 8 GB "
        "RAM [provisional: llama-server not on disk yet, GPU not enumerated]",
        L, std::nullopt, NotesTierSource::Provisional}},
      {"persisted sticks",
       with(machine(16 * GiB, GpuClass::Igpu), [](auto& i) { i.persisted = NotesModel::Pro; }),
       {"Pro (Windows, persisted Auto choice; gpu_class=igpu, ram_gb=16)", P, std::nullopt,
        NotesTierSource::Persisted}},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and c.what names the
  // row that failed.
  for (const auto& c : cases) EXPECT_EQ(decide_notes_tier(c.in), c.out) << c.what;
}

TEST(NotesTier, MemoryMessageHasOneDecimal) {
  EXPECT_EQ(memory_minimum_message(4 * GiB),
            "Not enough memory to run the Note Generation AI Model. The minimum is 5 GB of RAM; "
            "this device has 4.0 GB "
            "total.");
  EXPECT_TRUE(memory_minimum_message(0).ends_with("this device has 0.0 GB total."));
  // 3.9 GiB is 4187593113.6 bytes, so this is the first whole byte count that reaches it.
  EXPECT_TRUE(memory_minimum_message(4187593114ull).ends_with("this device has 3.9 GB total."));
}

}  // namespace
}  // namespace tess
