/*
 * Drives the office commands through a test app and compares the office list after each change.
 * The list has the default first and then the others in creation order, with removed ones
 * included. The central rule is that one active office is the default for as long as there is an
 * active office; creating, removing and choosing a default all have to keep it. Removal marks the
 * row and does not delete it.
 */
#include "offices/offices.hpp"

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "support/records_app.hpp"

namespace tess {
namespace {

using testing::RecordsApp;

// gtest builds the fixture anew for each test, so every test begins with an app of its own and no
// offices. create() returns the new office, whose id the later calls need.
class Offices : public ::testing::Test {
 protected:
  Json create(const std::string& name, const std::string& address = "") {
    auto answer = t_.call("cmd_create_office", {{"name", name}, {"address", address}});
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    return answer.value;
  }
  // The list as "name:default:removed" lines, in list order.
  static std::vector<std::string> shape(const Json& list) {
    std::vector<std::string> out;
    for (const auto& o : list) {
      out.push_back(o["name"].get<std::string>() + (o["is_default"].get<bool>() ? ":default" : "") +
                    (o["archived_at"].is_null() ? "" : ":removed"));
    }
    return out;
  }
  std::vector<std::string> listed() { return shape(t_.call("cmd_list_offices").value); }

  RecordsApp t_;
};

using Shape = std::vector<std::string>;

TEST_F(Offices, OneActiveDefaultIsKeptThroughCreateAndRemove) {
  EXPECT_EQ(t_.call("cmd_list_offices").value, Json::array());
  const Json a = create("A");
  EXPECT_TRUE(a["is_default"].get<bool>());
  const Json b = create("B");
  EXPECT_FALSE(b["is_default"].get<bool>());
  const Json c = create("C");

  // A is the default, so its removal passes the role to B, the older of the two left.
  auto removed = t_.call("cmd_remove_office", {{"id", a["id"]}});
  ASSERT_TRUE(removed.ok) << removed.value.dump();
  EXPECT_EQ(shape(removed.value), (Shape{"B:default", "A:removed", "C"}));

  // The steps build on one another, so their order matters. Without an error the command answers
  // with the new list; with one, the list must be as the step before left it. Removing C hands the
  // default to B, and removing B leaves no active office and no default.
  const struct {
    const char* command;
    Json id;
    std::optional<std::string> error;
    Shape after;
  } steps[] = {
      {"cmd_remove_office", a["id"], "Office not found", {"B:default", "A:removed", "C"}},
      {"cmd_set_default_office",
       a["id"],
       "A removed office can't be the default.",
       {"B:default", "A:removed", "C"}},
      {"cmd_set_default_office", "nobody", "Office not found", {"B:default", "A:removed", "C"}},
      {"cmd_set_default_office", c["id"], std::nullopt, {"C:default", "A:removed", "B"}},
      {"cmd_remove_office", c["id"], std::nullopt, {"B:default", "A:removed", "C:removed"}},
      {"cmd_remove_office", b["id"], std::nullopt, {"A:removed", "B:removed", "C:removed"}},
  };
  for (const auto& s : steps) {
    auto answer = t_.call(s.command, {{"id", s.id}});
    EXPECT_EQ(answer.ok, !s.error) << s.command << answer.value.dump();
    if (s.error) {
      EXPECT_EQ(answer.value, *s.error);
    } else {
      EXPECT_EQ(shape(answer.value), s.after) << s.command;
    }
    // Read again after refusals too, to show that they changed nothing.
    EXPECT_EQ(listed(), s.after) << s.command;
  }
  // With no active office left, a new one becomes the default although older rows exist.
  EXPECT_TRUE(create("D")["is_default"].get<bool>());
  EXPECT_EQ(listed(), (Shape{"D:default", "A:removed", "B:removed", "C:removed"}));
}

TEST_F(Offices, MovingTheDefaultRenewsOnlyTheNewDefaultsTimestamp) {
  const Json a = create("A");
  const Json b = create("B");
  // An old time in all rows makes a renewal visible at once, without waiting for the clock to move
  // on.
  t_.exec("UPDATE offices SET updated_at = '2000-01-01 00:00:00'");
  ASSERT_TRUE(t_.call("cmd_set_default_office", {{"id", b["id"]}}).ok);
  // A's row loses the default flag here and still keeps its old time.
  EXPECT_EQ(t_.value<std::string>("SELECT updated_at FROM offices WHERE id = ?1",
                                  a["id"].get<std::string>()),
            "2000-01-01 00:00:00");
  EXPECT_NE(t_.value<std::string>("SELECT updated_at FROM offices WHERE id = ?1",
                                  b["id"].get<std::string>()),
            "2000-01-01 00:00:00");
  EXPECT_EQ(t_.value<std::int64_t>("SELECT COUNT(*) FROM offices WHERE is_default = 1"), 1);
}

TEST_F(Offices, NamesAndAddressesAreTrimmedAndABlankNameRefused) {
  const Json made = create("  Main St  ", " \t ");
  EXPECT_EQ(made["name"], "Main St");
  EXPECT_EQ(made["address"], "");
  std::vector<std::string> keys;
  for (const auto& [key, _] : made.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "address", "is_default", "archived_at",
                                            "created_at", "updated_at"}));

