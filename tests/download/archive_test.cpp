// The one archive extractor against hostile entries, with archives made here.
#include "download/archive.hpp"

#include <gtest/gtest.h>

#include <map>

#include "support/archive_writer.hpp"
#include "support/test_app.hpp"

namespace tess {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveItem;

// Every file and link under `root`, with the file's content or the link's target.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  // The map sorts by name, so trees compare equal whatever order the iterator walks them in.
  // Folders add no entry, so an empty folder left behind does not show here.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto name = fs::relative(e.path(), root).string();
    // The link test comes first because is_regular_file follows links: a link to a file would
    // otherwise be recorded as that file's content and look like a plain file.
    if (e.is_symlink()) {
      out[name] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      out[name] = testing::slurp(e.path());
    }
  }
  return out;
}

// In the table nullopt means refused, while an empty string is an accepted name that stands for
// the root itself. A `..` step is refused even where it would stay inside, as in "a/..", so the
// rule looks at the steps and not at where they lead. Backslashes count as separators before that
// rule applies.
TEST(EntryNames, AreNormalisedOrRefusedByOneRule) {
  const struct {
    const char* raw;
    std::optional<std::string> normalized;
  } cases[] = {
      {"a/b.txt", "a/b.txt"},
      {"./a//b/./c.txt", "a/b/c.txt"},
      {"a\\b\\c.txt", "a/b/c.txt"},
      {"dir/", "dir"},
      {"./", ""},
      {"", ""},
      {"..a/b..", "..a/b.."},  // dots inside a name are just a name
      {"/etc/passwd", std::nullopt},
      {"\\windows\\system", std::nullopt},
      {"..", std::nullopt},
      {"../x", std::nullopt},
      {"a/../../x", std::nullopt},
      {"a/..", std::nullopt},
      {"a\\..\\..\\x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = normalized_entry_name(c.raw);
    // Comparing the two has_value results first keeps the dereference of the expected value below
    // from touching a nullopt.
    ASSERT_EQ(got.has_value(), c.normalized.has_value()) << c.raw;
    if (got) {
      EXPECT_EQ(got->string(), *c.normalized) << c.raw;
    }
  }
}

// An archive with a good file before one hostile entry, extracted into `out` beside a `victim`
// folder that nothing may reach.
class HostileArchive : public ::testing::Test {
 protected:
  // The two folders are siblings, so "../victim/x" taken from `out` would hit the file written
  // here. The temporary stream closes at the end of its statement, which puts the text on disk
  // before the test body runs.
  void SetUp() override {
    fs::create_directories(out());
    fs::create_directories(victim());
    std::ofstream(victim() / "x") << "untouched";
  }
  fs::path out() const { return dir.path() / "out"; }
  fs::path victim() const { return dir.path() / "victim"; }
  // The order matters: the first file shows what was written before the entry in the middle, and
  // the last shows whether extraction went on after it. Each call overwrites the same archive
  // path.
  fs::path make(const ArchiveItem& hostile) {
    const auto path = dir.path() / "a.tar.bz2";
    testing::write_tar_bz2(path, {{"ok/first.txt", "fine"}, hostile, {"ok/last.txt", "late"}});
    return path;
  }
  testing::TempDir dir;
};

// Each entry is extracted twice from the same archive, first with the default options, which must
// stop with an error, then with PassOver, which must succeed without it.
TEST_F(HostileArchive, EachIsRefusedInATreeAndPassedOverWhenAskedTo) {
  using Kind = ExtractFailure::Kind;
  const std::string absolute = (dir.path() / "victim" / "x").string();
  // The relative rows are built to reach the victim folder: "ok/../../victim/x" climbs out of `ok`
  // and then out of `out`. The hard link points at a file of the same archive and is refused all
  // the same, since its kind decides and not its target.
  const struct {
    const char* what;
    ArchiveItem item;
    Kind kind;
  } cases[] = {
      {"absolute name", {absolute, "overwritten"}, Kind::UnsafeName},
      {"parent step", {"../victim/x", "overwritten"}, Kind::UnsafeName},
      {"parent step inside", {"ok/../../victim/x", "overwritten"}, Kind::UnsafeName},
      {"backslash parent", {"ok\\..\\..\\victim\\x", "overwritten"}, Kind::UnsafeName},
      {"symbolic link", {"ok/link", "../../victim", 0777, true}, Kind::NotPlain},
      {"hard link", {"ok/hard", "ok/first.txt", 0644, false, AE_IFREG}, Kind::NotPlain},
      {"character device", {"ok/null", "", 0666, false, AE_IFCHR}, Kind::NotPlain},
      {"block device", {"ok/disk", "", 0660, false, AE_IFBLK}, Kind::NotPlain},
      {"pipe", {"ok/fifo", "", 0644, false, AE_IFIFO}, Kind::NotPlain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Files from the row before would otherwise show up in the tree compared below.
    fs::remove_all(out());
    fs::create_directories(out());
    const auto archive = make(c.item);

    auto refused = extract_archive(archive, out());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, c.kind);
    // The error carries the name as the archive spells it, backslashes included, not a normalised
    // form.
    EXPECT_EQ(refused.error().entry, c.item.name);
    // Nothing after the hostile entry is written.
    EXPECT_EQ(tree_of(out()), (std::map<std::string, std::string>{{"ok/first.txt", "fine"}}));
    EXPECT_EQ(tree_of(victim()), (std::map<std::string, std::string>{{"x", "untouched"}}));

    fs::remove_all(out());
    fs::create_directories(out());
    ExtractOptions pass_over;
    pass_over.unsafe = UnsafeEntry::PassOver;
    ASSERT_TRUE(extract_archive(archive, out(), pass_over));
    EXPECT_EQ(tree_of(out()), (std::map<std::string, std::string>{{"ok/first.txt", "fine"},
                                                                   {"ok/last.txt", "late"}}));
    EXPECT_EQ(tree_of(victim()), (std::map<std::string, std::string>{{"x", "untouched"}}));
  }
}

// Here the link is in the folder beforehand and the archive's own "ok/first.txt" has its name.
// Opening that path for writing would follow the link and put "fine" into the victim's file; the
// link has to be removed first, leaving a regular file in its place.
TEST_F(HostileArchive, ALinkAlreadyInTheFolderIsReplacedNotWrittenThrough) {
  fs::create_directories(out() / "ok");
  fs::create_symlink(victim() / "x", out() / "ok" / "first.txt");
  ASSERT_TRUE(extract_archive(make({"ok/middle.txt", "middle"}), out()));
  EXPECT_EQ(tree_of(out()), (std::map<std::string, std::string>{{"ok/first.txt", "fine"},
                                                                 {"ok/middle.txt", "middle"},
                                                                 {"ok/last.txt", "late"}}));
  EXPECT_EQ(tree_of(victim()), (std::map<std::string, std::string>{{"x", "untouched"}}));
}

TEST_F(HostileArchive, NamesLandNormalisedWithTheirPermissionBitsAndOnlyTheWantedOnes) {
  const auto archive = dir.path() / "a.zip";
  testing::write_zip(archive, {{"./bin//tool", "#!/bin/sh\n", 04755},
                               {"share\\doc.txt", "doc"},
                               {"skip/me.txt", "not wanted"}});
  ExtractOptions options;
  options.wanted = [](const fs::path& name) { return !name.string().starts_with("skip"); };
  ASSERT_TRUE(extract_archive(archive, out(), options));
  EXPECT_EQ(tree_of(out()), (std::map<std::string, std::string>{{"bin/tool", "#!/bin/sh\n"},
                                                                 {"share/doc.txt", "doc"}}));
  // This needs its own check because tree_of leaves folders out, so an empty `skip` would pass
  // unseen.
  EXPECT_FALSE(fs::exists(out() / "skip"));
  // The entry was stored with mode 04755: the execute bit must survive, while the set-uid bit must
  // be dropped.
  const auto perms = fs::status(out() / "bin" / "tool").permissions();
  EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(perms & fs::perms::set_uid, fs::perms::none);
}

}  // namespace
}  // namespace tess
