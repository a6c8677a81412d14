// One HTTP request over libcurl: a new client per request, only http and https, no redirects
// followed, a total time-out. The answer's body is not read.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tess {

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;                                          // POST only
  std::chrono::milliseconds timeout{10000};
  // Bypass any proxy of the environment (for loopback peers).
  bool direct = false;
};

struct HttpError {
  enum class Kind { Client, Transport };
  Kind kind;
  std::string text;  // libcurl's own description
};

// The status code of the answer, or why there is none.
std::expected<long, HttpError> http_send(const HttpRequest& request);

// The standard reason phrase of a status code ("Service Unavailable" for 503); empty for a
// code that has none.
std::string_view http_reason_phrase(long status);

}  // namespace tess
