// The HTTP client of the server: the health probe, the token count and the streamed chat
// completion, every request but the probe carrying the launch's key.
#include <chrono>
#include <set>

#include "llama_sidecar/internal.hpp"
#include "domain/notes_model.hpp"
#include "util/http_client.hpp"
#include "util/json.hpp"
#include "util/trim.hpp"
#include "util/tuning.hpp"

namespace tess {
namespace {

// Builds chat and small JSON requests for a llama-server endpoint, sends them over HTTP and turns
// each reply into a value or a failure text. The chat calls differ in the body they build and then
// share stream_chat, which feeds the received pieces to a ChatStreamReader; the reader cuts them
// into lines, and parse_sse_chat_chunk adds each line to one ChatStreamOutcome. The token count
// and the context lookup go through exchange_json instead, which collects the whole answer before
// parsing it. call_llama_with_retry sits on top and repeats a note call at most once. A reader
// lives for one request; the state that outlasts a call is an atomic request counter.
constexpr std::string_view kNotesTarget = "app_lib::notes";

std::vector<std::pair<std::string, std::string>> auth_headers(const LlamaEndpoint& endpoint) {
  return {{"Authorization", "Bearer " + endpoint.api_key}, {"Content-Type", "application/json"}};
}

// A member read as text when present; false when it is there but not text.
bool optional_text(const Json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end()) return true;
  // A JSON null is not text either, so a delta with a null content fails here and the caller drops
  // the whole chunk.
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// A missing or non-numeric member reads as 0, so one absent counter does not cost the other
// timings.
double number_or_zero(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : 0.0;
}

// Cuts the fraction off for the log line: 41.9 gives 41. Negative values and NaN fail the
// comparison and give 0, which keeps them out of the unsigned cast.
std::uint64_t whole(double v) {
  return v > 0 ? static_cast<std::uint64_t>(v) : 0;
}

// A short, fixed description of the server's error body: its length and the error's type,
// never its message (which may quote the request).
std::string describe_error_body(std::string_view body) {
  // Stays "unknown" when the body is not JSON or has no error object with a text type. stream_chat
  // keeps at most 65536 bytes of the body, so a longer one is reported with that size and usually
  // no longer parses.
  std::string type = "unknown";
  auto parsed = Json::parse(body, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object()) {
    auto error = parsed.find("error");
    if (error != parsed.end() && error->is_object()) {
      auto t = error->find("type");
      if (t != error->end() && t->is_string()) type = truncate_chars(t->get<std::string>(), 64);
    }
  }
  return fmt::format("{} bytes, error type {}", body.size(), type);
}

// chat_transport_failure asks for this text only when no status arrived. A note call that cannot
// connect is answered there beforehand, so the Connect sentence serves the extraction kind; Idle
// gets this far only when no head limit is set.
std::string model_failure_text(const HttpError& error) {
  switch (error.kind) {
    case HttpError::Kind::Connect:
      return "The AI engine isn't responding. Try again in a moment, or restart Tessarine if the "
             "problem persists.";
    case HttpError::Kind::Idle:
      return "Note generation timed out. The AI model may be overloaded — try regenerating, and "
             "close other heavy apps if it persists.";
    case HttpError::Kind::Transport:
      return "Note generation was interrupted before it finished. Try regenerating the note.";
    default:
      return "Couldn't reach the AI engine. Try again, or restart Tessarine if the problem "
             "persists.";
  }
}

}  // namespace

// True only for a 2xx status. A transport failure and any other status both read as not healthy,
// and the key is sent only when there is one.
bool probe_health(const std::string& base_url, const std::string& api_key) {
  HttpRequest request;
  request.url = base_url + "/health";
  if (!api_key.empty()) request.headers.emplace_back("Authorization", "Bearer " + api_key);
  request.timeout = std::chrono::seconds(5);
  request.direct = true;
  auto status = http_send(request);
  return status && *status >= 200 && *status <= 299;
}

// Runs with a default LlmCallConfig around the endpoint, so the time limit and the stop are that
// type's defaults and not those of a caller's configuration.
std::expected<std::size_t, std::string> tokenize(const LlamaEndpoint& endpoint,
                                                 std::string_view text) {
  LlmCallConfig config;
  config.endpoint = endpoint;
  return tokenize(config, text);
}

namespace {

// One small JSON request to the server within the configuration's limit and stop; failures are
// texts that start with `what`.
std::expected<Json, std::string> exchange_json(const LlmCallConfig& config, std::string_view what,
                                               std::string method, std::string_view path,
                                               std::string body) {
  const LlamaEndpoint& endpoint = config.endpoint;
  HttpRequest request;
  request.method = std::move(method);
  request.url = endpoint.base_url + std::string(path);
  request.headers = auth_headers(endpoint);
  request.body = std::move(body);
  request.direct = true;
  HttpStreamOptions options;
  // Bounds the exchange as a whole, not just its silences. Every caller of this helper shares the
  // tokenize limit, the context lookups included.
  options.total_timeout = config.tokenize_limit;
  options.stop = config.stop;
  std::string answer;
  HttpStreamHandlers handlers;
  handlers.on_data = [&answer](std::string_view piece) {
    answer.append(piece);
    // Ends the transfer once the answer passes 16 MiB (16 << 20 = 16777216 bytes). The piece is
    // appended before the test, so the text can exceed the cap by part of one piece.
    return answer.size() <= (16u << 20);
  };
  auto status = http_stream(request, options, handlers);
  if (!status) {
    if (status.error().kind == HttpError::Kind::Client) {
      return std::unexpected(fmt::format("{}: http client: {}", what, status.error().text));
    }
    return std::unexpected(fmt::format("{}: {}", what, status.error().text));
  }
  if (*status < 200 || *status > 299) {
    return std::unexpected(
        fmt::format("{}: HTTP {} {}", what, *status, http_reason_phrase(*status)));
  }
  // The last argument turns exceptions off: malformed JSON comes back as a discarded value, which
  // becomes an ordinary failure text on the next line.
  auto parsed = Json::parse(answer, nullptr, false);
  if (parsed.is_discarded()) return std::unexpected(fmt::format("{}: body: not JSON", what));
  return parsed;
}

// A positive whole number at the pointer, when the answer has one there.
std::optional<std::uint64_t> positive_at(const Json& value, const char* pointer) {
  // The constructor throws on a malformed pointer, so pass fixed, well-formed literals that start
  // with a slash, as served_context does.
  const Json::json_pointer at(pointer);
  if (!value.contains(at)) return std::nullopt;
  const Json& n = value.at(at);
  // Numbers written with a fraction are refused even when whole: 4096 is accepted, 4096.0 is not.
  if (!n.is_number_integer() && !n.is_number_unsigned()) return std::nullopt;
  // Zero and negative values count as absent, so a caller never takes 0 for a real context size.
  // The signed read comes before the unsigned one because -1 read as unsigned would look like a
  // huge size.
  if (n.is_number_integer() && n.get<std::int64_t>() <= 0) return std::nullopt;
  return n.get<std::uint64_t>();
}

}  // namespace

std::expected<std::size_t, std::string> tokenize(const LlmCallConfig& config,
                                                 std::string_view text) {
  Json body = Json::object();
  body["content"] = std::string(text);
  // Asks the server not to add special tokens such as a beginning-of-sequence mark, so the count
  // covers the given text alone.
  body["add_special"] = false;
  auto parsed = exchange_json(config, "tokenize", "POST", "/tokenize", dump_json(body));
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto tokens = parsed->is_object() ? parsed->find("tokens") : parsed->end();
  // The object test has to come first: for an answer that is no object, `tokens` is an end
  // iterator and must not be dereferenced.
  if (!parsed->is_object() || tokens == parsed->end() || !tokens->is_array()) {
    return std::unexpected(std::string("tokenize: body: missing field `tokens`"));
  }
  return tokens->size();
}

// The smaller of the values that are known: slot 8192 with train 4096 gives 4096, a single known
// value stands alone, and with neither the answer is empty.
std::optional<std::uint64_t> ServedContext::tokens() const {
  std::optional<std::uint64_t> out;
  for (const auto& value : {slot, train}) {
    if (value && (!out || *value < *out)) out = value;
  }
  return out;
}

// Asks two endpoints one after the other, each under its own tokenize limit, so the wait can reach
// twice that limit. A failed request is only logged and leaves its part empty; the caller has to
// cope with a result that holds nothing.
ServedContext served_context(const LlmCallConfig& config) {
  ServedContext out;
  // A server caps a slot at the model's training context; reading both also covers one that
  // reports the context it was asked for.
  if (auto props = exchange_json(config, "props", "GET", "/props", {})) {
    out.slot = positive_at(*props, "/default_generation_settings/n_ctx");
  } else {
    log::info(kLlamaTarget, "llama-server context: {}", props.error());
  }
  if (auto models = exchange_json(config, "models", "GET", "/v1/models", {})) {
    // The lower slot size wins when both endpoints report one: 8192 from the first and 4096 here
    // leave 4096. A value found only here is taken as it is.
    if (auto slot = positive_at(*models, "/data/0/meta/n_ctx"); slot && (!out.slot || *slot < *out.slot)) {
      out.slot = slot;
    }
    out.train = positive_at(*models, "/data/0/meta/n_ctx_train");
  } else {
    log::info(kLlamaTarget, "llama-server context: {}", models.error());
  }
  return out;
}

// Sets only the seed and the temperature; cache_prompt keeps the default of SamplingParams.
SamplingParams sampling_params_from_env() {
  const Tuning& tuning = process_tuning();
  SamplingParams out;
  out.seed = tuning.llm_seed;
  out.temperature = tuning.llm_temperature;
  return out;
}

// An unset temperature or seed is left out of the body rather than sent as null, which leaves the
// choice to the server. cache_prompt is written on every request.
void request_sampling_params(const SamplingParams& sampling, Json& body) {
  if (sampling.temperature) body["temperature"] = static_cast<double>(*sampling.temperature);
  if (sampling.seed) body["seed"] = *sampling.seed;
  body["cache_prompt"] = sampling.cache_prompt;
}

// Without schema mode the schema argument is ignored and the server is only asked for some JSON
// object. The answer's fit to the schema then rests on the prompt and on the caller's checks.
Json build_response_format(bool use_json_schema, const Json& schema) {
  Json out = Json::object();
  if (!use_json_schema) {
    out["type"] = "json_object";
    return out;
  }
  out["type"] = "json_schema";
  Json inner = Json::object();
  inner["name"] = "clinical_note";
  inner["schema"] = schema;
  out["json_schema"] = std::move(inner);
  return out;
}

Json build_chat_request(std::string_view system_prompt, std::string_view user_prompt,
                        const LlmCallConfig& config, const Json& schema) {
  Json body = Json::object();
  body["model"] = "tessarine";
  Json system = Json::object();
  system["role"] = "system";
  system["content"] = std::string(system_prompt);
  Json user = Json::object();
  user["role"] = "user";
  user["content"] = std::string(user_prompt);
  body["messages"] = Json::array({std::move(system), std::move(user)});
  body["max_tokens"] = config.note_max_tokens;
  body["repeat_penalty"] = 1.1;
  body["response_format"] = build_response_format(config.use_json_schema, schema);
  // Needed by the reader, which understands only the line-by-line event stream and would find no
  // "data:" line in a plain JSON answer.
  body["stream"] = true;
  request_sampling_params(config.sampling, body);
  // Three states: unset sends nothing and leaves the chat template's own default, while true and
  // false are both sent explicitly.
  if (config.thinking) body["chat_template_kwargs"] = Json{{"enable_thinking", *config.thinking}};
  return body;
}

// Answers true only when the answer is complete, by the [DONE] mark or a finish reason of "stop".
// False covers ordinary chunks as well as unreadable lines, so a line that does not fit is skipped
// without ending the stream or reporting a failure.
bool parse_sse_chat_chunk(std::string_view line, const TokenCallback& on_token,
                          ChatStreamOutcome& outcome) {
  if (!is_valid_utf8(line)) return false;
  line = trim_whitespace(line);
  // Blank separator lines, comments and other event-stream fields end here; only "data:" lines
  // carry chunks. The prefix is five characters long, which is where the payload is cut.
  if (line.size() <= 4 || !line.starts_with("data:")) return false;
  const auto payload = trim_whitespace(line.substr(5));
  if (payload == "[DONE]") return true;
  // A member given twice makes the chunk unreadable, like any other misfit.
  Json chunk = parse_json_unique_keys(payload);
  if (chunk.is_discarded() || !chunk.is_object()) return false;
  auto choices = chunk.find("choices");
  // The array must be present but may be empty, so a closing chunk with no choices can still
  // deliver its timings.
  if (choices == chunk.end() || !choices->is_array()) return false;
  struct Piece {
    std::string content, reasoning;
    std::optional<std::string> finish;
  };
  // Choices are collected first and applied only after all of them have been read. A misfit in the
  // second choice therefore leaves no text of the first in the outcome and sends none to the
  // callback.
  std::vector<Piece> pieces;
  for (const auto& choice : *choices) {
    if (!choice.is_object()) return false;
    auto delta = choice.find("delta");
    if (delta == choice.end() || !delta->is_object()) return false;
    Piece p;
    if (!optional_text(*delta, "content", p.content) ||
        !optional_text(*delta, "reasoning_content", p.reasoning)) {
      return false;
    }
    auto finish = choice.find("finish_reason");
    if (finish != choice.end() && !finish->is_null()) {
      if (!finish->is_string()) return false;
      p.finish = finish->get<std::string>();
    }
    pieces.push_back(std::move(p));
  }
  auto timings = chunk.find("timings");
  // Read before the pieces are applied, because a "stop" among them returns at once and would lose
  // timings that came in the same chunk.
  if (timings != chunk.end() && timings->is_object()) {
    LlamaTimings t;
    t.prompt_n = number_or_zero(*timings, "prompt_n");
    t.prompt_per_second = number_or_zero(*timings, "prompt_per_second");
    t.predicted_n = number_or_zero(*timings, "predicted_n");
    t.predicted_per_second = number_or_zero(*timings, "predicted_per_second");
    t.cache_n = number_or_zero(*timings, "cache_n");
    t.prompt_ms = number_or_zero(*timings, "prompt_ms");
    t.predicted_ms = number_or_zero(*timings, "predicted_ms");
    outcome.timings = t;
    // The floor of 1 token per second avoids a division by zero: 1200 tokens at 400 per second
    // give 3 s, while 50 tokens at a reported rate of 0 give 50 s.
    const double prefill_s = t.prompt_n / std::max(t.prompt_per_second, 1.0);
    const double gen_s = t.predicted_n / std::max(t.predicted_per_second, 1.0);
    log::warn(kNotesTarget,
              "notes perf: prefill {:.0f} tok/s ({} prompt tok, {:.0f}s) | generation {:.1f} tok/s "
              "({} gen "
              "tok, {:.0f}s) | total ~{:.0f}s",
              t.prompt_per_second, whole(t.prompt_n), prefill_s, t.predicted_per_second,
              whole(t.predicted_n), gen_s, prefill_s + gen_s);
  }
  for (auto& p : pieces) {
    // Only the size in bytes is kept; reasoning text goes neither into the content nor to the
    // token callback.
    outcome.reasoning_chars += p.reasoning.size();
    if (!p.content.empty()) {
      outcome.content += p.content;
      if (on_token) on_token(p.content);
    }
    if (p.finish) {
      outcome.finish_reason = p.finish;
      // Other reasons, such as "length", are recorded but do not end the reading, which then goes
      // on to [DONE] or the end of the body.
      if (*p.finish == "stop") return true;
    }
  }
  return false;
}

// Pieces may break anywhere, even inside a character, so bytes gather in line_ across calls and
// are parsed only at a newline. True means that the answer is complete and later bytes are
// ignored; an error means that the content outgrew its cap.
std::expected<bool, std::string> ChatStreamReader::feed(std::string_view piece) {
  for (char c : piece) {
    if (done_) return true;
    if (c != '\n') {
      // Bytes beyond the line cap are dropped while the scan goes on to the newline. Memory stays
      // bounded, and the cut line, normally no longer valid JSON, is skipped by the parser.
      if (line_.size() < max_line_) line_.push_back(c);
      continue;
    }
    done_ = parse_sse_chat_chunk(line_, on_token_, outcome_);
    line_.clear();
    // Completion is tested before the content cap, so an answer whose last line crosses the cap is
    // still accepted. When the cap does refuse an answer, its tokens have already gone to the
    // callback.
    if (done_) return true;
    if (outcome_.content.size() > max_content_) {
      return std::unexpected(fmt::format(
          "Response exceeded {} bytes — model may be in a loop. Aborting.", max_content_));
    }
  }
  return done_;
}

// Parses a last line that arrived without a newline, which would otherwise be lost. The content
// cap is not applied to it, and clearing the line keeps a second call from adding it twice.
ChatStreamOutcome ChatStreamReader::finish() {
  if (!done_ && !line_.empty()) done_ = parse_sse_chat_chunk(line_, on_token_, outcome_);
  line_.clear();
  return outcome_;
}

namespace {

// Atomic so that calls on different threads can count without a lock. It only grows.
std::atomic<std::uint64_t> g_chat_requests{0};

// Which member of the chat family is calling: its log prefix and how it reads failures.
enum class ChatKind { Note, Extract };

std::string_view log_prefix(ChatKind kind) {
  return kind == ChatKind::Note ? "stream_notes" : "call_llama (extract)";
}

// A failure of the streamed answer itself; the extraction call logs it as well.
std::unexpected<std::string> chat_stream_error(ChatKind kind, std::string text) {
  if (kind == ChatKind::Extract) {
    log::warn(kNotesTarget, "{} stream error: {}", log_prefix(kind), text);
  }
  return std::unexpected(std::move(text));
}

// The sentence for a chat request that the transport ended: stopped, no head, a silent body, no
// connection, or another error. `status` is the one the server answered with, 0 for none.
std::unexpected<std::string> chat_transport_failure(const HttpError& error, long status,
                                                    const LlmCallConfig& config, ChatKind kind) {
  const auto prefix = log_prefix(kind);
  const auto went_quiet = [&] {
    return chat_stream_error(
        kind, fmt::format("The AI model went quiet for {}s and generation was stopped. Try "
                          "regenerating, and close other heavy "
                          "apps if it persists.",
                          config.idle_limit.count()));
  };
  // Tested first and not logged: a stop that the caller asked for is answered with the fixed
  // kCallStopped text, not with a sentence about a fault.
  if (error.kind == HttpError::Kind::Cancelled) return std::unexpected(std::string(kCallStopped));
  if (error.kind == HttpError::Kind::NoHead) {
    log::warn(kNotesTarget, "{} no response after {}s — llama-server hung?", prefix,
              std::chrono::duration_cast<std::chrono::seconds>(config.head_limit).count());
    return std::unexpected(
        std::string("The AI engine stopped responding. Restart Tessarine and try again."));
  }
  // The head came but the body stayed silent.
  if (error.kind == HttpError::Kind::Idle && config.head_limit.count() > 0) return went_quiet();
  // No status means that the request failed before a response head came. Idle errors arrive here
  // or below only without a head limit, and the status then tells a server that never answered
  // from one that fell silent midway.
  if (status == 0) {
    log::warn(kNotesTarget, "{} libcurl error: {}", prefix, error.text);
    if (kind == ChatKind::Note && error.kind == HttpError::Kind::Connect) {
      return std::unexpected(
          std::string("The AI engine is still starting up. Try again in a few seconds."));
    }
    return std::unexpected(model_failure_text(error));
  }
  if (error.kind == HttpError::Kind::Idle) return went_quiet();
  return chat_stream_error(kind, fmt::format("Stream error: {}", error.text));
}

// The sentence for an answer with a status other than success; a 400 is a request too long.
std::unexpected<std::string> chat_status_failure(long status, const std::string& error_body,
                                                 const LlmCallConfig& config, ChatKind kind) {
  // The body may quote the request, so only its length and error type are logged.
  log::warn(kNotesTarget, "{} HTTP {} {}: {}", log_prefix(kind), status,
            http_reason_phrase(status), describe_error_body(error_body));
  if (status == 400) {
    // Tells the caller about the refusal without comparing sentences. stream_chat resets the flag
    // at the start of each request, so it speaks only of the latest one.
    if (config.refused_as_too_long != nullptr) *config.refused_as_too_long = true;
    return std::unexpected(std::string(kSessionTooLong));
  }
  return std::unexpected(
      std::string("The AI engine returned an unexpected response. Try regenerating the note. If "
                  "this keeps happening, "
                  "please contact support."));
}

// Sends one chat request and reads its streamed answer within the configuration's limits.
std::expected<ChatStreamOutcome, std::string> stream_chat(const Json& body,
                                                          const LlmCallConfig& config,
                                                          const TokenCallback& on_token,
                                                          ChatKind kind) {
  // Counted before sending, so requests that fail to connect or are stopped count too.
  g_chat_requests.fetch_add(1);
  if (config.refused_as_too_long != nullptr) *config.refused_as_too_long = false;
  HttpRequest request;
  request.method = "POST";
  request.url = config.endpoint.base_url + "/v1/chat/completions";
  request.headers = auth_headers(config.endpoint);
  request.body = dump_json(body);
  request.direct = true;
  HttpStreamOptions options;
  options.idle_timeout = config.idle_limit;
  options.head_timeout = config.head_limit;
  options.stop = config.stop;
  // Note calls keep the connect timeout that HttpStreamOptions starts with; only the extraction
  // kind takes it from the configuration.
  if (kind == ChatKind::Extract) options.connect_timeout = config.connect_limit;

  ChatStreamReader reader(on_token, config.max_content_bytes, config.max_line_bytes);
  long status = 0;
  std::string error_body;
  std::optional<std::string> stream_failure;
  bool complete = false;
  HttpStreamHandlers handlers;
  handlers.on_response = [&status](long s, std::int64_t) {
    status = s;
    return true;
  };
  handlers.on_data = [&](std::string_view piece) {
    // An error answer is no event stream, so it is kept apart from the reader. With 65000 bytes
    // held, a piece of 1000 adds only 536; the rest is read and dropped so that the transfer ends
    // normally.
    if (status < 200 || status > 299) {
      if (error_body.size() < 65536) error_body.append(piece.substr(0, 65536 - error_body.size()));
      return true;
    }
    auto fed = reader.feed(piece);
    if (!fed) {
      // Returning false also makes http_stream report an error, so the real reason is saved here
      // for use after the transfer.
      stream_failure = fed.error();
      return false;
    }
    complete = *fed;
    return !complete;  // the rest of the body is not read once the answer is complete
  };
  auto sent = http_stream(request, options, handlers);
  // Comes before the look at `sent`, whose error would only say that the transfer was stopped and
  // would hide the message about the content cap.
  if (stream_failure) return chat_stream_error(kind, *stream_failure);
  // A Stopped error after a complete answer is the expected result of on_data returning false, so
  // it counts as success. Every other transport error is a failure, even when part of the content
  // has arrived.
  if (!sent && !(complete && sent.error().kind == HttpError::Kind::Stopped)) {
    return chat_transport_failure(sent.error(), status, config, kind);
  }
  if (status < 200 || status > 299) return chat_status_failure(status, error_body, config, kind);
  // A body that ends without [DONE] or "stop" is still a success. Callers that care whether the
  // text was cut have to look at finish_reason.
  return reader.finish();
}

// The steady clock keeps the measured time right when the system clock is changed during a call.
std::uint64_t millis_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
}

}  // namespace

