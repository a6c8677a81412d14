/*
 * Tests the command table from several sides. The application's own table is checked for faults,
 * for covering the dispatcher's names and for matching the TypeScript client on disk, while small
 * tables built in the tests pin down the rules: how a declaration is judged, which type strings
 * admit null, which JSON values a type admits and how the client text is laid out. The last test
 * applies the rules at run time, sending calls through a Dispatcher whose handlers keep or break
 * their declarations and comparing the answers.
 */
#include "lib/contract.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "app/assembly.hpp"
#include "support/test_app.hpp"

namespace tess {
namespace {

// A path that cannot be opened gives an empty string rather than an error, so a caller has to
// check for empty. Binary mode keeps line endings as they are on disk, which an exact comparison
// with generated text depends on.
std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Fills the handler slot in tables that are handed to contract_faults or typescript_client and not
// to a Dispatcher.
CommandResult no_body(CallContext&) { return Json(nullptr); }

TEST(CommandContract, EveryCommandOfTheApplicationDeclaresAWellFormedContract) {
  const auto table = app_contract();
  EXPECT_EQ(contract_faults(table), std::vector<std::string>{});
  // Every command the dispatcher serves is in the contract, the ones on every lane alike.
  for (std::string_view name : app_dispatcher().names()) {
    // This looks in one direction: a served name that has no row fails, while a row that no
    // dispatcher name matches would pass here.
    EXPECT_TRUE(std::ranges::any_of(table, [&](const CommandSpec& s) { return s.name == name; }))
        << name;
  }
}

// The declared mode of a command is the one the interface's contract gives it; where the body
// waits for a person or reads a whole recording, its lane keeps that wait off the window and
// off the serial lane whatever the mode.
TEST(CommandContract, ModesAndLanesOfTheCommandsThatWait) {
  struct Case {
    std::string_view name;
    Mode mode;
    Lane lane;
  };
  // Mode and lane are independent: the last two commands are Sync and still run on the Background
  // lane, so neither value can be derived from the other.
  const Case cases[] = {
      {"cmd_download_speakrs_models", Mode::Async, Lane::Independent},
      {"cmd_diagnose_bleed", Mode::Sync, Lane::Background},
      {"cmd_set_app_lock_enabled", Mode::Sync, Lane::Background},
  };
  for (const auto& c : cases) {
    const CommandSpec* spec = app_dispatcher().find(c.name);
    // Has to be an ASSERT, because the next lines dereference spec; a renamed command then ends
    // the test with its name instead of a crash.
    ASSERT_NE(spec, nullptr) << c.name;
    EXPECT_EQ(spec->mode, c.mode) << c.name;
    EXPECT_EQ(spec->lane, c.lane) << c.name;
  }
}

TEST(CommandContract, TheInterfaceClientIsTheOneWrittenFromTheTable) {
  const std::string written = read_file(TESSARINE_CLIENT_FILE);
  // Stops on a missing or empty client file, so that a wrong path is reported as the path and not
  // as an outdated client.
  ASSERT_FALSE(written.empty()) << TESSARINE_CLIENT_FILE;
  // The match is exact to the byte, so a change of a command's arguments, answer type or place in
  // the table needs the client written again. Comparing inside EXPECT_TRUE keeps both long texts
  // out of the failure output.
  EXPECT_TRUE(written == typescript_client(app_contract()))
      << "frontend/src/api/commands.ts is not the one the command table gives: run "
         "scripts/contract.sh";
}

TEST(CommandContract, FaultsOfDeclarations) {
  struct Case {
    CommandSpec spec;
    std::string fault;  // empty: none
  };
  // Each faulty row breaks one rule and expects one message. The first row gathers what must pass:
  // a bar inside quotes, nested brackets, and a semicolon within braces. In cmd_cross the bracket
  // opened by [ meets } first, and that one mismatch is the whole report although a ] follows. A
  // type made of a single blank counts as empty.
  const Case cases[] = {
      {{"cmd_fine", Mode::Sync, no_body, Lane::Shared,
        {{"patientId", "string"}, {"when", "Opt<string>", Presence::Omittable},
         {"kind", "'a|b' | 'c'"}, {"rows", "Record<string, number[]>[]"}},
        "{ id: string; at?: number } | null"},
       ""},
      {{"cmd_no_answer", Mode::Sync, no_body}, "cmd_no_answer: declares no answer type"},
      {{"cmd_snake", Mode::Sync, no_body, Lane::Shared, {{"patient_id", "string"}}, "null"},
       "cmd_snake: key patient_id is not a camelCase name"},
      {{"cmd_twice", Mode::Sync, no_body, Lane::Shared, {{"id", "string"}, {"id", "number"}}, "null"},
       "cmd_twice: key id is declared twice"},
      {{"cmd_open", Mode::Sync, no_body, Lane::Shared, {{"ids", "Array<string"}}, "null"},
       "cmd_open: the type of ids leaves a bracket open"},
      {{"cmd_cross", Mode::Sync, no_body, Lane::Shared, {}, "{ a: string[} ]"},
       "cmd_cross: the answer type closes a bracket with }"},
      {{"cmd_quote", Mode::Sync, no_body, Lane::Shared, {{"kind", "'info"}}, "null"},
       "cmd_quote: the type of kind leaves a quoted literal open"},
      {{"cmd_stray", Mode::Sync, no_body, Lane::Shared, {{"name", "string;\n"}}, "null"},
       "cmd_stray: the type of name holds \n"},
      {{"cmd_empty", Mode::Sync, no_body, Lane::Shared, {{"name", " "}}, "null"},
       "cmd_empty: the type of name is empty"},
  };
  for (const auto& c : cases) {
    const auto faults = contract_faults(std::span(&c.spec, 1));
    // Compares the whole list, so a second message for the same row fails the test just as a
    // missing one does.
    EXPECT_EQ(faults, c.fault.empty() ? std::vector<std::string>{} : std::vector{c.fault})
        << c.spec.name;
  }
  // Two rows sharing a name give one fault for the pair, not one for each row.
  const CommandSpec twice[] = {{"cmd_same", Mode::Sync, no_body, Lane::Shared, {}, "null"},
                               {"cmd_same", Mode::Sync, no_body, Lane::Shared, {}, "null"}};
  EXPECT_EQ(contract_faults(twice), std::vector<std::string>{"cmd_same: named twice"});
}

TEST(CommandContract, TypesThatAdmitNull) {
  // Null counts only at the top level of the type: as a member of the outer union, or through an
  // Opt that wraps the whole type. Null inside braces or type arguments, the quoted literal 'null'
  // and a name that merely starts with Null do not count, and neither does Opt as one member of a
  // union. Undefined counts like null, and blanks around the type are ignored.
  const std::pair<std::string_view, bool> cases[] = {
      {"string | null", true},       {"null", true},
      {" Opt<number> ", true},       {"string | undefined", true},
      {"string", false},             {"'null' | 'none'", false},
      {"{ a: string | null }", false}, {"Array<string | null>", false},
      {"Opt<string> | number", false}, {"Nullable", false},
  };
  for (const auto& [type, admits] : cases) EXPECT_EQ(type_admits_null(type), admits) << type;
}

TEST(CommandContract, AnswersAgainstTheirDeclaredType) {
  struct Case {
    std::string_view type;
    Json answer;
    bool admitted;
  };
  // Array elements are checked one by one, so ["a", 1] fails string[] because of its second
  // element. A named record is checked for shape only: an empty object passes as Session, but not
  // as Session[]. There is no coercion either, so 0 is not a boolean and "1" is not a number.
  const Case cases[] = {
      {"null", nullptr, true},
      {"null", "x", false},
      {"string | null", "x", true},
      {"string | null", 3, false},
      {"number", 2.5, true},
      {"boolean", 0, false},
      {"'protected' | 'plain' | 'none'", "plain", true},
      {"'protected' | 'plain' | 'none'", "open", false},
      {"string[]", Json::array({"a", "b"}), true},
      {"string[]", Json::array({"a", 1}), false},
      {"string | string[] | null", Json::array({"a"}), true},
      {"(number | null)[]", Json::array({1, nullptr}), true},
      {"Opt<number>", nullptr, true},
      {"Opt<number>", "1", false},
      {"Record<string, unknown>[]", Json::array({Json::object()}), true},
      {"{ id: string }", Json::array(), false},
      {"Session | null", Json::object(), true},
      {"Session[]", Json::object(), false},
      {"unknown", 7, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer_admitted(c.type, c.answer), c.admitted) << c.type << " " << c.answer.dump();
  }
}

TEST(CommandContract, TheClientListsEachCommandAndImportsTheRecordsItNames) {
  // Session appears first and in three rows, yet the expected import lists it once and after
  // Diagnosis, since the names are sorted. 'Patient' and 'Office' are quoted literals and must not
  // be imported.
  const CommandSpec table[] = {
      {"cmd_get_thing", Mode::Sync, no_body, Lane::Shared, {}, "Session | null"},
      {"cmd_set_thing", Mode::Sync, no_body, Lane::Shared,
       {{"id", "string"}, {"kind", "'Patient' | 'Office'", Presence::Omittable}}, "Opt<Record<string, Diagnosis>>"},
      {"cmd_long_one", Mode::Sync, no_body, Lane::Shared,
       {{"patientId", "string"}, {"filePath", "string"}, {"recordedDate", "string"},
        {"startedAt", "string", Presence::Omittable}, {"officeId", "string", Presence::Omittable},
        {"cptCode", "Opt<string>"}},
       "Session"},
      {"cmd_medium_one", Mode::Sync, no_body, Lane::Shared,
       {{"patientId", "string"}, {"filePath", "string"}, {"patientName", "string"},
        {"sessionId", "string"}},
       "Session[] | null"},
  };
  const std::string client = typescript_client(table);
  // Drops whatever precedes the import. If the import were absent, find would give npos and substr
  // would throw, which also fails the test.
  const auto body = client.substr(client.find("import type {"));
  // Entries keep the table's order and take one of three layouts by width. cmd_set_thing fits on
  // one line at 98 columns. cmd_medium_one would need 121, so its arguments and answer get a line
  // each, the arguments taking 84. The arguments of cmd_long_one would need 127 that way, so each
  // key gets its own line. An omittable key is written with ?, while an Opt type alone leaves the
  // key required.
  EXPECT_EQ(body,
            "import type {\n  Diagnosis,\n  Session,\n} from './records';\n\n"
            "type None = Record<string, never>;\n"
            "type Cmd<A, R> = { args: A; result: R };\n"
            "type Opt<T> = T | null | undefined;\n\n"
            "export interface Commands {\n"
            "  cmd_get_thing: Cmd<None, Session | null>;\n"
            "  cmd_set_thing: Cmd<{ id: string; kind?: 'Patient' | 'Office' }, "
            "Opt<Record<string, Diagnosis>>>;\n"
            "  cmd_long_one: Cmd<\n"
            "    {\n"
            "      patientId: string;\n"
            "      filePath: string;\n"
            "      recordedDate: string;\n"
            "      startedAt?: string;\n"
            "      officeId?: string;\n"
            "      cptCode: Opt<string>;\n"
            "    },\n"
            "    Session\n"
            "  >;\n"
            "  cmd_medium_one: Cmd<\n"
            "    { patientId: string; filePath: string; patientName: string; sessionId: string },\n"
            "    Session[] | null\n"
            "  >;\n"
            "}\n\n"
            "export type CommandName = keyof Commands;\n"
            "export type CommandArgs<K extends CommandName> = Commands[K]['args'];\n"
            "export type CommandResult<K extends CommandName> = Commands[K]['result'];\n");
}

CommandResult reads_declared(CallContext& c) {
  TESS_TRY(id, c.required<std::string>("id"));
  TESS_TRY(note, c.optional<std::string>("note"));
  return Json(id + "/" + note.value_or("-"));
}
// Serves two rows below: under a contract without secret the read itself must fail, and with no
// contract the same read succeeds and answers true.
CommandResult reads_undeclared(CallContext& c) {
  TESS_TRY(secret, c.optional<std::string>("secret"));
  return Json(secret.has_value());
}
CommandResult answers_text(CallContext&) { return Json("text"); }
CommandResult requires_note(CallContext& c) {
  TESS_TRY(note, c.required<std::string>("note"));
  return Json(note);
}

TEST(CommandContract, AHandlerReadsAndAnswersOnlyWhatItsContractDeclares) {
  testing::TestApp t;
  const std::vector<ArgSpec> declared = {{"id", "string"},
                                         {"note", "string", Presence::Omittable}};
  const Dispatcher d({
      {"cmd_reads_declared", Mode::Sync, reads_declared, Lane::Shared, declared, "string"},
      {"cmd_reads_undeclared", Mode::Sync, reads_undeclared, Lane::Shared, declared, "boolean"},
      {"cmd_requires_omittable", Mode::Sync, requires_note, Lane::Shared, declared, "string"},
      {"cmd_requires_nullable", Mode::Sync, requires_note, Lane::Shared,
       {{"note", "string | null"}}, "string"},
      {"cmd_answers_text", Mode::Sync, answers_text, Lane::Shared, {}, "number | null"},
      // No contract declared: read as the handler likes (tests' own tables).
      {"cmd_without_contract", Mode::Sync, reads_undeclared},
  });
  struct Case {
    std::string_view command;
    Json args;
    bool ok;
    Json answer;
  };
  // Both cmd_requires rows do send note and are still refused: the declaration decides, not the
  // arguments of the call, so the mismatch shows up even when the key happens to be present. A
  // nullable type counts as one that may be left out, just like Presence::Omittable. On failure,
  // answer holds the error text.
  const Case cases[] = {
      {"cmd_reads_declared", {{"id", "a"}}, true, "a/-"},
      {"cmd_reads_declared", {{"id", "a"}, {"note", "n"}}, true, "a/n"},
      {"cmd_reads_undeclared", {{"secret", "s"}}, false,
       "invalid args `secret` for command `cmd_reads_undeclared`: command cmd_reads_undeclared "
       "reads key secret, which its contract does not declare"},
      {"cmd_requires_omittable", {{"note", "n"}}, false,
       "invalid args `note` for command `cmd_requires_omittable`: command cmd_requires_omittable "
       "requires key note, which its contract lets the interface leave out"},
      {"cmd_requires_nullable", {{"note", "n"}}, false,
       "invalid args `note` for command `cmd_requires_nullable`: command cmd_requires_nullable "
       "requires key note, which its contract lets the interface leave out"},
      {"cmd_answers_text", Json::object(), false,
       "command cmd_answers_text answered a value that its contract's answer type number | null "
       "does not admit"},
      {"cmd_without_contract", {{"secret", "s"}}, true, true},
  };
  for (const auto& c : cases) {
    // The callback writes to this local by reference, so the iteration must wait on the future
    // before the promise goes out of scope. A command that never answered would hang the test
    // here.
    std::promise<std::pair<bool, Json>> answered;
    d.call(t.app(), std::string(c.command), c.args,
           [&](bool ok, Json value) { answered.set_value({ok, std::move(value)}); });
    const auto [ok, value] = answered.get_future().get();
    EXPECT_EQ(ok, c.ok) << c.command;
    EXPECT_EQ(value, c.answer) << c.command;
  }
}

}  // namespace
}  // namespace tess
