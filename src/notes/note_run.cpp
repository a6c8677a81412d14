// The run of one note-generation job.
#include "notes/note_run.hpp"

namespace tess {

void run_note_generation(AppHandle& app, const NoteGenJob& job, std::stop_token stop) {
  (void)app;
  (void)job;
  (void)stop;
}

}  // namespace tess