std::expected<ChatStreamOutcome, std::string> call_llama(std::string_view system_prompt,
                                                         std::string_view user_prompt,
                                                         const LlmCallConfig& config,
                                                         const Json& schema,
                                                         const TokenCallback& on_token) {
  return stream_chat(build_chat_request(system_prompt, user_prompt, config, schema), config,
                     on_token, ChatKind::Note);
}

namespace {

// The body of a free-text call: no response format, bounded, with the note calls' sampling.
Json free_text_request(const LlmCallConfig& config, std::string_view system_prompt,
                       std::string_view user_prompt, std::uint32_t max_tokens) {
  Json body = Json::object();
  body["model"] = "tessarine";
  body["messages"] = Json::array({Json{{"role", "system"}, {"content", std::string(system_prompt)}},
                                  Json{{"role", "user"}, {"content", std::string(user_prompt)}}});
  // Comes from the caller and not from note_max_tokens, which bounds only the note requests.
  body["max_tokens"] = max_tokens;
  body["repeat_penalty"] = 1.1;
  body["stream"] = true;
  request_sampling_params(config.sampling, body);
  return body;
}

}  // namespace

// Delivers the text in one go, trimmed at both ends, with no token callback. A success can hold
// empty content, for instance when the model answered only with whitespace.
std::expected<ChatStreamOutcome, std::string> call_llama_extract(const LlmCallConfig& config,
                                                                 std::string_view system_prompt,
                                                                 std::string_view user_prompt,
                                                                 std::uint32_t max_tokens) {
  auto outcome = stream_chat(free_text_request(config, system_prompt, user_prompt, max_tokens),
                             config, nullptr, ChatKind::Extract);
  if (outcome) outcome->content = std::string(trim_whitespace(outcome->content));
  return outcome;
}

