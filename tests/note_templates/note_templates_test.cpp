/*
 * Pins the built-in note templates from the embedded JSON bytes up to the command that lists them.
 * The embedded files are checked byte by byte, then the parsed list is compared with a table,
 * written back to JSON and read again. The reader is tested by changing pieces of one small valid
 * text and comparing the result or the exact error message. Lookup by id is checked against the
 * addresses of the shared list's elements, with the log file showing when the fallback was taken.
 * List order matters throughout, because several tests reach templates by index.
 */
#include "note_templates/note_templates.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/assembly.hpp"
#include "lib/dispatcher.hpp"
#include "lib/log.hpp"
#include "util/embedded.hpp"

namespace tess {
namespace {

// The order is that of the built-in list: the command test below compares kIds[i] with element i,
// so a new or moved template has to change here as well.
constexpr const char* kIds[] = {"soap", "dap", "birp", "girp", "pirp", "sirp"};

// Changes the first occurrence only. A piece that is not found fails the test and leaves the text
// as it was, so a mistyped case cannot pass unnoticed. EXPECT is used because ASSERT needs a
// function that returns void.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(BuiltinTemplateFiles, HaveTheirExactSizesAndCrlfLayout) {
  // The sizes are byte counts with the carriage returns included, so turning CRLF into LF fails
  // here as well. An intended edit to a template needs its new size entered.
  const std::pair<const char*, std::size_t> sizes[] = {{"soap", 8918}, {"dap", 2741},
                                                       {"birp", 5975}, {"girp", 6287},
                                                       {"pirp", 5920}, {"sirp", 6384}};
  for (const auto& [id, size] : sizes) {
    auto text = embedded_file(std::string("note_templates/") + id + ".json");
    // Stops the test before the optional is dereferenced below.
    ASSERT_TRUE(text.has_value()) << id;
    EXPECT_EQ(text->size(), size) << id;
    // Ties the file name to the id inside it, and fixes id as the first key with a two-space
    // indent.
    EXPECT_TRUE(text->starts_with("{\r\n  \"id\": \"" + std::string(id) + "\",\r\n")) << id;
    EXPECT_TRUE(text->ends_with("\"\r\n}\r\n")) << id;
    // Every line feed belongs to a CRLF pair.
    for (std::size_t i = 0; i < text->size(); ++i) {
      if ((*text)[i] == '\n') {
        // The i > 0 test comes first, so a line feed at the very start fails the check instead of
        // reading before the text.
        ASSERT_TRUE(i > 0 && (*text)[i - 1] == '\r') << id << " at " << i;
      }
    }
  }
}

TEST(BuiltinTemplates, HoldTheSixFormatsInTableOrder) {
  // One row per template. The example flag says only whether an example is present; its text is
  // checked separately for soap after the loop.
  struct Expected {
    const char* id;
    const char* name;
    NoteStyle style;
    bool example;
    std::vector<std::tuple<std::string, std::string, FieldRole>> fields;
  };
  // These three tuples are shared between rows: plan closes all six formats, while intervention
  // and response sit in the four-field formats other than soap. Both map onto the roles that soap
  // gives to its objective and assessment.
  const std::tuple<std::string, std::string, FieldRole> intervention{"intervention", "Intervention",
                                                                     FieldRole::Objective};
  const std::tuple<std::string, std::string, FieldRole> response{"response", "Response",
                                                                 FieldRole::Assessment};
  const std::tuple<std::string, std::string, FieldRole> plan{"plan", "Plan", FieldRole::Plan};
  const Expected expected[] = {
      {"soap",
       "SOAP",
       NoteStyle::Detailed,
       true,
       {{"subjective", "Subjective", FieldRole::Subjective},
        {"objective", "Objective", FieldRole::Objective},
        {"assessment", "Assessment", FieldRole::Assessment},
        plan}},
      {"dap",
       "DAP",
       NoteStyle::Compact,
       false,
       {{"data", "Data", FieldRole::Subjective},
        {"assessment", "Assessment", FieldRole::Assessment},
        plan}},
      {"birp",
       "BIRP",
       NoteStyle::Compact,
       false,
       {{"behavior", "Behavior", FieldRole::Subjective}, intervention, response, plan}},
      {"girp",
       "GIRP",
       NoteStyle::Compact,
       false,
       {{"goal", "Goal", FieldRole::Subjective}, intervention, response, plan}},
      {"pirp",
       "PIRP",
       NoteStyle::Compact,
       false,
       {{"problem", "Problem", FieldRole::Subjective}, intervention, response, plan}},
      {"sirp",
       "SIRP",
       NoteStyle::Compact,
       false,
       {{"situation", "Situation", FieldRole::Subjective}, intervention, response, plan}},
  };
  const auto& list = builtin_note_templates();
  // A wrong count has to end the test here, since the loop indexes both the list and the table up
  // to 5.
  ASSERT_EQ(list.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    const auto& t = list[i];
    const auto& e = expected[i];
    SCOPED_TRACE(e.id);
    EXPECT_EQ(t.id, e.id);
    EXPECT_EQ(t.name, e.name);
    EXPECT_EQ(t.schema_version, 1u);
    EXPECT_EQ(t.style, e.style);
    EXPECT_EQ(t.example.has_value(), e.example);
    EXPECT_EQ(t.recap.style, "bullets");
    EXPECT_FALSE(t.description.empty());
    // Guards e.fields[k] below in the same way: with a field too many, the loop would read past
    // the table's row.
    ASSERT_EQ(t.fields.size(), e.fields.size());
    for (std::size_t k = 0; k < t.fields.size(); ++k) {
      const auto& f = t.fields[k];
      // std::tie builds a tuple of references, so the three members are compared with the expected
      // tuple in one step and without copies.
      EXPECT_EQ(std::tie(f.id, f.label, f.role), e.fields[k]);
      EXPECT_EQ(f.fill, FieldFill::Model);
      EXPECT_TRUE(f.required);
      // The optional is tested before it is dereferenced, so a missing text fails the check rather
      // than reading an empty optional.
      EXPECT_TRUE(f.lite && !f.lite->empty());
      EXPECT_TRUE(f.synthesis && !f.synthesis->empty());
      EXPECT_FALSE(f.instructions.empty());
      EXPECT_FALSE(f.hint.empty());
      // The model's answer carries the recap under its own key beside the field ids, so a field
      // with this id would collide with it.
      EXPECT_NE(f.id, "recap");
    }
    // Every plan field shares its hint and lite text.
    EXPECT_EQ(t.fields.back().hint, list[0].fields.back().hint);
    EXPECT_EQ(t.fields.back().lite, list[0].fields.back().lite);
  }
  EXPECT_EQ(list[0].description, "The standard structured format. Four sections.");
  EXPECT_TRUE(list[0].example->starts_with("SUBJECTIVE: Client reported increased anxiety"));
  // The four-section formats share their last three fields.
  for (std::size_t i = 3; i < 6; ++i) {
    // Index 2 is birp, the reference for girp, pirp and sirp. The + 1 skips the first field, where
    // these formats differ, and leaves intervention, response and plan to compare in full.
    EXPECT_EQ(std::vector<Field>(list[i].fields.begin() + 1, list[i].fields.end()),
              std::vector<Field>(list[2].fields.begin() + 1, list[2].fields.end()));
  }
  // The risk placeholder survives in soap's objective synthesis text for the prompt to fill.
  EXPECT_NE(list[0].fields[1].synthesis->find("{risk_sentence}"), std::string::npos);
}

// Writing and reading must be inverses: each built-in template becomes JSON text and comes back
// equal, with no member lost on the way.
TEST(NoteTemplateJson, BuiltinsRoundTripInWriterKeyOrder) {
  for (const auto& t : builtin_note_templates()) {
    SCOPED_TRACE(t.id);
    Json written = to_json(t);
    std::vector<std::string> keys;
    // The expected order is not alphabetical, so this also relies on Json keeping keys in the
    // order they were inserted.
    for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "schema_version", "name", "description",
                                              "fields", "recap", "example", "style"}));
    std::vector<std::string> field_keys;
    // Looking at the first field is enough for the key order of one field object; the comparison
    // at the end of the loop covers the contents of all fields.
    for (auto it = written["fields"][0].begin(); it != written["fields"][0].end(); ++it) {
      field_keys.push_back(it.key());
    }
    EXPECT_EQ(field_keys, (std::vector<std::string>{"id", "label", "role", "fill", "instructions",
                                                    "lite", "synthesis", "hint", "required"}));
    EXPECT_EQ(written["style"], t.id == "soap" ? "detailed" : "compact");
    EXPECT_EQ(written["fields"][0]["role"], "subjective");
    EXPECT_EQ(written["fields"][0]["fill"], "model");
    auto back = read_note_template(written.dump(2));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, t);
  }
}

