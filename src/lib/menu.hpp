// The application menu: its tree as data (the shell builds the native menu from it) and what
// the program's own items do.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "lib/dispatcher.hpp"

namespace tess {

inline constexpr std::string_view kHelpAddress = "https://help.tessarine.app";
inline constexpr std::string_view kWebsiteAddress = "https://tessarine.app";

enum class MenuItemKind { About, Separator, Custom, Quit, Undo, Redo, Cut, Copy, Paste, SelectAll };

struct MenuItem {
  MenuItemKind kind;
  std::string id;     // the program's own items only
  std::string label;  // empty for the platform's standard items, which keep their own
};

struct Submenu {
  std::string label;
  std::vector<MenuItem> items;
};

std::vector<Submenu> menu_tree();

// Answers an activated item of the program's own; other ids do nothing.
void on_menu_event(AppHandle& app, std::string_view id);

// Opens a web or mail address with the desktop's default handler. Other schemes are refused,
// so an address can never start a local program or open a file.
std::expected<void, std::string> open_url(AppHandle& app, const std::string& url);

std::vector<CommandSpec> menu_commands();

}  // namespace tess