// Covers every request made through stream_chat, prefills and retries included; token counts,
// context lookups and health probes are not in it.
std::uint64_t chat_requests_sent() { return g_chat_requests.load(); }

std::expected<ChatStreamOutcome, std::string> call_llama_prefill(std::string_view system_prompt,
                                                                 std::string_view user_prompt,
                                                                 const LlmCallConfig& config) {
  // The note's own request, but for one token and no response format: what the server keeps of
  // it is the evaluated prompt, which the format does not change.
  Json body = build_chat_request(system_prompt, user_prompt, config, Json::object());
  body.erase("response_format");
  // The answer itself is of no interest; one token is enough to make the server evaluate the
  // prompt.
  body["max_tokens"] = 1;
  // Overrides the configuration's sampling choice, since a prefill is useless unless the server
  // keeps the evaluated prompt.
  body["cache_prompt"] = true;
  return stream_chat(body, config, nullptr, ChatKind::Extract);
}

// Sends the same body as call_llama_extract but passes tokens on as they arrive and leaves the
// content untrimmed. As a note kind it also takes that kind's connect timeout and failure
// sentences.
std::expected<ChatStreamOutcome, std::string> call_llama_streamed_text(
    const LlmCallConfig& config, std::string_view system_prompt, std::string_view user_prompt,
    std::uint32_t max_tokens, const TokenCallback& on_token) {
  return stream_chat(free_text_request(config, system_prompt, user_prompt, max_tokens), config,
                     on_token, ChatKind::Note);
}

