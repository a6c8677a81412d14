// What another program reads about a process in /proc: the lines of its limits and its status.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace tess::testing {

// "SOFT HARD" of one line of /proc/PID/limits ("Max core file size" gives "0 0"), with PID
// "self" for this process; empty when there is no such line.
inline std::string proc_limit(const std::string& pid, std::string_view limit) {
  std::ifstream in("/proc/" + pid + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(limit)) continue;
    std::istringstream words(line.substr(limit.size()));
    std::string soft, hard;
    words >> soft >> hard;
    return soft + " " + hard;
  }
  return "";
}

// The value of the "FIELD:" line of /proc/PID/status, without the blanks around it.
inline std::string proc_status_field(const std::string& pid, std::string_view field) {
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.size() <= field.size() || !line.starts_with(field) || line[field.size()] != ':') {
      continue;
    }
    const auto start = line.find_first_not_of(" \t", field.size() + 1);
    return start == std::string::npos ? "" : line.substr(start, line.find_last_not_of(" \t") + 1 - start);
  }
  return "";
}

}  // namespace tess::testing
