// The real llama-server (CPU build) with the real notes model, started with the launch command
// line of the Lite tier and an API key in its environment.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/audio_fixtures.hpp"
#include "support/engines.hpp"
#include "support/http_peer.hpp"
#include "util/util.hpp"

namespace tess {
namespace {

using nlohmann::json;
using testing::ChildProcess;
using testing::engine_file;
using testing::ScratchDir;

// The Lite launch arguments of the CPU build: no GPU layers, no device. A quantized V cache
// needs flash attention, so with it off the V cache stays f16.
std::vector<std::string> lite_args(const std::string& model, int port, bool flash_attn) {
  // Every value goes in as text, as a process argument must. With --parallel at 1 the server has a
  // single slot, so one request can use the whole 24576-token context. The K cache type is q8_0 in
  // both modes.
  return {engine_file("bin/llama-server").string(),
          "--model",
          model,
          "--host",
          "127.0.0.1",
          "--port",
          std::to_string(port),
          "--ctx-size",
          "24576",
          "--batch-size",
          "512",
          "--threads",
          "2",
          "--flash-attn",
          flash_attn ? "on" : "off",
          "--n-gpu-layers",
          "0",
          "--reasoning-budget",
          "256",
          "--ctx-checkpoints",
          "0",
          "--cache-ram",
          "0",
          "--parallel",
          "1",
          "--cache-type-k",
          "q8_0",
          "--cache-type-v",
          flash_attn ? "q4_0" : "f16"};
}

// Turns 16 random bytes into 32 hex digits, which need no quoting in an environment entry or an
// Authorization header.
std::string random_key() {
  std::uint8_t bytes[16];
  random_bytes(bytes);
  return hex_encode(bytes);
}

// Ties one server process to one HTTP client on the same loopback port. Construction only launches
// the child, so call wait_healthy() before sending requests.
class LlamaServer {
 public:
  // The port is settled before the launch because the command line and the client both need it.
  // The key reaches the child through its environment alone.
  LlamaServer(const ScratchDir& dir, const std::string& key, bool flash_attn)
      : port_(testing::closed_port()),
        log_(dir / "llama-server.log"),
        child_(lite_args(engine_file("models/SmolLM2-135M-Instruct.Q4_1.gguf").string(), port_,
                         flash_attn),
               {"LLAMA_API_KEY=" + key, "OMP_WAIT_POLICY=PASSIVE"}, log_),
        client_("127.0.0.1", port_) {
    // Prompt processing on two CPU threads can leave the socket silent for a long time, and a read
    // that timed out would look like a failed request.
    client_.set_read_timeout(std::chrono::seconds(120));
  }