NoteGenStats call_stats(std::string_view stage, const ChatStreamOutcome& outcome,
                        std::uint64_t wall_ms, std::uint32_t max_tokens,
                        const LlmCallConfig& config) {
  NoteGenStats s;
  s.stage = std::string(stage);
  // Without timings from the server the counters keep their defaults, while wall_ms, measured by
  // the caller, is still there.
  if (outcome.timings) {
    s.prompt_n = whole_counter(outcome.timings->prompt_n);
    s.cache_n = whole_counter(outcome.timings->cache_n);
    s.predicted_n = whole_counter(outcome.timings->predicted_n);
    s.prompt_ms = whole_counter(outcome.timings->prompt_ms);
    s.predicted_ms = whole_counter(outcome.timings->predicted_ms);
  }
  s.wall_ms = wall_ms;
  s.finish_reason = outcome.finish_reason;
  s.reasoning_chars = outcome.reasoning_chars;
  s.max_tokens = max_tokens;
  s.temperature = config.sampling.temperature;
  s.seed = config.sampling.seed;
  return s;
}

// Makes at most two calls with the same prompts. A failed call is returned at once, without a
// retry or a stats record; only an answer that arrived but does not serve is asked for again. The
// second answer is returned whatever it holds, so the caller must still validate it.
std::expected<std::string, std::string> call_llama_with_retry(
    std::string_view system_prompt, std::string_view user_prompt, const LlmCallConfig& config,
    const Json& schema, const TokenCallback& on_token, std::string_view stage,
    std::vector<NoteGenStats>& stats, const AnswerCheck& check,
    const std::function<void(int attempt)>& on_attempt) {
  const std::string_view format = config.use_json_schema ? "json_schema" : "json_object";
  for (int attempt = 0;; ++attempt) {
    // Runs before the request, so the caller knows of a new attempt before its first token. Both
    // attempts feed the same on_token, and text shown from attempt 0 does not belong to the answer
    // of attempt 1.
    if (on_attempt) on_attempt(attempt);
    const auto start = std::chrono::steady_clock::now();
    auto outcome = call_llama(system_prompt, user_prompt, config, schema, on_token);
    if (!outcome) return std::unexpected(outcome.error());
    NoteGenStats record =
        call_stats(stage, *outcome, millis_since(start), config.note_max_tokens, config);
    record.response_format = std::string(format);
    record.retry = attempt > 0;
    record.thinking = config.thinking;
    // Recorded before the answer is judged, so a retried note leaves two entries, the second
    // marked as a retry.
    stats.push_back(std::move(record));
    if (answer_is_json_object(outcome->content)) {
      // The check returns a reason when the answer is unusable and nothing when it is fine;
      // without a check, any JSON object is accepted.
      const auto unusable = check ? check(outcome->content) : std::nullopt;
      if (attempt > 0 || !unusable) return std::move(outcome->content);
      log::warn(kNotesTarget, "notes gen: {} output {} — retrying once", stage, *unusable);
      continue;
    }
    if (attempt > 0) return std::move(outcome->content);
    log::warn(kNotesTarget,
              "notes gen: {} output held no JSON object (finish_reason={}, {} chars, "
              "response_format={}) — retrying once",
              stage,
              outcome->finish_reason ? fmt::format("\"{}\"", *outcome->finish_reason)
                                     : std::string("none"),
              outcome->content.size(), format);
  }
}

}  // namespace tess