// A small valid template text; the cases below change one piece of it.
constexpr std::string_view kMinimal = R"({
  "id": "x", "schema_version": 7, "name": "X", "description": "d",
  "fields": [
    {"id": "a", "label": "A", "role": "plan", "fill": "model", "instructions": "i",
     "lite": "l", "synthesis": "s", "hint": "h", "required": false}
  ],
  "recap": {"style": "bullets"}
})";

TEST(NoteTemplateReader, ReadsDefaultsEnumFormsAndSkipsUnknownKeys) {
  // The unchanged text is the baseline. It has neither style nor example, which shows their
  // defaults: compact and absent.
  auto base = read_note_template(kMinimal);
  ASSERT_TRUE(base.has_value()) << base.error();
  EXPECT_EQ(base->schema_version, 7u);
  EXPECT_EQ(base->style, NoteStyle::Compact);
  EXPECT_FALSE(base->example.has_value());
  EXPECT_EQ(base->fields[0].role, FieldRole::Plan);
  EXPECT_EQ(base->fields[0].lite, "l");

  auto detailed =
      read_note_template(replaced(std::string(kMinimal), R"("recap": {"style": "bullets"})",
                                  R"("recap": {"style": "bullets"}, "style": "detailed")"));
  ASSERT_TRUE(detailed.has_value()) << detailed.error();
  EXPECT_EQ(detailed->style, NoteStyle::Detailed);

  // An enum value may also be written as an object whose single key is the name and whose value is
  // null. The inner call changes fill and the outer one changes role, so both are read from the
  // same text.
  auto object_enums = read_note_template(replaced(
      replaced(std::string(kMinimal), R"("fill": "model")", R"("fill": {"metadata": null})"),
      R"("role": "plan")", R"("role": {"other": null})"));
  ASSERT_TRUE(object_enums.has_value()) << object_enums.error();
  EXPECT_EQ(object_enums->fields[0].fill, FieldFill::Metadata);
  EXPECT_EQ(object_enums->fields[0].role, FieldRole::Other);

  auto no_lite = read_note_template(replaced(std::string(kMinimal), R"("lite": "l", )", ""));
  auto null_lite =
      read_note_template(replaced(std::string(kMinimal), R"("lite": "l")", R"("lite": null)"));
  ASSERT_TRUE(no_lite.has_value() && null_lite.has_value());
  EXPECT_FALSE(no_lite->fields[0].lite.has_value());
  // A missing lite and a null lite give equal templates. The writer puts out null for both, which
  // is why its output reads back to the same value.
  EXPECT_EQ(*no_lite, *null_lite);
  EXPECT_TRUE(to_json(*no_lite)["fields"][0]["lite"].is_null());
  EXPECT_TRUE(to_json(*no_lite)["example"].is_null());

  // Unknown keys, of any value, at every level read like the same text without them.
  std::string extra = replaced(std::string(kMinimal), R"("hint": "h")",
                               R"("hint": "h", "Hint": [1, {"deep": {"x": null}}])");
  extra = replaced(extra, R"("style": "bullets")", R"("style": "bullets", "extra": 5)");
  // The skipped object has an id of its own. It must neither replace the template's id nor count
  // as a repeat of it, because keys are compared within one object.
  extra = replaced(extra, R"("id": "x")", R"("id": "x", "unknown": {"id": 1, "id2": "x"})");
  auto skipped = read_note_template(extra);
  ASSERT_TRUE(skipped.has_value()) << skipped.error();
  EXPECT_EQ(*skipped, *base);
}

