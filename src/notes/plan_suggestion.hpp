// Treatment-plan suggestions: the model's evidence-based additions to a patient's plan, grounded
// in one session's transcript and streamed to the interface as they are written. Nothing is
// stored. Each suggestion runs on a thread of its own and can be cancelled.
#pragma once

#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/app.hpp"
#include "lib/dispatcher.hpp"
#include "util/util.hpp"

namespace tess {

// The user message of a suggestion for this transcript.
std::string plan_suggestion_message(std::string_view transcript);

// The suggestions that run, so that they can be cancelled and end with the application.
class PlanSuggestions {
 public:
  PlanSuggestions() = default;
  ~PlanSuggestions();
  PlanSuggestions(const PlanSuggestions&) = delete;
  PlanSuggestions& operator=(const PlanSuggestions&) = delete;

  // Starts a suggestion for the session's transcript as stored.
  void start(AppHandle& app, const std::string& session_id, std::string transcript);
  // Stops every suggestion of the session; a stopped one emits nothing further. Answers how
  // many were running.
  std::size_t cancel(const std::string& session_id);
  // Stops every suggestion and waits for their threads.
  void stop_all();

 private:
  struct Task {
    std::string session_id;
    Job thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  Guarded<std::vector<Task>> tasks_;
};

// The task: waits for the model server, asks for suggestions on the transcript (its start left
// out when the served context cannot hold all of it), streams the answer with
// plan-suggestion-token and ends with plan-suggestion-done or plan-suggestion-error.
void suggest_treatment_plan(AppHandle& app, const std::string& session_id,
                            const std::string& transcript, std::stop_token stop);

// cmd_suggest_treatment_plan, cmd_cancel_treatment_plan_suggestion.
std::vector<CommandSpec> plan_suggestion_commands();

}  // namespace tess
