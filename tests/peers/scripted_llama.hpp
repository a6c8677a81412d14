// A stand-in for the model server that plays what the small real model will not do on demand:
// prose instead of JSON, a code fence, two objects, a cut stream, an error status, a long
// silence, a context smaller than the tier's. It speaks the server's HTTP and server-sent events
// on 127.0.0.1 at a free port: GET /health, POST /tokenize and POST /v1/chat/completions, each
// chat request answered by the next scripted reply (the last one repeats), and GET /props and
// /v1/models with the context it was told to serve (404 until then, like a server without them).
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tess::testing {

struct ScriptedReply {
  int status = 200;
  // The answer text, sent as content pieces of this many bytes each.
  std::string content;
  std::size_t piece_bytes = 8;
  std::string finish_reason = "stop";
  // A raw body sent as it is instead (for error statuses).
  std::optional<std::string> raw_body{};
  // Silence after the head, before the first piece.
  std::chrono::milliseconds stall{0};
  // Silence before the head.
  std::chrono::milliseconds head_delay{0};
  // The stream ends after the content without a finish reason or [DONE].
  bool cut = false;
};

// A reply of only this content, everything else the server's usual.
inline ScriptedReply reply(std::string content) {
  ScriptedReply r;
  r.content = std::move(content);
  return r;
}

class ScriptedLlama {
 public:
  explicit ScriptedLlama(std::vector<ScriptedReply> replies, std::size_t tokens_per_request = 0)
      : replies_(replies.begin(), replies.end()), tokens_(tokens_per_request) {
    server_.Get("/health", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"status":"ok"})", "application/json");
    });
    server_.Post("/tokenize", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = nlohmann::json::parse(req.body, nullptr, false);
      std::size_t n = tokens_;
      if (n == 0 && body.is_object() && body["content"].is_string()) {
        n = body["content"].get<std::string>().size() / 4;  // about four bytes a token
      }
      nlohmann::json tokens = nlohmann::json::array();
      for (std::size_t i = 0; i < n; ++i) tokens.push_back(static_cast<int>(i));
      res.set_content(nlohmann::json{{"tokens", tokens}}.dump(), "application/json");
    });
    server_.Get("/props", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!slot_ctx_) {
        res.status = 404;
        return;
      }
      res.set_content(
          nlohmann::json{{"default_generation_settings", {{"n_ctx", *slot_ctx_}}},
                         {"total_slots", 1}}
              .dump(),
          "application/json");
    });
    server_.Get("/v1/models", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!slot_ctx_) {
        res.status = 404;
        return;
      }
      nlohmann::json meta = {{"n_ctx", *slot_ctx_}, {"n_ctx_train", train_ctx_}};
      res.set_content(
          nlohmann::json{{"object", "list"}, {"data", {{{"id", "model"}, {"meta", meta}}}}}.dump(),
          "application/json");
    });
    server_.Post("/v1/chat/completions",
                 [this](const httplib::Request& req, httplib::Response& res) { chat(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ScriptedLlama() {
    server_.stop();
    thread_.join();
  }
  ScriptedLlama(const ScriptedLlama&) = delete;
  ScriptedLlama& operator=(const ScriptedLlama&) = delete;

  int port() const { return port_; }
  // Serves a slot context of `slot` tokens for a model trained on `train`.
  void serve_context(std::uint64_t slot, std::uint64_t train) {
    std::lock_guard<std::mutex> lock(mutex_);
    slot_ctx_ = slot;
    train_ctx_ = train;
  }
  // The chat request bodies received, in order.
  std::vector<nlohmann::json> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // The same bodies as they were sent: their members in the sender's order, which a schema's
  // properties keep (the server writes the answer's members in that order).
  std::vector<std::string> raw_requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return raw_requests_;
  }

  static std::string sse(const nlohmann::json& chunk) { return "data: " + chunk.dump() + "\n\n"; }

 private:
  void chat(const httplib::Request& req, httplib::Response& res) {
    ScriptedReply reply;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(nlohmann::json::parse(req.body, nullptr, false));
      raw_requests_.push_back(req.body);
      reply = replies_.front();
      if (replies_.size() > 1) replies_.pop_front();
    }
    if (reply.head_delay.count() > 0) std::this_thread::sleep_for(reply.head_delay);
    res.status = reply.status;
    if (reply.raw_body) {
      res.set_content(*reply.raw_body, "application/json");
      return;
    }
    std::string body;
    for (std::size_t at = 0; at < reply.content.size(); at += reply.piece_bytes) {
      nlohmann::json delta = {{"content", reply.content.substr(at, reply.piece_bytes)}};
      body += sse({{"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", nullptr}}}}});
    }
    if (!reply.cut) {
      body += sse({{"choices",
                    {{{"index", 0},
                      {"delta", nlohmann::json::object()},
                      {"finish_reason", reply.finish_reason}}}},
                   {"timings",
                    {{"prompt_n", 120},
                     {"prompt_per_second", 400.0},
                     {"predicted_n", 40},
                     {"predicted_per_second", 20.0},
                     {"cache_n", 3},
                     {"prompt_ms", 300.5},
                     {"predicted_ms", 2000.9}}}});
      body += "data: [DONE]\n\n";
    }
    const auto stall = reply.stall;
    res.set_chunked_content_provider("text/event-stream",
                                     [body, stall](std::size_t at, httplib::DataSink& sink) {
                                       if (at == 0 && stall.count() > 0)
                                         std::this_thread::sleep_for(stall);
                                       if (at < body.size()) {
                                         sink.write(body.data() + at, body.size() - at);
                                         return true;
                                       }
                                       sink.done();
                                       return true;
                                     });
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::deque<ScriptedReply> replies_;
  std::vector<nlohmann::json> requests_;
  std::vector<std::string> raw_requests_;
  std::size_t tokens_;
  std::optional<std::uint64_t> slot_ctx_;
  std::uint64_t train_ctx_ = 0;
};

}  // namespace tess::testing
