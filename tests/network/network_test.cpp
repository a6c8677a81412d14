/*
 * Drives the log of network services through its two commands and, where a state is hard to reach
 * that way, through record_network_access or plain SQL. The log holds one row per service name,
 * lists the newest first and skips rows it cannot read. Recording answers null even when the
 * database fails, while listing reports the failure.
 */
#include "network/network.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "support/services_app.hpp"

namespace tess {
namespace {

using testing::ServicesApp;

// Dereferences the result unchecked, so call it only while the database works and the table
// exists.
std::int64_t row_count(AppDb& db) {
  return *db.with([](SqlConnection& c) {
    return c.query_one<std::int64_t>("SELECT count(*) FROM network_usage_log;");
  });
}

// Moves a service's time into the past, since stored times have whole seconds and two recordings
// in one test could carry the same one. The name is matched exactly. A failed ASSERT here returns
// from this helper only, and the calling test goes on.
void backdate(AppDb& db, const std::string& service, const std::string& time) {
  ASSERT_TRUE(db.with([&](SqlConnection& c) {
    return c.execute("UPDATE network_usage_log SET last_accessed_at = ?1 WHERE service_name = ?2;",
                     time, service);
  }));
}

TEST(NetworkUsageLog, EmptyLogAnswersAnEmptyArray) {
  ServicesApp s;
  auto a = s.call("cmd_get_network_usage_log");
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value, Json::array());
}

TEST(NetworkUsageLog, RecordingAgainReplacesTheTimeInOneRow) {
  ServicesApp s;
  ASSERT_EQ(s.call("cmd_record_network_access", {{"service", "Application Updates"}}).value,
            Json(nullptr));
  // Without this step the second recording could store the same second, and a row left untouched
  // would look like an updated one.
  backdate(s.db(), "Application Updates", "2001-02-03 04:05:06");
  ASSERT_TRUE(s.call("cmd_record_network_access", {{"service", "Application Updates"}}).ok);
  EXPECT_EQ(row_count(s.db()), 1);
  auto log = s.call("cmd_get_network_usage_log").value;
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["service_name"], "Application Updates");
  const std::string time = log[0]["last_accessed_at"];
  EXPECT_NE(time, "2001-02-03 04:05:06");
  EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << time;
  // The dump starts with a brace and a quote at positions 0 and 1, so the first key's name begins
  // at position 2.
  EXPECT_EQ(log[0].dump().find("service_name"), 2u) << "service_name is the first key";
}

TEST(NetworkUsageLog, NewestFirstAndNamesKeptExactly) {
  ServicesApp s;
  // The padded and unpadded names must stay two rows, and the empty name is a row like the others;
  // trimming would merge two of them and leave three.
  for (const char* service :
       {"Support chat (Intercom)", " Application Updates ", "Application Updates", ""}) {
    record_network_access(s.db(), service);
  }
  // The unpadded name keeps its current time and so leads; the others follow as 2021, 2020 and
  // 2019, an order that differs from the order of insertion.
  backdate(s.db(), "Support chat (Intercom)", "2020-01-01 00:00:00");
  backdate(s.db(), " Application Updates ", "2021-01-01 00:00:00");
  backdate(s.db(), "", "2019-01-01 00:00:00");
  auto log = s.call("cmd_get_network_usage_log").value;
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0]["service_name"], "Application Updates");
  EXPECT_EQ(log[1]["service_name"], " Application Updates ");
  EXPECT_EQ(log[2]["service_name"], "Support chat (Intercom)");
  EXPECT_EQ(log[3]["service_name"], "");
}

TEST(NetworkUsageLog, UnreadableRowsAreLeftOut) {
  ServicesApp s;
  record_network_access(s.db(), "Application Updates");
  // One row has a blob for its name and the other a blob for its time. The first is dated 2030, so
  // it would head the list if it were read.
  ASSERT_TRUE(s.db().with([](SqlConnection& c) {
    return c.execute_batch(
        "INSERT INTO network_usage_log VALUES (x'00ff', '2030-01-01 00:00:00');"
        "INSERT INTO network_usage_log VALUES ('Blob time', x'01');");
  }));
  auto log = s.call("cmd_get_network_usage_log").value;
  ASSERT_EQ(log.size(), 1u) << log;
  EXPECT_EQ(log[0]["service_name"], "Application Updates");
}

TEST(NetworkUsageLog, FailuresLeaveTheLogAloneAndRecordStillAnswersNull) {
  ServicesApp s;
  record_network_access(s.db(), "Application Updates");
  // From here on the database lock is unusable: recording hides that behind null, and listing
  // answers with the lock's own message.
  s.poison_db();
  EXPECT_EQ(s.call("cmd_record_network_access", {{"service", "Other"}}).value, Json(nullptr));
  auto listed = s.call("cmd_get_network_usage_log");
  EXPECT_FALSE(listed.ok);
  EXPECT_EQ(listed.value, Json(std::string(kPoisonedLock)));

  // A second app is needed because the first one's database stays poisoned. Here the lock works
  // and the SQL itself fails, so listing gives the general database sentence instead.
  ServicesApp fresh;
  ASSERT_TRUE(fresh.db().with(
      [](SqlConnection& c) { return c.execute_batch("DROP TABLE network_usage_log;"); }));
  auto recorded = fresh.call("cmd_record_network_access", {{"service", "Application Updates"}});
  EXPECT_TRUE(recorded.ok);
  EXPECT_EQ(recorded.value, Json(nullptr));
  auto failed = fresh.call("cmd_get_network_usage_log");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, Json("The database could not complete this. The details are in the log."));
}

}  // namespace
}  // namespace tess
