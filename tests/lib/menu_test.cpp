/*
 * Drives the menu handler and the cmd_open_url command against a window that records addresses
 * instead of opening them. Menu ids lead either to an event without payload or to the help
 * address, and the command passes on only the addresses it accepts.
 */
#include "lib/menu.hpp"

#include <gtest/gtest.h>

#include "support/test_app.hpp"

namespace tess {
namespace {

using testing::TestApp;

// Reports success for every address, so a failed cmd_open_url in these tests comes from the
// command's own checks.
class RecordingWindow : public WindowOps {
 public:
  std::expected<void, std::string> open_url(const std::string& url) override {
    opened.push_back(url);
    return {};
  }
  std::vector<std::string> opened;
};

TEST(Menu, ProgramItemsEmitOneEventOrOpenHelp) {
  auto window = std::make_shared<RecordingWindow>();
  TestApp t(window);
  on_menu_event(t.app(), "give_feedback");
  on_menu_event(t.app(), "check_updates");
  // An id the handler does not know leaves no trace: four calls give two events and one opened
  // address.
  on_menu_event(t.app(), "unknown_item");
  on_menu_event(t.app(), "help_open_site");
  auto events = t.events().events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "menu-give-feedback");
  EXPECT_TRUE(events[0].payload.is_null());
  EXPECT_EQ(events[1].name, "menu-check-updates");
  EXPECT_TRUE(events[1].payload.is_null());
  ASSERT_EQ(window->opened.size(), 1u);
  EXPECT_EQ(window->opened[0], kHelpAddress);
}

TEST(Menu, TreeHasTheThreeSubmenusAndEllipsisLabels) {
  auto tree = menu_tree();
  ASSERT_EQ(tree.size(), 3u);
  EXPECT_EQ(tree[0].label, "Tessarine");
  EXPECT_EQ(tree[1].label, "Edit");
  EXPECT_EQ(tree[2].label, "Help");
  // The three escaped bytes are the UTF-8 form of the single ellipsis character.
  EXPECT_EQ(tree[0].items[2].label, "Check for Updates\xE2\x80\xA6");
  EXPECT_EQ(tree[0].items[3].label, "Give Feedback\xE2\x80\xA6");
  EXPECT_EQ(tree[2].items[0].id, "help_open_site");
}

TEST(OpenUrl, OnlyWebAndMailAddressesReachTheDesktop) {
  auto window = std::make_shared<RecordingWindow>();
  TestApp t(window);
  struct Case {
    std::string url;
    bool opened;
  };
  // The scheme is matched without regard to case, https needs its two slashes, and a line break
  // refuses an otherwise good address.
  const Case cases[] = {
      {"https://example.org/a?b=1&c=2|x", true},
      {"HTTP://example.org", true},
      {"mailto:someone@example.org", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"/usr/bin/xterm", false},
      {"-e sh", false},
      {"https:relative", false},
      {"https://example.org/\nnext", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // Emptied for each case, so the count is 0 or 1 and entry 0 belongs to this address.
    window->opened.clear();
    auto a = t.call("cmd_open_url", {{"url", c.url}});
    EXPECT_EQ(a.ok, c.opened) << c.url;
    EXPECT_EQ(window->opened.size(), c.opened ? 1u : 0u) << c.url;
    if (c.opened) {
      EXPECT_TRUE(a.value.is_null());
      EXPECT_EQ(window->opened[0], c.url);
    }
  }
  window->opened.clear();
  auto missing = t.call("cmd_open_url");
  EXPECT_EQ(missing.value,
            "invalid args `url` for command `cmd_open_url`: command cmd_open_url missing required "
            "key url");
  EXPECT_TRUE(window->opened.empty());
}

}  // namespace
}  // namespace tess
