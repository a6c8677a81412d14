/*
 * Runs one blocking libcurl transfer per call and turns curl's callbacks and result codes into
 * handler calls, a status or a typed error. `http_stream` sets up a fresh handle with `prepare`
 * and then performs it; `http_send` is the same path with no handlers. During the transfer
 * `stream_body` passes on the body, and `check_idle` watches the stop token and the time limits.
 * Both record in one `StreamState` why they ended it, which `http_stream` reads afterwards to
 * choose the error kind. A status such as 404 is a result, not an error.
 */
#include "util/http_client.hpp"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>

namespace tess {
namespace {

struct EasyCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// `call_once` lets concurrent first requests wait until one of them has initialised libcurl; later
// calls do nothing.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

namespace {

using HeaderList = std::unique_ptr<curl_slist, ListCleanup>;

// The options every request shares: address, protocols, headers, method and body. False when
// curl refused one of them.
bool prepare(CURL* h, const HttpRequest& request, HeaderList& headers, char* error,
             bool allow_file) {
  // curl copies the text of each line, so the temporary string may go once this returns. On
  // failure curl returns null and `headers` still owns the lines added so far.
  auto append = [&headers](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return false;
    (void)headers.release();  // the list grew in place or `grown` is its new head
    headers.reset(grown);
    return true;
  };
  // After the first failed append the `&&` skips the rest, so a request never goes out with some
  // of its headers missing.
  bool listed = true;
  for (const auto& [name, value] : request.headers) listed = listed && append(name + ": " + value);
  // An empty Expect header keeps curl from waiting for "100 Continue" before a larger body.
  if (request.method == "POST") listed = listed && append("Expect:");
  if (!listed) return false;
  // curl copies the address but keeps only pointers to the error buffer and the header list, so
  // both belong to the caller and must live until the transfer has ended.
  bool set = curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR,
                              allow_file ? "http,https,file" : "http,https") == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK;
  // "*" matches every host, which overrides proxy settings taken from the environment.
  if (set && request.direct) set = curl_easy_setopt(h, CURLOPT_NOPROXY, "*") == CURLE_OK;
  // Clearing the directory matters as much as setting the file: a default certificate directory
  // would otherwise be accepted beside it.
  if (set && !request.ca_file.empty()) {
    set = curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file.c_str()) == CURLE_OK &&
          curl_easy_setopt(h, CURLOPT_CAPATH, nullptr) == CURLE_OK;
  }
  // Setting the body also switches curl from GET to POST. curl does not copy the bytes, so
  // `request.body` must stay unchanged during the transfer; the explicit size lets it contain zero
  // bytes. With any other method text the request stays a GET and the body is ignored.
  if (set && request.method == "POST") {
    set = curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(request.body.size())) == CURLE_OK &&
          curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data()) == CURLE_OK;
  }
  return set;
}

// Only failures to resolve or to connect count as Connect; a time-out, even one while connecting,
// becomes Transport.
HttpError::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpError::Kind::Connect;
    default:
      return HttpError::Kind::Transport;
  }
}

// Lives on the stack of `http_stream` for one transfer, and curl's callbacks get its address. The
// flags are needed because curl itself reports only that a callback ended the transfer, not why.
struct StreamState {
  CURL* curl;
  const HttpStreamHandlers* handlers;
  std::chrono::seconds idle_limit{0};
  std::chrono::milliseconds head_limit{0};
  std::stop_token stop;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_data = started;
  bool answered = false;
  bool stopped = false;
  bool went_idle = false;
  bool head_seen = false;
  bool no_head = false;
  bool cancelled = false;

  // Asks `on_response` at most once, since `answered` is set before the call. It returns false
  // only when the handler refuses, and the caller then has to fail the transfer.
  bool announce() {
    if (answered) return true;
    answered = true;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (handlers->on_response && !handlers->on_response(status, length)) {
      stopped = true;
      return false;
    }
    return true;
  }
};

// Ends a transfer whose body has been silent for longer than the idle limit (counted from the
// request until the first byte, then between pieces).
int check_idle(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // Any non-zero return makes curl abort. While nothing arrives curl calls this about once a
  // second, so a limit or a stop may take effect that much late.
  auto* state = static_cast<StreamState*>(user);
  if (state->stop.stop_requested()) {
    state->cancelled = true;
    return 1;
  }
  const auto now = std::chrono::steady_clock::now();
  // The status reads as 0 until a response head has arrived, and until then the idle limit is not
  // applied. With a head limit of 5 s, an idle limit of 2 s and a head seen at 4 s, the idle limit
  // can end the transfer from 6 s on; without the restart of `last_data` it would do so at once.
  if (state->head_limit.count() > 0 && !state->head_seen) {
    long status = 0;
    curl_easy_getinfo(state->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status == 0) {
      if (now - state->started < state->head_limit) return 0;
      state->no_head = true;
      return 1;
    }
    state->head_seen = true;
    // The silence of the body is counted from the head on, not from the request.
    if (state->last_data < now) state->last_data = now;
  }
  if (state->idle_limit.count() == 0 || now - state->last_data < state->idle_limit) return 0;
  state->went_idle = true;
  return 1;
}

