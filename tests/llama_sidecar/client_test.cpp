/*
 * Tests the chat client from the inside out: single event-stream lines, the reader that cuts
 * incoming bytes into lines, the request body, and whole calls against a local HTTP server. Parsed
 * text gathers in a ChatStreamOutcome that is carried from line to line, while a separate done
 * flag says when to stop reading. The last test checks which sentence the user sees for a failure
 * and what reaches the log.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include "llama_sidecar/llama_sidecar.hpp"
#include "support/http_peer.hpp"
#include "support/test_app.hpp"

namespace tess {
namespace {

std::string data(const std::string& json) {
  return "data: " + json;
}
// The text is pasted into the JSON unescaped, so callers must pass text without quotes,
// backslashes or control characters.
std::string content_chunk(const std::string& text) {
  return data(R"({"choices":[{"index":0,"delta":{"content":")" + text + R"("}}]})");
}

// What parse_lines gathered: done is the answer for the last line parsed, while outcome and tokens
// build up over the lines before it as well.
struct Parsed {
  bool done;
  ChatStreamOutcome outcome;
  std::vector<std::string> tokens;
};

// Feeds the lines to the parser with one shared outcome and stops at the first that ends the
// stream, so later lines have no effect. The tokens are copied into strings, which keeps them
// valid after the callback's view is gone.
Parsed parse_lines(const std::vector<std::string>& lines) {
  Parsed p{false, {}, {}};
  for (const auto& line : lines) {
    p.done = parse_sse_chat_chunk(
        line, [&](std::string_view t) { p.tokens.emplace_back(t); }, p.outcome);
    if (p.done) break;
  }
  return p;
}

TEST(SseChunks, LinesThatEndTheStreamAndLinesThatAreSkipped) {
  struct Case {
    const char* line;
    bool done;
  };
  // The end mark allows blanks around it but is case-sensitive. A finish reason of "stop" ends the
  // stream too, whereas "length" does not, so a timings chunk that follows it can still be read.
  for (const auto& c :
       {Case{"data: [DONE]", true}, Case{"data:[DONE]", true}, Case{"  data: [DONE]  ", true},
        Case{"DATA: [DONE]", false}, Case{"data: [done]", false}, Case{"event: done", false},
        Case{": keep-alive", false}, Case{"", false}, Case{"data:", false},
        Case{R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})", true},
        Case{R"(data: {"choices":[{"delta":{},"finish_reason":"length"}]})", false}}) {
    EXPECT_EQ(parse_lines({c.line}).done, c.done) << c.line;
  }
}

TEST(SseChunks, ContentIsGatheredAndMisfitChunksAreSkippedWhole) {
  // The third chunk carries "stop" beside a null content. Were its reason honoured, parsing would
  // end there and the reasoning chunk further down would not be counted. The duplicate content
  // key, the number, the broken JSON and the invalid UTF-8 bytes must likewise add nothing.
  auto p =
      parse_lines({content_chunk("Hel"), content_chunk("lo"),
                   data(R"({"choices":[{"delta":{"content":null},"finish_reason":"stop"}]})"),
                   data(R"({"choices":[{"delta":{"content":7}}]})"), data(R"({"nochoices":[]})"),
                   data(R"({"choices":[{"delta":{"content":"x","content":"y"}}]})"),
                   data(R"({"choices":[{"delta":{"reasoning_content":"think"}}]})"),
                   "data: {not json", "\xff\xfe", data("[DONE]")});
  EXPECT_TRUE(p.done);
  EXPECT_EQ(p.outcome.content, "Hello");
  EXPECT_EQ(p.tokens, (std::vector<std::string>{"Hel", "lo"}));
  // "think" has five characters; reasoning text is counted but goes neither into the content nor
  // to the token callback.
  EXPECT_EQ(p.outcome.reasoning_chars, 5u);
  EXPECT_FALSE(p.outcome.finish_reason);  // the null-content chunk was skipped with its reason
}

TEST(SseChunks, LengthIsKeptAndATimingsOnlyChunkStoresTimings) {
  auto p = parse_lines(
      {content_chunk("a"), data(R"({"choices":[{"delta":{},"finish_reason":"length"}]})"),
       data(
           R"({"choices":[],"timings":{"prompt_n":500,"prompt_per_second":0,"predicted_n":10,"predicted_per_second":20.5}})")});
  // Neither the length reason nor the timings end the stream, and no end mark was sent.
  EXPECT_FALSE(p.done);
  EXPECT_EQ(p.outcome.finish_reason, "length");
  ASSERT_TRUE(p.outcome.timings);
  EXPECT_EQ(p.outcome.timings->prompt_n, 500);
  EXPECT_EQ(p.outcome.timings->predicted_per_second, 20.5);
  // cache_n is missing from the chunk and reads as 0.
  EXPECT_EQ(p.outcome.timings->cache_n, 0);
}

TEST(ChatStreamReader, LinesSplitAcrossPiecesAndOverlongLines) {
  ChatStreamReader split(nullptr);
  const std::string stream =
      content_chunk("Hel") + "\n\n" + content_chunk("lo") + "\n\ndata: [DONE]\n\n";
  bool done = false;
  // Seven bytes is shorter than any of the data lines, so the reader has to join pieces; the first
  // piece is just "data: {". The loop ends as soon as feed reports the end mark.
  for (std::size_t i = 0; i < stream.size() && !done; i += 7) {
    auto fed = split.feed(std::string_view(stream).substr(i, 7));
    ASSERT_TRUE(fed);
    done = *fed;
  }
  EXPECT_TRUE(done);
  EXPECT_EQ(split.outcome().content, "Hello");

  // A 70,000-byte line keeps its first 65,536 bytes: cut JSON, skipped; the next line still counts.
  ChatStreamReader longline(nullptr);
  const std::string huge = content_chunk(std::string(70000 - 60, 'x'));
  // Guards the premise: if the line limit were raised above this length, the test would stop here
  // and not at a puzzling content mismatch.
  ASSERT_GT(huge.size(), kMaxLineBytes);
  ASSERT_TRUE(longline.feed(huge + "\n" + content_chunk("ok") + "\n"));
  EXPECT_EQ(longline.outcome().content, "ok");

  // Without a final line feed the last line is parsed at the end of the body.
  ChatStreamReader tail(nullptr);
  ASSERT_TRUE(tail.feed(content_chunk("end")));
  EXPECT_EQ(tail.finish().content, "end");
}

TEST(ChatStreamReader, TheContentLimitStopsOneByteAbove256000) {
  // Sends the given amount of content in chunks of at most 50,000 bytes, which keeps each line
  // under the line limit so that only the content limit can trip. For 256,000 that is five full
  // chunks and one of 6,000. It stops at the first error and returns the last answer.
  auto feed_to = [](std::size_t total) {
    ChatStreamReader r(nullptr);
    // A result converts to true when it holds a value, even the value false. Starting from false
    // therefore lets the loop begin.
    std::expected<bool, std::string> last = false;
    std::size_t sent = 0;
    while (sent < total && last) {
      const std::size_t n = std::min<std::size_t>(50000, total - sent);
      last = r.feed(content_chunk(std::string(n, 'a')) + "\n");
      sent += n;
    }
    return last;
  };
  // This tests that there was no error, not that the stream was done.
  EXPECT_TRUE(feed_to(kMaxContentBytes));
  auto over = feed_to(kMaxContentBytes + 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Response exceeded 256000 bytes — model may be in a loop. Aborting.");
}

TEST(ChatRequest, MembersInOrderWithSamplingFromTheEnvironment) {
  ::setenv("TESSARINE_LLM_TEMPERATURE", "0", 1);
  ::setenv("TESSARINE_LLM_SEED", "-7", 1);
  LlmCallConfig config;
  config.sampling = sampling_params_from_env();
  config.thinking = false;
  const Json body = build_chat_request("sys", "usr", config, Json{{"type", "object"}});
  // Comparing the dumped text fixes the order of the members and the form of the numbers, such as
  // 0.0 for a temperature given as "0".
  EXPECT_EQ(
      body.dump(),
      R"({"model":"tessarine","messages":[{"role":"system","content":"sys"},{"role":"user","content":"usr"}],)"
      R"("max_tokens":6000,"repeat_penalty":1.1,"response_format":{"type":"json_schema","json_schema":)"
      R"({"name":"clinical_note","schema":{"type":"object"}}},"stream":true,"temperature":0.0,"seed":-7,)"
      R"("cache_prompt":true,"chat_template_kwargs":{"enable_thinking":false}})");
  // Values outside 0 to 2, or that are not finite numbers, leave the temperature unset; they are
  // not clamped. Both ends of the range are accepted.
  for (const char* bad : {"2.5", "abc", "inf", "-0.1"}) {
    ::setenv("TESSARINE_LLM_TEMPERATURE", bad, 1);
    EXPECT_FALSE(sampling_params_from_env().temperature) << bad;
  }
  ::setenv("TESSARINE_LLM_TEMPERATURE", "2", 1);
  EXPECT_EQ(sampling_params_from_env().temperature, 2.0f);
  ::unsetenv("TESSARINE_LLM_TEMPERATURE");
  ::unsetenv("TESSARINE_LLM_SEED");
  EXPECT_EQ(build_response_format(false, Json::object()).dump(), R"({"type":"json_object"})");
}

// A chat endpoint that answers with a fixed status and body, or streams lines slowly.
class ChatPeer {
 public:
  ChatPeer(int status, std::string body, std::chrono::milliseconds stall = {}) {
    // The handler copies status, body and stall, because it runs on the server's threads after the
    // constructor's parameters are gone.
    server_.Post("/v1/chat/completions", [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      if (stall.count() == 0) {
        res.set_content(body, "application/json");
        return;
      }
      // The provider is called again until it reports the end, with the offset sent so far. The
      // first call writes the body, the next one sleeps and finishes. A stalling peer needs a
      // non-empty body, or the offset would stay at 0.
      res.set_chunked_content_provider("text/event-stream",
                                       [body, stall](std::size_t at, httplib::DataSink& sink) {
                                         if (at == 0) {
                                           sink.write(body.data(), body.size());
                                           return true;
                                         }
                                         std::this_thread::sleep_for(stall);  // then nothing more
                                         sink.done();
                                         return true;
                                       });
    });
    // The port is bound before the thread starts, so endpoint() has its number as soon as the
    // constructor returns. Waiting for the server to run also means a stop right afterwards takes
    // effect.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ChatPeer() {
    // Stopping makes the listening call return, so the join can finish. Destroying a thread that
    // was not joined would end the process.
    server_.stop();
    thread_.join();
  }
  LlamaEndpoint endpoint() const { return {"http://127.0.0.1:" + std::to_string(port_), "k"}; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(CallLlama, StatusesAndSilenceBecomeTheUsersTexts) {
  testing::TempDir logs;
  ASSERT_TRUE(log::install(logs.path(), false));
  struct Case {
    int status;
    const char* text;
  };
  for (const auto& c : {Case{400,
                             "This session is too long for the AI model to process. Please contact "
                             "support — retrying won't help for this session."},
                        Case{503,
                             "The AI engine returned an unexpected response. Try regenerating the "
                             "note. If this keeps happening, please contact support."}}) {
    // Both statuses send the same body, so the 503 case shows that the error type alone does not
    // select the "too long" text.
    ChatPeer peer(
        c.status,
        R"({"error":{"message":"the patient said ...","type":"exceed_context_size_error"}})");
    LlmCallConfig config;
    config.endpoint = peer.endpoint();
    auto answer = call_llama("s", "u", config, Json::object(), nullptr);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.text);
  }
  // The error's type and length reach the log; its message, which may quote the request, does not.
  log::uninstall();
  // A missing log reads as empty text, so it fails the search below with a plain message.
  const std::string logged = read_file(logs.path() / "tessarine.log").value_or("");
  EXPECT_NE(
      logged.find(
          "stream_notes HTTP 400 Bad Request: 79 bytes, error type exceed_context_size_error"),
      std::string::npos)
      << logged;
  EXPECT_EQ(logged.find("patient said"), std::string::npos);

  // The peer sends one chunk and then stays silent for three seconds, longer than the one-second
  // idle limit. The call must give up with an error and not return the partial text.
  ChatPeer quiet(200, content_chunk("partial") + "\n\n", std::chrono::milliseconds(3000));
  LlmCallConfig config;
  config.endpoint = quiet.endpoint();
  config.idle_limit = std::chrono::seconds(1);
  auto answer = call_llama("s", "u", config, Json::object(), nullptr);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            "The AI model went quiet for 1s and generation was stopped. Try regenerating, and "
            "close other heavy apps "
            "if it persists.");

  // A refused connection is reported as an engine still starting, unlike an engine that answered
  // badly or fell silent.
  config.endpoint.base_url = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  auto refused = call_llama("s", "u", config, Json::object(), nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The AI engine is still starting up. Try again in a few seconds.");
}

}  // namespace
}  // namespace tess
