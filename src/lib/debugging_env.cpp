#include "lib/debugging_env.hpp"

#include <cstdio>
#include <cstdlib>

#include "util/words.hpp"

namespace tess {

bool is_remote_debugging_switch(std::string_view word) {
  if (!word.starts_with('-')) return false;
  while (word.starts_with('-')) word.remove_prefix(1);
  return word.starts_with("remote-debugging");
}

int drop_remote_debugging_arguments(int argc, char** argv) {
  int kept = argc > 0 ? 1 : 0;  // the program's name
  for (int i = 1; i < argc; ++i) {
    if (!is_remote_debugging_switch(argv[i])) argv[kept++] = argv[i];
  }
  if (kept < argc) argv[kept] = nullptr;
  return kept;
}

std::string without_remote_debugging_flags(std::string_view flags) {
  std::string kept;
  for (std::string_view word : blank_separated_words(flags)) {
    if (is_remote_debugging_switch(word)) continue;
    if (!kept.empty()) kept += ' ';
    kept += word;
  }
  return kept;
}

void clear_remote_debugging_environment() {
  ::unsetenv("QTWEBENGINE_REMOTE_DEBUGGING");
  if (const char* flags = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS")) {
    const std::string kept = without_remote_debugging_flags(flags);
    if (kept.empty()) {
      ::unsetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    } else {
      ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", kept.c_str(), 1);
    }
  }
}

bool configure_remote_debugging(bool test_rig) {
  clear_remote_debugging_environment();
  if (!test_rig) return false;
  const char* value = std::getenv("TESSARINE_REMOTE_DEBUGGING");
  if (value == nullptr || value[0] == '\0') return false;
  if (!std::string_view(value).starts_with("127.0.0.1:")) {
    std::fprintf(stderr, "tessarine: TESSARINE_REMOTE_DEBUGGING must be 127.0.0.1:PORT\n");
    return false;
  }
  ::setenv("QTWEBENGINE_REMOTE_DEBUGGING", value, 1);
  return true;
}

}  // namespace tess