// Returning fewer bytes than were delivered makes curl fail the transfer. `announce` comes first
// so that `on_response` has accepted the answer before `on_data` sees a piece.
std::size_t stream_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* state = static_cast<StreamState*>(user);
  const std::size_t n = size * count;
  state->last_data = std::chrono::steady_clock::now();
  if (!state->announce()) return 0;
  if (state->handlers->on_data && !state->handlers->on_data(std::string_view(data, n))) {
    state->stopped = true;
    return 0;
  }
  return n;
}

}  // namespace

// Only the total time-out is carried over; file addresses, idle and head limits and the stop token
// stay off.
std::expected<long, HttpError> http_send(const HttpRequest& request) {
  HttpStreamOptions options;
  options.total_timeout = request.timeout;
  return http_stream(request, options, {});  // the body is read and dropped
}

std::expected<long, HttpError> http_stream(const HttpRequest& request,
                                           const HttpStreamOptions& options,
                                           const HttpStreamHandlers& handlers) {
  // A stop that was requested beforehand opens no connection.
  if (options.stop.stop_requested()) {
    return std::unexpected(HttpError{HttpError::Kind::Cancelled, "cancelled"});
  }
  global_init_once();
  std::unique_ptr<CURL, EasyCleanup> curl(curl_easy_init());
  if (!curl)
    return std::unexpected(HttpError{HttpError::Kind::Client, "cannot create an HTTP client"});
  CURL* h = curl.get();
  HeaderList headers;
  // Starts empty so that a later check can tell whether curl wrote a message.
  char error[CURL_ERROR_SIZE] = {0};
  StreamState state{h, &handlers, {}, {}, {}};
  bool set = prepare(h, request, headers, error, options.allow_file) &&
             curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                              static_cast<long>(options.total_timeout.count())) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                              static_cast<long>(options.connect_timeout.count())) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, stream_body) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_WRITEDATA, &state) == CURLE_OK;
  state.idle_limit = options.idle_timeout;
  state.head_limit = options.head_timeout;
  state.stop = options.stop;
  // curl calls the progress function only when NOPROGRESS is 0. Without a limit or a token that
  // can be stopped there is nothing to watch, so it stays off.
  if (set && (options.idle_timeout.count() > 0 || options.head_timeout.count() > 0 ||
              options.stop.stop_possible())) {
    set = curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
          curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, check_idle) == CURLE_OK &&
          curl_easy_setopt(h, CURLOPT_XFERINFODATA, &state) == CURLE_OK;
  }
  if (set && options.resume_from > 0) {
    set = curl_easy_setopt(h, CURLOPT_RESUME_FROM_LARGE,
                           static_cast<curl_off_t>(options.resume_from)) == CURLE_OK;
  }
  if (!set) {
    return std::unexpected(
        HttpError{HttpError::Kind::Client, error[0] != '\0' ? error : "unsupported client option"});
  }
  // Blocks until the transfer ends; the callbacks and the handlers run on this thread inside the
  // call.
  CURLcode code = curl_easy_perform(h);
  if (code == CURLE_BAD_DOWNLOAD_RESUME)
    return std::unexpected(HttpError{HttpError::Kind::Resume, curl_easy_strerror(code)});
  // An empty body, as with 204, may never reach `stream_body`, so the handler is asked here. The
  // substituted error code leads a refusal into the Stopped branch below.
  if (code == CURLE_OK && !state.announce()) code = CURLE_WRITE_ERROR;
  if (code != CURLE_OK) {
    // The flags are checked before curl's code, which for these endings would give only a general
    // Transport error.
    if (state.stopped) return std::unexpected(HttpError{HttpError::Kind::Stopped, "stopped"});
    if (state.cancelled) return std::unexpected(HttpError{HttpError::Kind::Cancelled, "cancelled"});
    if (state.no_head) {
      return std::unexpected(
          HttpError{HttpError::Kind::NoHead, "no response within the head limit"});
    }
    // curl's detailed message is preferred; the general text for the code stands in when the
    // buffer is empty.
    std::string text = error[0] != '\0' ? error : curl_easy_strerror(code);
    if (state.went_idle)
      return std::unexpected(HttpError{HttpError::Kind::Idle, "no data within the idle limit"});
    return std::unexpected(HttpError{kind_of(code), std::move(text)});
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::string_view http_reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

}  // namespace tess