  // A no-break space counts as blank too. An address may be empty but not null, which is refused
  // as an invalid argument.
  const struct {
    const char* command;
    Json args;
    std::string error;
  } refusals[] = {
      {"cmd_create_office", {{"name", " \u00a0 "}, {"address", "x"}}, "Office name is required."},
      {"cmd_update_office",
       {{"id", made["id"]}, {"name", ""}, {"address", "x"}},
       "Office name is required."},
      {"cmd_update_office",
       {{"id", "nobody"}, {"name", "X"}, {"address", "x"}},
       "Office not found"},
      {"cmd_create_office",
       {{"name", "X"}, {"address", nullptr}},
       "invalid args `address` for command `cmd_create_office`: invalid type: null, expected a "
       "string"},
  };
  for (const auto& r : refusals) {
    auto answer = t_.call(r.command, r.args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, r.error) << r.args.dump();
  }
  EXPECT_EQ(listed(), (Shape{"Main St:default"}));
}

// Removal does not lock the row: name and address can still change, trimmed as usual, while
// archived_at stays set and the default is not handed back.
TEST_F(Offices, RemovedOfficeCanBeRenamedAndStaysRemoved) {
  const Json a = create("A");
  create("B");
  ASSERT_TRUE(t_.call("cmd_remove_office", {{"id", a["id"]}}).ok);
  auto renamed =
      t_.call("cmd_update_office", {{"id", a["id"]}, {"name", " Old A "}, {"address", " 1 Road "}});
  ASSERT_TRUE(renamed.ok) << renamed.value.dump();
  EXPECT_EQ(renamed.value["name"], "Old A");
  EXPECT_EQ(renamed.value["address"], "1 Road");
  EXPECT_FALSE(renamed.value["archived_at"].is_null());
  EXPECT_FALSE(renamed.value["is_default"].get<bool>());
}

TEST_F(Offices, OfficesOfOneSecondListInCreationOrder) {
  for (const char* name : {"A", "B", "C", "D"}) create(name);
  // Equal creation times force a tie, and the list must still follow the order of creation.
  t_.exec("UPDATE offices SET created_at = '2024-05-05 10:00:00'");
  EXPECT_EQ(listed(), (Shape{"A:default", "B", "C", "D"}));
}

// An unknown id is not an error: it gives false, just as a removed office does.
TEST_F(Offices, ActivityTestAnswersFalseForRemovedAndUnknownOffices) {
  const Json a = create("A");
  const Json b = create("B");
  ASSERT_TRUE(t_.call("cmd_remove_office", {{"id", b["id"]}}).ok);
  const struct {
    std::string id;
    bool active;
  } cases[] = {
      {a["id"].get<std::string>(), true}, {b["id"].get<std::string>(), false}, {"nobody", false}};
  for (const auto& c : cases) {
    auto active = t_.db().with([&](SqlConnection& conn) { return office_is_active(conn, c.id); });
    ASSERT_TRUE(active.has_value()) << active.error();
    EXPECT_EQ(*active, c.active) << c.id;
  }
}

}  // namespace
}  // namespace tess
