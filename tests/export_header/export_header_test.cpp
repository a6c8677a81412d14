#include "export_header/export_header.hpp"

#include <gtest/gtest.h>

namespace tess {
namespace {

TEST(ExportHeaderFields, KeepsKnownIdsInOrderAndRejectsWhatIsNotAStringArray) {
  using Fields = std::vector<std::string>;
  const struct {
    std::string stored;
    std::optional<Fields> parsed;
  } cases[] = {
      {"[]", Fields{}},
      {R"(["diagnosis","client"])", Fields{"diagnosis", "client"}},
      {R"( ["cpt","Client","office","office"] )", Fields{"cpt", "office", "office"}},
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