TEST(NoteTemplateReader, RefusesDuplicatesMissingKeysWrongTypesAndUnknownValues) {
  // Each row swaps one piece of the minimal text and names the complete error, so a change of
  // wording in the reader has to be repeated here.
  struct Case {
    std::string from;
    std::string to;
    std::string error;
  };
  // The version rows sit on the edges of the range: -1 is just below it, and 4294967296 is 2^32,
  // the first value too large. 1.0 is refused although it is whole, since it is written as a
  // floating-point number. The two fill objects fail because the tag's value must be null and
  // there must be exactly one tag.
  const Case cases[] = {
      {R"("name": "X")", R"("name": "X", "name": "Y")", "duplicate key `name`"},
      {R"("hint": "h")", R"("hint": "h", "hint": "h")", "duplicate key `hint`"},
      {R"("style": "bullets")", R"("style": "bullets", "style": "x")", "duplicate key `style`"},
      // A repeat inside a value that is otherwise skipped is still a repeat.
      {R"("id": "x")", R"("id": "x", "other": {"k": 1, "k": 2})", "duplicate key `k`"},
      {R"(,
  "recap": {"style": "bullets"})",
       "", "missing key `recap` in the template"},
      {R"(, "hint": "h")", "", "missing key `hint` in fields[0]"},
      {R"("style": "bullets")", R"("Style": "bullets")", "missing key `style` in recap"},
      {R"("role": "plan")", R"("role": "Plan")",
       "unknown value `Plan` for `role` in fields[0], expected one of `subjective`, `objective`, "
       "`assessment`, `plan`, `other`"},
      {R"("fill": "model")", R"("fill": {"human": null})",
       "unknown value `human` for `fill` in fields[0], expected one of `model`, `metadata`"},
      {R"("fill": "model")", R"("fill": {"model": 1})", "`fill` in fields[0] must be a string"},
      {R"("fill": "model")", R"("fill": {"model": null, "metadata": null})",
       "`fill` in fields[0] must be a string"},
      {R"("role": "plan")", R"("role": 3)", "`role` in fields[0] must be a string"},
      {R"("schema_version": 7)", R"("schema_version": -1)",
       "`schema_version` in the template must be a non-negative integer below 2^32"},
      {R"("schema_version": 7)", R"("schema_version": 4294967296)",
       "`schema_version` in the template must be a non-negative integer below 2^32"},
      {R"("schema_version": 7)", R"("schema_version": 1.0)",
       "`schema_version` in the template must be a non-negative integer below 2^32"},
      {R"("required": false)", R"("required": "false")",
       "`required` in fields[0] must be a boolean"},
      {R"("lite": "l")", R"("lite": 5)", "`lite` in fields[0] must be a string or null"},
      {R"("name": "X")", R"("name": null)", "`name` in the template must be a string"},
      {R"("recap": {"style": "bullets"})", R"("recap": "bullets")",
       "`recap` in the template must be an object"},
      {"\"fields\": [", "\"fields\": [7, ", "fields[0] must be an object"},
  };
  for (const auto& c : cases) {
    auto result = read_note_template(replaced(std::string(kMinimal), c.from, c.to));
    ASSERT_FALSE(result.has_value()) << c.to;
    EXPECT_EQ(result.error(), c.error) << c.to;
  }
  // The column can be counted by hand: on the second line two spaces are followed by the quoted
  // name in columns 3 to 8, the colon in 9, a space in 10 and the stray brace in 11.
  auto syntax = read_note_template(R"({"id": "x",
  "name": })");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_NE(syntax.error().find("line 2, column 11"), std::string::npos) << syntax.error();
  // The message must not begin with the JSON library's own exception prefix.
  EXPECT_FALSE(syntax.error().starts_with("[json.exception"));
  // A repeat that comes before a syntax error is the first error of the text.
  auto both = read_note_template(R"({"id": "x", "id": "y", )");
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error(), "duplicate key `id`");
  // Valid JSON of another type gets its own message, apart from syntax errors and missing keys.
  auto list = read_note_template("[]");
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error(), "the template must be a JSON object");
}

