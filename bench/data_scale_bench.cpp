// The commands that the patient list, the pending-notes list and the sidebar's poll call, on a
// practice's years of data: 500 clients and 10,000 sessions, each with a transcript and a note
// of realistic length, made through the application's own commands.
//
// Anchor, measured side by side in the same run: the pending count is also computed as it was
// before the status index and the id-only read (the pending view that reads every column of
// every transcribed session), so the ratio shows what the sidebar's 5-second poll costs now
// against then. Goals: `list_patients` under 20 ms, the count a small fraction of the list.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>

#include "notes/note_queue.hpp"
#include "support/records_app.hpp"

namespace tess {
namespace {

constexpr int kPatients = 500;
constexpr int kSessions = 10'000;

// About six thousand characters: a 45-minute session's transcript is several times that, so
// the figures here understate the cost of reading transcripts, never overstate it.
std::string transcript_text(int n) {
  std::string text;
  while (text.size() < 6000) {
    text += fmt::format("Therapist: How did the week go, {}? Client: Better than the last one, "
                        "I slept most nights and went back to the walking group.\n",
                        n);
  }
  return text;
}

class Practice {
 public:
  Practice() {
    app_.test().app().state().manage(std::make_shared<NoteGenQueue>());
    std::vector<std::string> patients;
    for (int p = 0; p < kPatients; ++p) {
      auto made = app_.call("create_patient", {{"name", fmt::format("Client {:03}", p)}});
      if (!made.ok) throw std::runtime_error(made.value.dump());
      patients.push_back(made.value["id"].get<std::string>());
    }
    for (int s = 0; s < kSessions; ++s) {
      auto made = app_.call("cmd_create_typed_session",
                            {{"patientId", patients[s % kPatients]},
                             {"text", transcript_text(s)},
                             {"sessionType", "individual"},
                             {"sessionSetting", "in-person"}});
      if (!made.ok) throw std::runtime_error(made.value.dump());
    }
    // Most of a practice's sessions have their note; one in twenty still waits for one.
    app_.exec("UPDATE sessions SET status = 'notes-ready', note_subjective = ?1, "
              "note_objective = ?1, note_assessment = ?1, note_plan = ?1 "
              "WHERE rowid % 20 != 0;",
              std::string(1500, 'n'));
  }
  testing::RecordsApp& app() { return app_; }

 private:
  testing::RecordsApp app_;
};

Practice& practice() {
  static Practice p;
  return p;
}

void run_command(benchmark::State& state, const char* name, Json args = Json::object()) {
  auto& p = practice();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto answer = p.app().call(name, args);
    if (!answer.ok) state.SkipWithError(answer.value.dump().c_str());
    bytes = answer.value.dump().size();
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_ListPatients(benchmark::State& state) {
  run_command(state, "list_patients", Json{{"includeArchived", false}});
}
void BM_CountPendingNotes(benchmark::State& state) {
  run_command(state, "cmd_count_pending_notes");
}
void BM_ListPendingSessions(benchmark::State& state) {
  run_command(state, "cmd_list_pending_sessions");
}

// The count and its anchor in alternating rounds, with the ratio between them.
void BM_CountPendingAgainstTheWholeView(benchmark::State& state) {
  auto& p = practice();
  auto* queue = p.app().test().app().state().get<NoteGenQueue>();
  using Clock = std::chrono::steady_clock;
  double count_s = 0, view_s = 0;
  for (auto _ : state) {
    const auto a = Clock::now();
    auto counted = p.app().call("cmd_count_pending_notes");
    const auto b = Clock::now();
    auto view = pending_note_view(p.app().db(), *queue);
    const auto c = Clock::now();
    if (!counted.ok || !view) state.SkipWithError("count failed");
    std::size_t unqueued = 0;
    for (const auto& item : *view) unqueued += item.queue_status ? 0 : 1;
    if (counted.value.get<std::size_t>() != unqueued) state.SkipWithError("counts differ");
    count_s += std::chrono::duration<double>(b - a).count();
    view_s += std::chrono::duration<double>(c - b).count();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["count_ms"] = 1e3 * count_s / n;
  state.counters["whole_view_ms"] = 1e3 * view_s / n;
  state.counters["ratio"] = count_s / view_s;
}

BENCHMARK(BM_ListPatients)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountPendingNotes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListPendingSessions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountPendingAgainstTheWholeView)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tess
