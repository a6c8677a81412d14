// The benchmarks' application over a temporary home: the real server build and the small notes
// model installed from a local folder, as the app installs them from its download host.
#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "../tests/support/archive_writer.hpp"
#include "db/db.hpp"
#include "llama_sidecar/llama_sidecar.hpp"
#include "util/http_client.hpp"

namespace tess {

inline const std::filesystem::path kEngines = TESSARINE_ENGINES_DIR;

// One app over a temporary home whose download source is a local folder (file:// addresses).
struct BenchApp {
  explicit BenchApp(std::shared_ptr<EventSink> events = nullptr) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tess-bench-XXXXXX").string();
    home = mkdtemp(pattern.data());
    const auto source = home / "source";
    std::filesystem::create_directories(source);
    testing::write_zip(source / "server.zip",
                       {{"llama-server", testing::slurp(kEngines / "bin" / "llama-server"), 0755}});
    std::filesystem::create_symlink(kEngines / "models" / "SmolLM2-135M-Instruct.Q4_1.gguf",
                                    source / "model.gguf");
    // The archive's digest for the download, the executable's for every run of it.
    const std::string executable = *sha256_file(kEngines / "bin" / "llama-server");
    LlamaCatalog catalog{{"/server.zip", *sha256_file(source / "server.zip"), executable},
                         {"/server.zip", *sha256_file(source / "server.zip"), executable},
                         {"/model.gguf", *sha256_file(source / "model.gguf")},
                         {"/model.gguf", *sha256_file(source / "model.gguf")}};
    install(catalog, source, std::move(events));
  }
  ~BenchApp() {
    stop_llama_server(*app);
    app.reset();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  void install(const LlamaCatalog& catalog, const std::filesystem::path& source,
               std::shared_ptr<EventSink> events) {
    app = std::make_unique<AppHandle>(Folders{home / "data", home / "logs", home / "config"},
                                      std::move(events), nullptr);
    std::filesystem::create_directories(home / "data");
    db = std::move(*open_database(home / "data"));
    app->state().manage(db);
    // The server's threads as the application chooses them (TESSARINE_ENGINE_THREADS sets them).
    LlamaTuning tuning;
    tuning.wait_pause = std::chrono::milliseconds(50);
    app->state().manage(std::make_shared<LlamaProcess>(catalog, tuning));
    (void)set_config_value(*db, kDownloadBaseKey, "file://" + source.string());
  }
  std::filesystem::path home;
  std::unique_ptr<AppHandle> app;
  std::shared_ptr<AppDb> db;
};

// Every slot's cached prompt replaced by an unrelated one, so that the next request evaluates its
// whole prompt as a user's first note does: the server's slot actions that would erase a cache
// need a save folder the application does not give it. False when the server did not take it.
inline bool flush_prompt_cache(std::uint16_t port, const std::string& api_key) {
  const auto auth = std::pair<std::string, std::string>{"Authorization", "Bearer " + api_key};
  HttpRequest list;
  list.url = fmt::format("http://127.0.0.1:{}/slots", port);
  list.headers = {auth};
  list.direct = true;
  std::string slots_text;
  HttpStreamHandlers collect;
  collect.on_data = [&](std::string_view piece) {
    slots_text.append(piece);
    return true;
  };
  if (auto listed = http_stream(list, {}, collect); !listed || *listed != 200) return false;
  const Json slots = Json::parse(slots_text, nullptr, false);
  if (!slots.is_array() || slots.empty()) return false;
  for (const auto& slot : slots) {
    HttpRequest other;
    other.method = "POST";
    other.url = fmt::format("http://127.0.0.1:{}/completion", port);
    other.headers = {auth, {"Content-Type", "application/json"}};
    other.body = Json{{"prompt", "Weather report for the coast: wind from the west, rain later."},
                      {"id_slot", slot.value("id", 0)},
                      {"n_predict", 1},
                      {"cache_prompt", true}}
                     .dump();
    other.direct = true;
    other.timeout = std::chrono::seconds(60);
    if (auto sent = http_send(other); !sent || *sent != 200) return false;
  }
  return true;
}

// A chat request body posted straight to the server at `port` (with its key, when it has one)
// and read as the application reads the stream, within `limit` (zero: none): the server's own
// timings of the answer, or why there are none.
inline std::expected<LlamaTimings, std::string> post_chat(
    std::uint16_t port, const std::string& api_key, const std::string& body,
    std::chrono::milliseconds limit = std::chrono::milliseconds(0)) {
  HttpRequest post;
  post.method = "POST";
  post.url = fmt::format("http://127.0.0.1:{}/v1/chat/completions", port);
  if (!api_key.empty()) post.headers.emplace_back("Authorization", "Bearer " + api_key);
  post.headers.emplace_back("Content-Type", "application/json");
  post.body = body;
  post.direct = true;
  ChatStreamReader reader(nullptr);
  HttpStreamHandlers handlers;
  handlers.on_data = [&reader](std::string_view piece) {
    (void)reader.feed(piece);
    return true;
  };
  HttpStreamOptions options;
  options.total_timeout = limit;
  auto sent = http_stream(post, options, handlers);
  const ChatStreamOutcome outcome = reader.finish();
  if (!sent) return std::unexpected(sent.error().text);
  if (*sent != 200) return std::unexpected(fmt::format("status {}", *sent));
  if (!outcome.timings) return std::unexpected(std::string("no timings in the answer"));
  return *outcome.timings;
}

}  // namespace tess
