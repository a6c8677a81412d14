// The run of one note-generation job: from the stored session to the saved note, with the
// streamed answer passed to the interface as it is written.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>

#include "lib/app.hpp"

namespace tess {

// One job of the note-generation queue.
struct NoteGenJob {
  std::string session_id;
  std::optional<std::string> pre_prompt;
  std::optional<std::string> field_id;
  bool replace_all = false;
  bool reformat = false;
};

// The limits of a run's model calls. Tests shorten them; the defaults are the product's.
struct NoteRunLimits {
  std::chrono::milliseconds idle{std::chrono::seconds(90)};      // silence within a stream
  std::chrono::milliseconds head{std::chrono::seconds(1800)};    // request sent to response head
  std::chrono::milliseconds connect{std::chrono::seconds(10)};   // TCP connect
  std::chrono::milliseconds tokenize{std::chrono::seconds(60)};  // one /tokenize request
  std::size_t max_content_bytes = 256000;                        // answer text of one call
  std::size_t max_line_bytes = 65536;                            // one line of the stream
  // When set, replaces the token count above which a note takes two passes.
  std::optional<std::uint64_t> two_pass_token_threshold;
  // When set, replaces the words per extraction chunk of a two-pass note.
  std::optional<std::uint64_t> chunk_words;
};

// The limits a run uses: registered as shared state by tests, the defaults otherwise.
struct NoteRunSettings {
  NoteRunLimits limits;
};

// Turns one job into a stored note; the outcome reaches the interface only through the
// `notes-*` events and the database. A stop request ends the run where it stands: every wait
// checks it, a transfer in progress is aborted, and nothing is written or emitted after it,
// except that once the final answer has arrived the run finishes.
void run_note_generation(AppHandle& app, const NoteGenJob& job, std::stop_token stop);

}  // namespace tess