// Returns the whole log so far. If the file cannot be opened nothing is copied and the result is
// empty, so an absent log and an empty one look the same to the caller.
std::string read_log(const std::filesystem::path& dir) {
  std::ifstream in(dir / "tessarine.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(TemplateById, FindsExactIdsAndFallsBackToSoapWithAWarning) {
  auto dir =
      std::filesystem::temp_directory_path() / ("tess-templates-" + std::to_string(::getpid()));
  // A directory left by an earlier run with the same process id would bring old log lines into the
  // checks.
  std::filesystem::remove_all(dir);
  // The log has to be in place before the first lookup, or the warnings would not reach the file
  // read below.
  ASSERT_TRUE(log::install(dir, false).has_value());

  for (const char* id : kIds) EXPECT_EQ(template_by_id(id).id, id);
  // Comparing addresses shows that a lookup hands out the element of the shared list and not a
  // copy.
  EXPECT_EQ(&template_by_id("dap"), &builtin_note_templates()[1]);
  EXPECT_EQ(read_log(dir), "");

  // Matching is exact: neither letter case nor a trailing space is forgiven. For the empty id the
  // message simply has nothing between its space and the semicolon.
  for (std::string id : {"SOAP", "", "soap ", "unknown"}) {
    EXPECT_EQ(&template_by_id(id), &builtin_note_templates()[0]) << id;
    std::string line = "[app_lib::note_templates][WARN] note_templates: unknown template id " + id +
                       "; falling back to soap\n";
    // Warnings pile up in one file, so only its end is compared. Reading straight after the lookup
    // also requires the line to be written by the time the call returns.
    EXPECT_TRUE(read_log(dir).ends_with(line)) << read_log(dir);
  }
  // The log is released before its directory is deleted.
  log::uninstall();
  std::filesystem::remove_all(dir);
}

TEST(TemplateById, ConcurrentFirstLookupsShareOneList) {
  // Each thread writes its own slot, and both joins come before the reads, so the array itself
  // needs no lock.
  const NoteTemplate* seen[2] = {nullptr, nullptr};
  std::thread a([&] { seen[0] = &template_by_id("girp"); });
  std::thread b([&] { seen[1] = &template_by_id("girp"); });
  a.join();
  b.join();
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0], &builtin_note_templates()[3]);
}

