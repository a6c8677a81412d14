/*
 * Checks the one-time grants that tie a path to the kind of dialog it was chosen in, and the text
 * form of byte sizes. Grants enter through record, or through the test application's grant helper,
 * and leave when they are spent, released or pushed out by newer ones. The first tests use a bare
 * DialogGrants, later ones go through an application handle and the release command.
 */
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

  // These four refusals run before the first success, so they also show that a failed consume
  // spends nothing. Paths are compared exactly: a trailing slash or a change of case makes a
  // different path.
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
  // With five more records than the limit, /f0 to /f4 are pushed out and the rest stay usable.
  // Nothing is consumed in between, so only the limit can have removed them.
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

TEST(DialogGrants, ReleaseDropsEveryGrantOfThePathForItsKindOnly) {
  DialogGrants grants;
  grants.record(DialogKind::Open, "/home/a/note.pdf");
  grants.record(DialogKind::Open, "/home/a/note.pdf");  // chosen twice
  grants.record(DialogKind::Save, "/home/a/note.pdf");
  grants.record(DialogKind::Open, "/home/a/other.pdf");

  // The count returned is the number of grants dropped: two, because the path was recorded twice
  // for Open. The repeat finds none and returns 0 instead of failing.
  EXPECT_EQ(grants.release(DialogKind::Open, "/home/a/note.pdf"), 2u);
  EXPECT_EQ(grants.release(DialogKind::Open, "/home/a/note.pdf"), 0u);
  EXPECT_FALSE(grants.holds(DialogKind::Open, "/home/a/note.pdf"));
  EXPECT_TRUE(grants.holds(DialogKind::Save, "/home/a/note.pdf"));
  EXPECT_TRUE(grants.holds(DialogKind::Open, "/home/a/other.pdf"));
}

TEST(DialogGrants, TheClosingPanelsCommandDropsTheOpenGrantsItNames) {
  TestApp t;
  t.grant(DialogKind::Open, "/home/a/visit.m4a");
  t.grant(DialogKind::Open, "/home/a/kept.txt");
  // The command takes paths but no kind, so this Save grant on a released path shows that only
  // Open grants are dropped.
  t.grant(DialogKind::Save, "/home/a/visit.m4a");

  // A path never granted, or already spent, is dropped without complaint.
  auto released = t.call("cmd_release_dialog_grants",
                         {{"paths", {"/home/a/visit.m4a", "/home/a/never.txt"}}});
  ASSERT_TRUE(released.ok) << released.value;
  EXPECT_EQ(released.value, Json(nullptr));
  EXPECT_EQ(take_dialog_grant(t.app(), DialogKind::Open, "/home/a/visit.m4a").error(),
            kPathNotFromDialog);
  EXPECT_TRUE(take_dialog_grant(t.app(), DialogKind::Open, "/home/a/kept.txt").has_value());
  EXPECT_TRUE(take_dialog_grant(t.app(), DialogKind::Save, "/home/a/visit.m4a").has_value());

  // A bare string is refused, not taken as a list of one path.
  const auto wrong = t.call("cmd_release_dialog_grants", {{"paths", "/home/a/visit.m4a"}});
  EXPECT_FALSE(wrong.ok);
}

TEST(ByteSizeText, WholeBinaryMultiples) {
  // A unit is used only when nothing is lost: 16 MB plus one byte is written out as 16777217
  // bytes, and 1000 stays in bytes because units step by 1024. There is no step above GB, so 3 *
  // 2^40 becomes 3072 GB.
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
