// The fixed configuration of the application: identity, the one window and the content policy.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace tess {

struct WindowConfig {
  std::string label;
  std::string title;
  std::string content;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string description;
  WindowConfig window;
  std::string content_security_policy;
};

AppContext build_app_context();

// Why the context was not built: the kind, which the caller acts on, beside the sentence.
struct ContextError {
  // NoThread: the thread could not be created ("unable to create thread with 8MiB stack").
  // BuildFailed: the build itself failed ("generated context failed during creation").
  enum class Kind { NoThread, BuildFailed };
  Kind kind;
  std::string text;
};

// Runs `build` on a thread of its own with an 8 MiB stack and waits for it.
inline constexpr std::size_t kContextThreadStack = 8u * 1024u * 1024u;
std::expected<AppContext, ContextError> build_on_large_stack(
    const std::function<AppContext()>& build);

}  // namespace tess
