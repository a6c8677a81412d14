/*
 * Runs a table of stored texts through parse_export_header_fields and compares each result with
 * the expected field list, or with no value where the text must be refused.
 */
#include "export_header/export_header.hpp"

#include <gtest/gtest.h>

namespace tess {
namespace {

TEST(ExportHeaderFields, KeepsKnownIdsInCanonicalOrderAndRejectsWhatIsNotAStringArray) {
  using Fields = std::vector<std::string>;
  const struct {
    std::string stored;
    // An empty list and no value differ: ["bogus"] is accepted and leaves nothing, while a single
    // item that is not a string refuses the whole text.
    std::optional<Fields> parsed;
  } cases[] = {
      {"[]", Fields{}},
      {R"(["diagnosis","client"])", Fields{"client", "diagnosis"}},
      {R"( ["cpt","Client","office","office"] )", Fields{"office", "cpt"}},
      {R"(["diagnosis","cpt","office","counselor","client","client"])",
       Fields{"client", "counselor", "office", "cpt", "diagnosis"}},
      {R"(["bogus"])", Fields{}},
      {R"(["client",1])", std::nullopt},
      {"[1,2]", std::nullopt},
      {R"({"client":true})", std::nullopt},
      {R"("client")", std::nullopt},
      {"", std::nullopt},
      {"[\"client\"", std::nullopt},
      {"[\"client\"] []", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_export_header_fields(c.stored), c.parsed) << c.stored;
}

}  // namespace
}  // namespace tess
