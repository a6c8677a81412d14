#include "lib/user_files.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_app.hpp"

namespace tess::testing {
namespace {

TEST(DialogGrants, APathIsGrantedOnceAndOnlyForItsKindOfDialog) {
  DialogGrants grants;
  grants.record(DialogKind::Open, "/home/a/in.txt");
  grants.record(DialogKind::Save, "/home/a/out.csv");
  grants.record(DialogKind::Save, "/home/a/out.csv");  // picked twice: usable twice

  EXPECT_FALSE(grants.consume(DialogKind::Save, "/home/a/in.txt"));
  EXPECT_FALSE(grants.consume(DialogKind::Open, "/home/a/out.csv"));
  EXPECT_FALSE(grants.consume(DialogKind::Open, "/home/a/in.txt/"));
  EXPECT_FALSE(grants.consume(DialogKind::Open, "/home/a/IN.txt"));
  EXPECT_TRUE(grants.consume(DialogKind::Open, "/home/a/in.txt"));
  EXPECT_FALSE(grants.consume(DialogKind::Open, "/home/a/in.txt"));
  EXPECT_TRUE(grants.consume(DialogKind::Save, "/home/a/out.csv"));
  EXPECT_TRUE(grants.consume(DialogKind::Save, "/home/a/out.csv"));
  EXPECT_FALSE(grants.consume(DialogKind::Save, "/home/a/out.csv"));
}

TEST(DialogGrants, KeepsTheNewestGrantsWhenManyAreNeverUsed) {
  DialogGrants grants;
  const std::size_t extra = 5;
  for (std::size_t i = 0; i < DialogGrants::kMaxGranted + extra; ++i) {
    grants.record(DialogKind::Open, "/f" + std::to_string(i));
  }
  for (std::size_t i = 0; i < extra; ++i) {
    EXPECT_FALSE(grants.consume(DialogKind::Open, "/f" + std::to_string(i))) << i;
  }
  for (std::size_t i = extra; i < DialogGrants::kMaxGranted + extra; ++i) {
    EXPECT_TRUE(grants.consume(DialogKind::Open, "/f" + std::to_string(i))) << i;
  }
}

TEST(DialogGrants, TheCommandCheckGoesThroughTheRegisteredRegistry) {
  TestApp t;
  t.grant(DialogKind::Save, "/tmp/x.csv");
  EXPECT_FALSE(take_dialog_grant(t.app(), DialogKind::Open, "/tmp/x.csv").has_value());
  EXPECT_TRUE(take_dialog_grant(t.app(), DialogKind::Save, "/tmp/x.csv").has_value());
  auto again = take_dialog_grant(t.app(), DialogKind::Save, "/tmp/x.csv");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), kPathNotFromDialog);

  // An application without the registry has granted nothing.
  AppHandle bare(Folders{}, nullptr, nullptr);
  EXPECT_EQ(take_dialog_grant(bare, DialogKind::Save, "/tmp/x.csv").error(), kPathNotFromDialog);
}

TEST(ByteSizeText, WholeBinaryMultiples) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 bytes"},
      {1000, "1000 bytes"},
      {1024, "1 KB"},
      {16u << 20, "16 MB"},
      {std::uint64_t{2} << 30, "2 GB"},
      {(16u << 20) + 1, "16777217 bytes"},
      {std::uint64_t{3} << 40, "3072 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(byte_size_text(bytes), text) << bytes;
}

}  // namespace
}  // namespace tess::testing
