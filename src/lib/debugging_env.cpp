#include "lib/debugging_env.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "util/words.hpp"

namespace tess {

bool is_remote_debugging_switch(std::string_view word) {
  if (!word.starts_with('-')) return false;
  while (word.starts_with('-')) word.remove_prefix(1);
  // The engine reads switch names case-sensitively on this platform, so a mixed-case spelling
  // opens nothing today; it is refused all the same, as nothing legitimate is spelled so.
  constexpr std::string_view kFamily = "remote-debugging";
  return word.size() >= kFamily.size() &&
         std::ranges::equal(word.substr(0, kFamily.size()), kFamily, [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

int drop_remote_debugging_arguments(int argc, char** argv) {
  int kept = argc > 0 ? 1 : 0;  // the program's name
  for (int i = 1; i < argc; ++i) {
    if (!is_remote_debugging_switch(argv[i])) argv[kept++] = argv[i];
  }
  if (kept < argc) argv[kept] = nullptr;
  return kept;
}

bool flags_open_remote_debugging(std::string_view flags) {
  // The engine splits the variable at blanks and takes quotes away, so `"--remote-debugging-port=1"`
  // and `--remote"-debugging-port=1"` reach it as the plain switch. Removing every quoting
  // character first (double, single, the backslash of a shell-like reader) and splitting at
  // every kind of blank finds each word the engine can make out of the text: a word the engine
  // sees starts where one of these words starts, and the switch's name holds no blank.
  std::string unquoted;
  unquoted.reserve(flags.size());
  for (char c : flags) {
    if (c != '"' && c != '\'' && c != '\\') unquoted += c;
  }
  for (std::string_view word : blank_separated_words(unquoted)) {
    if (is_remote_debugging_switch(word)) return true;
  }
  return false;
}

void clear_remote_debugging_environment() {
  ::unsetenv("QTWEBENGINE_REMOTE_DEBUGGING");
  // A variable that tries to open the port is not repaired word by word: the whole of it goes.
  if (const char* flags = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
      flags != nullptr && flags_open_remote_debugging(flags)) {
    ::unsetenv("QTWEBENGINE_CHROMIUM_FLAGS");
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
