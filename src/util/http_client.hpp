// One HTTP request over libcurl: a new client per request, only http and https, no redirects
// followed, a total time-out. The answer's body is not read.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <stop_token>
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
  // Trust only the certificates in this PEM file instead of the system's store. Tests point it
  // at the certificate of their loopback peer; the application leaves it empty.
  std::string ca_file;
};

struct HttpError {
  // Connect: nothing answered at the address (refused, unreachable). Idle: the answer stopped
  // delivering data for longer than the idle limit. Stopped: a handler of http_stream ended it.
  // NoHead: no response head within the head limit. Cancelled: the caller asked it to stop.
  enum class Kind { Client, Transport, Connect, Idle, Stopped, Resume, NoHead, Cancelled };
  Kind kind;
  std::string text;  // libcurl's own description
};

// The status code of the answer, or why there is none.
std::expected<long, HttpError> http_send(const HttpRequest& request);

// What a streamed answer is told as it arrives. `on_response` runs once, before the first piece
// of the body (or at the end for an empty body), with the status and the length the answer states
// (-1 when it states none); `on_data` runs for every piece. Either returns false to end the
// transfer, which then fails with Kind::Stopped.
struct HttpStreamHandlers {
  std::function<bool(long status, std::int64_t content_length)> on_response;
  std::function<bool(std::string_view piece)> on_data;
};

struct HttpStreamOptions {
  // Zero means no limit.
  std::chrono::milliseconds total_timeout{0};
  std::chrono::milliseconds connect_timeout{0};
  // The longest silence of the body; counted in whole seconds, zero means none. Without a head
  // limit it counts from the request; with one, from the response head.
  std::chrono::seconds idle_timeout{0};
  // The longest wait from the request to the response head (the server may think for long
  // before it answers a streamed request); zero means none.
  std::chrono::milliseconds head_timeout{0};
  // A stop requested here ends the transfer at once with Kind::Cancelled.
  std::stop_token stop;
  // Also allow file:// addresses (a local download source); their status reads as 0.
  bool allow_file = false;
  // For file:// addresses: start reading at this byte (an offset at or past the end fails with
  // Kind::Resume).
  std::uint64_t resume_from = 0;
};

// Sends the request and hands the answer's body to the handlers as it arrives. The status code,
// or why the transfer failed.
std::expected<long, HttpError> http_stream(const HttpRequest& request,
                                           const HttpStreamOptions& options,
                                           const HttpStreamHandlers& handlers);

// The standard reason phrase of a status code ("Service Unavailable" for 503); empty for a
// code that has none.
std::string_view http_reason_phrase(long status);

}  // namespace tess
