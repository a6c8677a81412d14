/*
 * Checks the CPT code catalog and the default code chosen for each kind of session. The catalog
 * tests compare the built-in entries with fixed counts, codes and minute ranges, then feed CSV
 * text straight to the line splitter and the parser. The defaults tests each build their own
 * RecordsApp and store codes either through cmd_set_cpt_default or directly with set_config_value.
 * Both routes end in app_config under keys that start with cpt_default_, so what one writes is
 * seen by cmd_get_cpt_defaults and effective_cpt_default.
 */
#include "cpt/cpt.hpp"

#include <gtest/gtest.h>

#include <set>

#include "db/db.hpp"
#include "support/records_app.hpp"

namespace tess {
namespace {

using testing::RecordsApp;

// Scans for an exact match and returns null when there is none. The pointer refers into the
// sequence cpt_catalog() yields, so it is usable only because that sequence outlives the call; a
// catalog returned by value would leave it dangling.
const CptCode* find_code(std::string_view code) {
  for (const auto& entry : cpt_catalog()) {
    if (entry.code == code) return &entry;
  }
  return nullptr;
}

TEST(CptCatalog, BuiltInTextParsesIntoAllThirtySixCodes) {
  const auto& catalog = cpt_catalog();
  ASSERT_EQ(catalog.size(), 36u);
  EXPECT_EQ(catalog.front().code, "90791");
  EXPECT_EQ(catalog.back().code, "96139");
  std::set<std::string> add_ons;
  std::set<std::string> codes;
  for (const auto& entry : catalog) {
    codes.insert(entry.code);
    if (entry.add_on) add_ons.insert(entry.code);
    EXPECT_FALSE(entry.label.empty()) << entry.code;
    EXPECT_FALSE(entry.category.empty()) << entry.code;
  }
  // The set drops duplicates, so 36 here together with 36 entries above proves that no code occurs
  // twice.
  EXPECT_EQ(codes.size(), 36u);
  EXPECT_EQ(add_ons, (std::set<std::string>{"90833", "90836", "90838", "90840", "90785", "90863",
                                            "96121", "96131", "96133", "96137", "96139"}));
  // An empty bound means the code has no limit on that side: 90837 starts at 53 minutes and is
  // open-ended, while 90791 has no time range at all. Rows without a label leave the wording
  // unchecked.
  const struct {
    const char* code;
    const char* category;
    std::optional<std::uint32_t> min, max;
    const char* label = nullptr;  // where the catalog's wording is fixed
  } rows[] = {
      {"90791", "Diagnostic Evaluation", std::nullopt, std::nullopt},
      {"90832", "Individual Psychotherapy", 16, 37},
      {"90837", "Individual Psychotherapy", 53, std::nullopt,
       "Psychotherapy, 60 minutes with patient"},
      {"90845", "Individual Psychotherapy", std::nullopt, std::nullopt, "Psychoanalysis"},
      {"90846", "Family Psychotherapy", 26, std::nullopt},
      {"96136", "Psychological Testing", 16, 45},
  };
  for (const auto& r : rows) {
    const CptCode* entry = find_code(r.code);
    // Must stop the test, not just record a failure, because the lines below dereference the
    // entry.
    ASSERT_NE(entry, nullptr) << r.code;
    EXPECT_EQ(entry->category, r.category);
    if (r.label != nullptr) {
      EXPECT_EQ(entry->label, r.label);
    }
    EXPECT_EQ(entry->min_minutes, r.min) << r.code;
    EXPECT_EQ(entry->max_minutes, r.max) << r.code;
  }
  EXPECT_TRUE(is_known_cpt_code("90785"));
  // The lookup does not trim, so a leading blank turns a known code into an unknown one.
  EXPECT_FALSE(is_known_cpt_code(" 90837"));
  EXPECT_FALSE(is_known_cpt_code("99999"));
}

// The number of fields is the number of commas outside quotes plus one, so an empty line still
// gives one empty field. Quotes may open in the middle of a field, a doubled quote inside quotes
// gives one quote, an unclosed quote runs to the end of the line, and blanks are kept.
TEST(CptCatalog, SplitsCsvLinesWithQuotes) {
  const struct {
    std::string line;
    std::vector<std::string> fields;
  } cases[] = {
      {"a,b", {"a", "b"}},
      {"", {""}},
      {"a,", {"a", ""}},
      {R"("x, y",z)", {"x, y", "z"}},
      {R"("say ""hi""",x)", {"say \"hi\"", "x"}},
      {R"(a"b"c)", {"abc"}},
      {R"("unclosed,rest)", {"unclosed,rest"}},
      {" a , b ", {" a ", " b "}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_csv_line(c.line), c.fields) << c.line;
}

TEST(CptCatalog, ParsesHeaderByNameAndSkipsWhatItCannotUse) {
  // Blank lines before the header are skipped, and the unknown column x is ignored. Cells are
  // trimmed, so " 30 " gives 30 and "+60" gives 60. Minutes that are negative, a bare sign, "7a"
  // or 4294967296, one above the 32-bit maximum, become empty without losing the row. The flag
  // ignores case, but "yes" is not true.
  const std::string text =
      "\r\n  \nmax_minutes,code,x,label,category,min_minutes,add_on\r\n"
      "+60, 1 ,,One,Cat, 30 ,TRUE\r\n"
      "-5,2,,Two,Cat,+,yes\r\n"
      "4294967295,3,,Three,Cat,4294967296,True\n"
      "too,short\r\n"
      " \t \r\n"
      "7a,4,,\"Four, quoted\",Cat,,false";
  const auto catalog = parse_cpt_catalog(text);
  // Six lines follow the header; the short one and the blank one are dropped. The assertion also
  // keeps the loop below within expected.
  ASSERT_EQ(catalog.size(), 4u);
  const struct {
    const char* code;
    const char* label;
    bool add_on;
    std::optional<std::uint32_t> min, max;
  } expected[] = {
      {"1", "One", true, 30, 60},
      {"2", "Two", false, std::nullopt, std::nullopt},
      {"3", "Three", true, std::nullopt, 4294967295u},
      {"4", "Four, quoted", false, std::nullopt, std::nullopt},
  };
  for (std::size_t i = 0; i < catalog.size(); ++i) {
    EXPECT_EQ(catalog[i].code, expected[i].code);
    EXPECT_EQ(catalog[i].label, expected[i].label);
    EXPECT_EQ(catalog[i].category, "Cat");
    EXPECT_EQ(catalog[i].add_on, expected[i].add_on) << i;
    EXPECT_EQ(catalog[i].min_minutes, expected[i].min) << i;
    EXPECT_EQ(catalog[i].max_minutes, expected[i].max) << i;
  }
  // This header lacks max_minutes, so the result is empty even though its row fits the header.
  EXPECT_TRUE(
      parse_cpt_catalog("code,label,category,add_on,min_minutes\r\n1,a,b,true,5\r\n").empty());
  EXPECT_TRUE(parse_cpt_catalog(" \r\n\n").empty());
}

TEST(CptDefaults, BuiltInDefaultsUntilConfiguredAndConfiguredOnesTrimmed) {
  RecordsApp t;
  const Json builtin = {{"individual", "90837"}, {"couples", "90847"}, {"group", "90853"}};
  EXPECT_EQ(t.call("cmd_get_cpt_defaults").value, builtin);

  auto set = t.call("cmd_set_cpt_default", {{"sessionType", "couples"}, {"code", "90846"}});
  ASSERT_TRUE(set.ok) << set.value.dump();
  EXPECT_TRUE(set.value.is_null());
  EXPECT_EQ(t.value<std::string>("SELECT value FROM app_config WHERE key = 'cpt_default_couples'"),
            "90846");
  // 90785 is an add-on code and is still accepted: the command checks that the catalog has the
  // code, not that it suits the session type.
  ASSERT_TRUE(t.call("cmd_set_cpt_default", {{"sessionType", "group"}, {"code", "90785"}}).ok);

  // Values stored by other means are not checked against the catalog when read.
  ASSERT_TRUE(set_config_value(t.db(), "cpt_default_individual", " 12345 "));
  EXPECT_EQ(t.call("cmd_get_cpt_defaults").value,
            (Json{{"individual", "12345"}, {"couples", "90846"}, {"group", "90785"}}));
  // A stored value of blanks counts as unset, so the built-in code comes back.
  ASSERT_TRUE(set_config_value(t.db(), "cpt_default_individual", "  "));
  EXPECT_EQ(t.call("cmd_get_cpt_defaults").value["individual"], "90837");
}

TEST(CptDefaults, SetDefaultRefusesUnknownTypesAndCodesAsReceived) {
  RecordsApp t;
  // Each case has a single fault, so the order of the two checks is not pinned down. The message
  // repeats the code untrimmed, which is why " 90837" shows two blanks after the colon.
  const struct {
    const char* type;
    const char* code;
    const char* error;
  } cases[] = {
      {"Individual", "90837", "Unknown session type: Individual"},
      {"family", "90837", "Unknown session type: family"},
      {"individual", "99999", "Unknown CPT code: 99999"},
      {"individual", " 90837", "Unknown CPT code:  90837"},
      {"individual", "", "Unknown CPT code: "},
  };
  for (const auto& c : cases) {
    auto answer = t.call("cmd_set_cpt_default", {{"sessionType", c.type}, {"code", c.code}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, c.error);
  }
  EXPECT_EQ(t.value<std::int64_t>("SELECT COUNT(*) FROM app_config WHERE key LIKE 'cpt_default_%'"),
            0);
}

TEST(CptDefaults, EffectiveDefaultPrefersTheSessionsOwnCode) {
  RecordsApp t;
  ASSERT_TRUE(set_config_value(t.db(), "cpt_default_individual", "90834"));
  ASSERT_TRUE(set_config_value(t.db(), "cpt_default_family", " 90849 "));
  // The session's own code comes first, trimmed, then the configured one, then the built-in one. A
  // blank own code counts as none. The type matters only for the fallbacks: "triad" resolves to
  // nothing alone, but to 90853 when the session carries that code.
  const struct {
    std::optional<std::string_view> own;
    std::string_view type;
    std::optional<std::string> effective;
  } cases[] = {
      {" 90832 ", "individual", "90832"},    {"  ", "individual", "90834"},
      {std::nullopt, "individual", "90834"}, {std::nullopt, "couples", "90847"},
      {std::nullopt, "family", "90849"},     {std::nullopt, "triad", std::nullopt},
      {"90853", "triad", "90853"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(effective_cpt_default(t.db(), c.own, c.type), c.effective) << c.type;
  }
}

TEST(CptDefaults, UnreadableSettingsFailTheCommandButNotTheResolution) {
  RecordsApp t;
  t.exec("DROP TABLE app_config");
  auto answer = t.call("cmd_get_cpt_defaults");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "The database could not complete this. The details are in the log.");
  // A failed settings read is treated here like an unset one, so the built-in group code is still
  // found.
  EXPECT_EQ(effective_cpt_default(t.db(), std::nullopt, "group"), "90853");
  // Type and code are both valid, so this error can only come from the database and not from the
  // argument checks.
  EXPECT_EQ(t.call("cmd_set_cpt_default", {{"sessionType", "group"}, {"code", "90853"}}).value,
            "The database could not complete this. The details are in the log.");
}

}  // namespace
}  // namespace tess
