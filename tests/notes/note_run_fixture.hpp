// A note run against a model server on 127.0.0.1 (the real llama-server or the scripted
// stand-in): a real database with one patient, the server's state pointing at that server, and
// helpers to arrange sessions and read what the run emitted and stored.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "llama_sidecar/llama_sidecar.hpp"
#include "notes/note_run.hpp"
#include "sessions/sessions.hpp"
#include "notes/two_minute_transcript.hpp"
#include "support/records_app.hpp"

namespace tess::testing {

// Holds one application with its database, on which a test may do several runs. run() works on the
// calling thread and returns when the run has ended, so the stored session and the events can be
// read straight after it. Events add up over the runs of one fixture and are not cleared between
// them.
class NoteRunFixture {
 public:
  NoteRunFixture(int port, const std::string& key, pid_t server_pid,
                 std::optional<NoteRunLimits> limits = std::nullopt) {
    LlamaTuning tuning;
    tuning.total_memory = [] { return std::uint64_t{16} << 30; };
    tuning.wait_attempts = 4;
    tuning.wait_pause = std::chrono::milliseconds(50);
    auto state = std::make_shared<LlamaProcess>(default_llama_catalog(), tuning);
    state->set_endpoint(static_cast<std::uint16_t>(port), key, server_pid);
    app().state().manage(state);
    if (limits) app().state().manage(std::make_shared<NoteRunSettings>(NoteRunSettings{*limits}));
    // Nothing is fetched from outside.
    EXPECT_TRUE(set_config_value(db(), kDownloadBaseKey, "http://127.0.0.1:9").has_value());
    records_.exec("INSERT INTO patients (id, name) VALUES ('p1', 'Alex Doe');");
  }

  void add_session(const std::string& id, const std::optional<std::string>& transcript,
                   const std::string& status = "transcribed",
                   const std::string& recorded_at = "2026-12-01 10:00:00") {
    records_.exec(
        "INSERT INTO sessions (id, patient_id, status, transcript, recorded_at) VALUES (?1, 'p1', "
        "?2, ?3, ?4);",
        id, status, transcript, recorded_at);
  }
  // A failed ASSERT here returns from this helper only; the calling test goes on, with the failure
  // recorded.
  void use_tier(std::string_view tier) {
    ASSERT_TRUE(set_config_value(db(), "notes_model_override", tier).has_value());
  }

  void run(const NoteGenJob& job, std::stop_token stop = {}) {
    run_note_generation(app(), job, std::move(stop));
  }
  static NoteGenJob job(const std::string& id) { return NoteGenJob{id, {}, {}, false, false}; }

  // load_session gives two layers, a read that failed and a session that is not there. Either one
  // fails the test, and an empty Session is returned so that the caller's next checks do not read
  // through an empty optional.
  Session session(const std::string& id) {
    auto s = load_session(db(), id);
    EXPECT_TRUE(s && *s);
    return s && *s ? **s : Session{};
  }
  // The run's events, names only, in order (repeated notes-token events folded into one).
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& e : records_.test().events().events()) {
      if (!e.name.starts_with("notes-")) continue;
      // Only neighbours are folded: token, token, done, token becomes token, done, token, so the
      // tokens of a later run still show.
      if (e.name == "notes-token" && !out.empty() && out.back() == "notes-token") continue;
      out.push_back(e.name);
    }
    return out;
  }
  std::vector<Json> payloads(const std::string& name) {
    std::vector<Json> out;
    for (const auto& e : records_.test().events().events()) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }
  // Joins the tokens of every run so far, so it equals one answer only after a single run with a
  // single attempt.
  std::string streamed_text() {
    std::string out;
    for (const auto& p : payloads("notes-token")) out += p["token"].get<std::string>();
    return out;
  }

  AppHandle& app() { return records_.test().app(); }
  AppDb& db() { return records_.db(); }
  RecordsApp& records() { return records_; }
  RecordingEvents& events() { return records_.test().events(); }

 private:
  RecordsApp records_;
};

}  // namespace tess::testing