  // Polls /health until it answers 200, the process ends, or the time is up.
  bool wait_healthy(std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // A server that dies while starting ends the wait at once instead of using up the whole
      // limit.
      if (child_.exited()) return false;
      // A refused connection gives an empty result, and a server still loading its model answers
      // 503. Both lead to another try after the pause.
      if (auto res = client_.Get("/health"); res && res->status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  std::string log() const { return testing::read_bytes(log_); }
  httplib::Client& client() { return client_; }
  ChildProcess& process() { return child_; }

 private:
  // Members are initialised in this order, whatever the constructor's list says: port_ and log_
  // must stay above child_, which is built from them. Destruction runs backwards, so the client
  // goes before the process.
  int port_;
  std::filesystem::path log_;
  ChildProcess child_;
  httplib::Client client_;
};

httplib::Headers bearer(const std::string& key) {
  return {{"Authorization", "Bearer " + key}};
}

// nlohmann::json reads a braced list as an object only when each element is a pair starting with a
// string. So {"summary", "mood"} becomes an array, while the outer lists become objects.
const json kNoteSchema = {{"type", "object"},
                          {"properties",
                           {{"summary", {{"type", "string"}, {"maxLength", 120}}},
                            {"mood", {{"type", "string"}, {"enum", {"calm", "anxious", "low"}}}}}},
                          {"required", {"summary", "mood"}},
                          {"additionalProperties", false}};

TEST(LlamaServer, AnswersHealthTokenizeAndAStreamedSchemaConstrainedChat) {
  ScratchDir dir;
  const std::string key = random_key();
  LlamaServer server(dir, key, /*flash_attn=*/true);
  ASSERT_TRUE(server.process().started());
  ASSERT_TRUE(server.wait_healthy()) << server.log();

  // The key never appears on the command line, where every local user could read it.
  const std::string cmdline =
      testing::read_bytes("/proc/" + std::to_string(server.process().pid()) + "/cmdline");
  // Shows that the command line was really read; on an empty read the search for the key below
  // would pass without proving anything.
  EXPECT_NE(cmdline.find("--model"), std::string::npos);
  EXPECT_EQ(cmdline.find(key), std::string::npos);

  auto tokens =
      server.client().Post("/tokenize", bearer(key),
                           json{{"content", "The client slept badly."}}.dump(), "application/json");
  // The result is empty when no response arrived, so it is tested before status and body are read.
  ASSERT_TRUE(tokens);
  ASSERT_EQ(tokens->status, 200) << tokens->body;
  const json token_list = json::parse(tokens->body).at("tokens");
  ASSERT_TRUE(token_list.is_array());
  EXPECT_GE(token_list.size(), 3u);

  // Temperature 0 picks the likeliest token at each step, which keeps runs alike. The 200-token
  // cap leaves room for a summary of at most 120 characters and a mood.
  const json request = {
      {"messages",
       {{{"role", "system"}, {"content", "You write short session notes as JSON."}},
        {{"role", "user"},
         {"content",
          "The client said the week was stressful and she slept badly. Write the note."}}}},
      {"stream", true},
      {"max_tokens", 200},
      {"temperature", 0},
      {"response_format",
       {{"type", "json_schema"}, {"json_schema", {{"name", "note"}, {"schema", kNoteSchema}}}}}};
  // Without a content receiver, Post returns once the stream has ended, with all events gathered
  // in body.
  auto chat =
      server.client().Post("/v1/chat/completions", bearer(key), request.dump(), "application/json");
  ASSERT_TRUE(chat);
  ASSERT_EQ(chat->status, 200) << chat->body;

  // Server-sent events: "data: {json}" lines, a last chunk with the finish reason and the
  // timings, then "data: [DONE]".
  std::istringstream lines(chat->body);
  std::string line, content, finish_reason;
  int chunks = 0;
  bool done = false;
  json timings;
  while (std::getline(lines, line)) {
    // A blank line closes each event.
    if (line.empty()) continue;
    ASSERT_TRUE(line.starts_with("data: ")) << line;
    ASSERT_FALSE(done) << "data after [DONE]";
    const std::string payload = line.substr(6);
    // Must come before the parse: [DONE] is not JSON and would throw.
    if (payload == "[DONE]") {
      done = true;
      continue;
    }
    const json chunk = json::parse(payload);
    ++chunks;
    const json& choice = chunk.at("choices").at(0);
    const json& delta = choice.at("delta");
    // A delta may lack content or hold null, as in a chunk that only carries the role. Testing
    // contains first matters because operator[] on a const object requires the key to exist.
    if (delta.contains("content") && delta["content"].is_string()) content += delta["content"];
    // The field is null until generation ends, so only a string marks the closing chunk.
    if (choice.contains("finish_reason") && choice["finish_reason"].is_string()) {
      finish_reason = choice["finish_reason"];
      timings = chunk.value("timings", json());
    }
  }
  EXPECT_TRUE(done);
  EXPECT_GT(chunks, 3);
  // "stop" means the model finished by itself; "length" would mean the token cap cut the JSON
  // short.
  EXPECT_EQ(finish_reason, "stop");
  EXPECT_GT(timings.value("predicted_n", 0), 0);
  // Broken JSON gives a discarded value rather than an exception, so the next check fails with the
  // raw text in its message.
  const json note = json::parse(content, nullptr, /*allow_exceptions=*/false);
  ASSERT_TRUE(note.is_object()) << content;
  EXPECT_TRUE(note.at("summary").is_string());
  EXPECT_TRUE(note.at("mood").get<std::string>() == "calm" || note["mood"] == "anxious" ||
              note["mood"] == "low")
      << content;
}

// Without the key every endpoint but /health refuses with 401.
TEST(LlamaServer, RefusesRequestsWithoutTheKey) {
  ScratchDir dir;
  const std::string key = random_key();
  LlamaServer server(dir, key, /*flash_attn=*/false);
  ASSERT_TRUE(server.wait_healthy()) << server.log();

  // One round sends no header, the other a wrong key that ends in the real one, so a match on part
  // of the key would show up here.
  for (const auto& headers : {httplib::Headers{}, bearer("wrong-" + key)}) {
    auto tokens =
        server.client().Post("/tokenize", headers, R"({"content":"hello"})", "application/json");
    ASSERT_TRUE(tokens);
    EXPECT_EQ(tokens->status, 401);
    const json error = json::parse(tokens->body, nullptr, false);
    ASSERT_TRUE(error.is_object()) << tokens->body;
    EXPECT_EQ(error["error"]["type"], "authentication_error") << tokens->body;
    auto chat = server.client().Post("/v1/chat/completions", headers,
                                     R"({"messages":[{"role":"user","content":"hi"}]})",
                                     "application/json");
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->status, 401);
  }
  auto health = server.client().Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  // The same request with the right key succeeds, so the refusals above came from the key and not
  // from the endpoint or the body.
  auto tokens =
      server.client().Post("/tokenize", bearer(key), R"({"content":"hello"})", "application/json");
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->status, 200);
}

}  // namespace
}  // namespace tess
