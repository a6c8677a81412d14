// The patient's case overview: a short clinical summary written by the language model from the
// most recent finalized notes, and the runner that starts, tracks and cancels its regeneration
// (at most one for the whole application).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/app.hpp"
#include "lib/dispatcher.hpp"
#include "util/util.hpp"

namespace tess {

class AppDb;
class SqlConnection;

// One finalized note as the overview reads it.
struct OverviewNoteRow {
  std::optional<std::string> note_subjective;
  std::optional<std::string> note_assessment;
  std::optional<std::string> note_plan;
  std::string note_format;
  std::string recorded_at;
};

inline constexpr std::int64_t kOverviewNoteLimit = 10;

// The ten most recent finalized notes of the patient, oldest first.
std::expected<std::vector<OverviewNoteRow>, std::string> load_notes_for_case_overview(
    SqlConnection& connection, std::string_view patient_id);
std::string format_note_for_overview(const OverviewNoteRow& row);
// The model's answer without a leading "Here is a case overview:" and with its first letter
// upper-cased.
std::string strip_overview_preamble(std::string_view answer);
// The user message of the overview call for the formatted notes.
std::string case_overview_user_message(const std::vector<OverviewNoteRow>& rows);

// One regeneration as the runner and the task share it. A cancel and the final store-and-announce
// take turns on `lock`: a cancel comes either before it (nothing is stored or announced) or after
// it (the regeneration has finished, there is nothing to cancel).
struct OverviewRegen {
  std::mutex lock;
  std::stop_source stop;
  bool finished = false;  // under `lock`
};

// The model's answer to the overview prompt for the notes, oldest first, trimmed; the user's
// failure text otherwise. The oldest notes are left out, and then the front of the newest is
// cut, when the served context cannot hold them all. Gives up at its next wait once `stop` is
// raised.
std::expected<std::string, std::string> case_overview_call(AppHandle& app,
                                                           const std::vector<OverviewNoteRow>& rows,
                                                           std::stop_token stop);

// One regeneration: reads the notes, asks the model, stores and announces the overview (or the
// failure). Once `regen` is cancelled it stores and announces nothing.
void generate_case_overview(AppHandle& app, const std::string& patient_id, OverviewRegen& regen);

enum class CaseOverviewKind { AfterFinalize, Manual, AfterImport };

// The regeneration in flight, at most one for the whole application.
class CaseOverviewRunner {
 public:
  CaseOverviewRunner() = default;
  ~CaseOverviewRunner();
  CaseOverviewRunner(const CaseOverviewRunner&) = delete;
  CaseOverviewRunner& operator=(const CaseOverviewRunner&) = delete;

  void start(AppHandle& app, const std::string& patient_id, CaseOverviewKind kind);
  void cancel(AppHandle& app);
  std::optional<std::string> in_flight();
  // Stops every regeneration, tracked or not, and waits for their threads.
  void stop_all();

 private:
  struct Slot {
    std::string patient_id;
    std::shared_ptr<OverviewRegen> regen;
  };
  struct Task {
    Job thread;
    std::shared_ptr<OverviewRegen> regen;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  void track(Task task);
  Guarded<std::optional<Slot>> slot_;
  // The threads of the regenerations; a cancelled one ends at its next wait, joined at exit.
  Guarded<std::vector<Task>> threads_;
};

void start_case_overview(CaseOverviewRunner& runner, AppHandle& app, const std::string& patient_id,
                         CaseOverviewKind kind);
void start_case_overview_after_import(CaseOverviewRunner& runner, AppHandle& app,
                                      const std::string& patient_id);
void cancel_case_overview(CaseOverviewRunner& runner, AppHandle& app);
// The recording start's hook: a regeneration in flight is cancelled, since it would compete
// with the recording for the machine.
void cancel_case_overview_for_recording(AppHandle& app);
std::optional<std::string> case_overview_in_flight(CaseOverviewRunner& runner);

// cmd_regenerate_case_overview, cmd_get_case_overview_in_flight.
std::vector<CommandSpec> case_overview_commands();

}  // namespace tess
