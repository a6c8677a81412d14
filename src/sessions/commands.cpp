/*
 * Exposes reading and editing of stored sessions as named commands. Each handler takes its
 * arguments from the call context, fetches the shared database state, and passes both to a
 * function of the sessions module that does the work. The edits send their result through
 * session_answer, while the two reads build their JSON here. The table at the end ties command
 * names to handlers and declares argument and result types; handlers keep no state between calls.
 */
#include "sessions/internal.hpp"
#include "sessions/sessions.hpp"

namespace tess {
namespace {

using sessions_detail::session_answer;

// An unknown id is no error: it answers null, which the declared result type "Session | null"
// allows for.
CommandResult get_session(CallContext& c) {
  TESS_TRY(id, c.required<std::string>("id"));
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_TRY(session, load_session(*db, id));
  if (!session) return Json(nullptr);
  return session_to_json(*session);
}

// A patient without sessions gets an empty array, not null, and the order is that of
// list_sessions_for_patient.
CommandResult list_sessions(CallContext& c) {
  TESS_TRY(patient_id, c.required<std::string>("patientId"));
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_TRY(sessions, list_sessions_for_patient(*db, patient_id));
  Json out = Json::array();
  for (const auto& session : sessions) out.push_back(session_to_json(session));
  return out;
}

CommandResult update_session_transcript(CallContext& c) {
  TESS_TRY(session_id, c.required<std::string>("sessionId"));
  TESS_TRY(transcript, c.required<std::string>("transcript"));
  TESS_TRY(db, c.state<AppDb>("db"));
  return session_answer(update_transcript_text(*db, session_id, transcript));
}

CommandResult update_session_transcript_turns(CallContext& c) {
  TESS_TRY(session_id, c.required<std::string>("sessionId"));
  TESS_TRY(turns, c.required<std::vector<TranscriptTurn>>("turns"));
  TESS_TRY(db, c.state<AppDb>("db"));
  return session_answer(update_transcript_turns(*db, session_id, turns));
}

CommandResult delete_transcript(CallContext& c) {
  TESS_TRY(session_id, c.required<std::string>("sessionId"));
  TESS_TRY(db, c.state<AppDb>("db"));
  return session_answer(delete_session_transcript(*db, session_id));
}

// The code may be left out; the empty optional is then passed on to set_session_cpt rather than
// refused.
CommandResult set_cpt(CallContext& c) {
  TESS_TRY(session_id, c.required<std::string>("sessionId"));
  TESS_TRY(code, c.optional<std::string>("code"));
  TESS_TRY(db, c.state<AppDb>("db"));
  return session_answer(set_session_cpt(*db, session_id, code));
}

}  // namespace

// The argument names here repeat the keys the handlers ask for, such as "patientId", so renaming
// one means changing both places.
std::vector<CommandSpec> sessions_commands() {
  return {
      {"get_session", Mode::Sync, get_session, Lane::Shared, {{"id", "string"}}, "Session | null"},
      {"list_sessions", Mode::Sync, list_sessions, Lane::Shared,
          {{"patientId", "string"}}, "Session[]"},
      {"cmd_update_session_transcript", Mode::Sync, update_session_transcript, Lane::Shared,
          {{"sessionId", "string"}, {"transcript", "string"}}, "Session"},
      {"cmd_update_session_transcript_turns", Mode::Sync, update_session_transcript_turns, Lane::Shared,
          {
              {"sessionId", "string"},
              {"turns", "TranscriptTurn[]"},
          },
          "Session"},
      {"cmd_delete_session_transcript", Mode::Sync, delete_transcript, Lane::Shared,
          {{"sessionId", "string"}}, "Session"},
      {"cmd_set_session_cpt", Mode::Sync, set_cpt, Lane::Shared,
          {{"sessionId", "string"}, {"code", "Opt<string>"}}, "Session"},
  };
}

}  // namespace tess
