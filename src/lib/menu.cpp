/*
 * Describes the menu as data, acts on the ids of its custom items and opens outside addresses.
 * Each Custom id in menu_tree needs a matching branch in on_menu_event, since an unmatched one is
 * silently ignored. The help item and cmd_open_url share open_url, so both pass the same address
 * checks.
 */
#include "lib/menu.hpp"

#include <algorithm>
#include <cctype>

namespace tess {

std::vector<Submenu> menu_tree() {
  using K = MenuItemKind;
  return {
      {"Tessarine",
       {{K::About, "", "About Tessarine"},
        {K::Separator, "", ""},
        {K::Custom, "check_updates", "Check for Updates\u2026"},
        {K::Custom, "give_feedback", "Give Feedback\u2026"},
        {K::Separator, "", ""},
        {K::Quit, "", ""}}},
      {"Edit",
       {{K::Undo, "", ""},
        {K::Redo, "", ""},
        {K::Separator, "", ""},
        {K::Cut, "", ""},
        {K::Copy, "", ""},
        {K::Paste, "", ""},
        {K::SelectAll, "", ""}}},
      {"Help", {{K::Custom, "help_open_site", "Tessarine Help"}}},
  };
}

void on_menu_event(AppHandle& app, std::string_view id) {
  if (id == "help_open_site") {
    (void)open_url(app, std::string(kHelpAddress));
  } else if (id == "check_updates") {
    (void)app.emit("menu-check-updates", Json(nullptr));
  } else if (id == "give_feedback") {
    (void)app.emit("menu-give-feedback", Json(nullptr));
  }
}

std::expected<void, std::string> open_url(AppHandle& app, const std::string& url) {
  auto colon = url.find(':');
  // Without a colon the scheme stays empty, which matches nothing below and is refused.
  std::string scheme = colon == std::string::npos ? "" : url.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  bool web = (scheme == "http" || scheme == "https") && url.compare(colon, 3, "://") == 0;
  if (!web && scheme != "mailto") {
    return std::unexpected("Only web (http, https) and mail (mailto) addresses can be opened");
  }
  // Refuses bytes 0 to 31 and 127, such as newline or NUL. Spaces and the bytes of UTF-8 text
  // pass.
  bool has_control = std::any_of(url.begin(), url.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  if (has_control) return std::unexpected("The address contains characters that are not allowed");
  return app.window().open_url(url);
}

namespace {

CommandResult cmd_open_url(CallContext& c) {
  TESS_TRY(url, c.required<std::string>("url"));
  TESS_CHECK(open_url(c.app(), url));
  return Json(nullptr);
}

}  // namespace

std::vector<CommandSpec> menu_commands() {
  return {
      {"cmd_open_url", Mode::Sync, cmd_open_url, Lane::Independent, {{"url", "string"}}, "null"},
  };
}

}  // namespace tess