// Drops whatever is sent to it. The app handle takes an event sink, and the list command is judged
// by its answer alone.
class NullEvents : public EventSink {
 public:
  void deliver(const std::string&, const std::string&) override {}
};

TEST(ListNoteTemplatesCommand, AnswersTheSixTemplatesInOrder) {
  AppHandle app(Folders{}, std::make_shared<NullEvents>(), std::make_shared<WindowOps>(), 1);
  // Stays empty until the callback runs, which separates no answer at all from an answer that
  // reports failure.
  std::optional<std::pair<bool, Json>> answer;
  app_dispatcher().call(app, "cmd_list_note_templates", Json::object(),
                        [&](bool ok, Json value) { answer.emplace(ok, std::move(value)); });
  // Nothing waits here, so the command has to answer before call returns. The callback also holds
  // answer by reference, which is valid only while this test's frame lives.
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->first) << answer->second.dump();
  const Json& list = answer->second;
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(kIds[i]);
    EXPECT_EQ(list[i]["id"], kIds[i]);
    // The command must give the same JSON as the writer; the checks around it restate the parts
    // that differ between templates.
    EXPECT_EQ(list[i], to_json(builtin_note_templates()[i]));
    EXPECT_EQ(list[i]["style"], i == 0 ? "detailed" : "compact");
    EXPECT_EQ(list[i]["example"].is_string(), i == 0);
    // The key is written as null for the other five templates rather than left out.
    EXPECT_EQ(list[i]["example"].is_null(), i != 0);
    for (const auto& field : list[i]["fields"]) {
      EXPECT_TRUE(field["lite"].is_string());
      EXPECT_TRUE(field["synthesis"].is_string());
      EXPECT_EQ(field["fill"], "model");
    }
  }
}

}  // namespace
}  // namespace tess
