// A test application for the language-model server: a real database, a download host on
// 127.0.0.1 set as the download base, and the server's shared state with a catalog of the test.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "db/db.hpp"
#include "llama_sidecar/llama_sidecar.hpp"
#include "support/archive_writer.hpp"
#include "support/file_peer.hpp"
#include "support/records_app.hpp"

namespace tess::testing {

inline std::filesystem::path engines_dir() {
  return TESSARINE_ENGINES_DIR;
}

class LlamaApp {
 public:
  LlamaApp() { EXPECT_TRUE(set_config_value(db(), kDownloadBaseKey, peer_.base_url())); }

  // Registers the server state; the first call wins.
  LlamaProcess& start(LlamaCatalog catalog, LlamaTuning tuning = quick_tuning()) {
    auto state = std::make_shared<LlamaProcess>(std::move(catalog), std::move(tuning));
    app().state().manage(state);
    return *app().state().get<LlamaProcess>();
  }

  static LlamaTuning quick_tuning() {
    LlamaTuning t;
    t.max_threads = 2;
    t.wait_attempts = 120;
    t.wait_pause = std::chrono::milliseconds(250);
    t.download.retry_pause = std::chrono::milliseconds(10);
    return t;
  }

  // A zip under `path` on the host holding `items`; answers its artifact (path and pin, and the
  // pin of the `llama-server` executable it holds).
  LlamaArtifact put_zip(const std::string& path, const std::vector<ArchiveItem>& items) {
    const auto file = source_.path() / ("zip" + std::to_string(++zips_));
    write_zip(file, items);
    const std::string bytes = slurp(file);
    peer_.put(path, {bytes});
    LlamaArtifact artifact{path, sha256_hex(bytes)};
    for (const auto& item : items) {
      if (std::filesystem::path(item.name).filename() == "llama-server")
        artifact.executable_pin = sha256_hex(item.content);
    }
    return artifact;
  }
  LlamaArtifact put_file(const std::string& path, const std::string& bytes) {
    peer_.put(path, {bytes});
    return {path, sha256_hex(bytes)};
  }

  AppHandle& app() { return records_.test().app(); }
  AppDb& db() { return records_.db(); }
  TestApp& test() { return records_.test(); }
  FilePeer& peer() { return peer_; }
  const std::filesystem::path& source() const { return source_.path(); }
  std::vector<std::string> steps() {
    std::vector<std::string> out;
    for (const auto& e : records_.test().events().events()) {
      if (e.name != "llama-setup-progress") continue;
      const auto step = e.payload["step"].get<std::string>();
      if (out.empty() || out.back() != step) out.push_back(step);
    }
    return out;
  }

 private:
  RecordsApp records_;
  FilePeer peer_;
  TempDir source_;
  int zips_ = 0;
};

inline std::filesystem::path real_llama_server() {
  return engines_dir() / "bin" / "llama-server";
}
inline std::filesystem::path real_notes_model() {
  return engines_dir() / "models" / "SmolLM2-135M-Instruct.Q4_1.gguf";
}

// The real server archive and the real model on the test's download host; the model serves as
// both tiers.
inline LlamaCatalog real_llama_catalog(LlamaApp& t) {
  constexpr const char* kSmolPin =
      "b179c9523d0e6a0f98a330c7562b682750a6f8c8c15e5bc70ea373728110db53";
  EXPECT_TRUE(std::filesystem::exists(real_llama_server()))
      << real_llama_server() << " (built by scripts/engines.sh)";
  EXPECT_TRUE(std::filesystem::exists(real_notes_model()))
      << real_notes_model() << " (built by scripts/engines.sh)";
  LlamaCatalog c;
  c.server = t.put_zip(
      "/server.zip",
      {{"llama-b11434-bin-linux/llama-server", slurp(real_llama_server()), 0755}});
  c.cpu_server = t.put_zip("/cpu.zip", {{"llama-server", slurp(real_llama_server()), 0755}});
  std::filesystem::create_symlink(real_notes_model(), t.source() / "smollm2.gguf");
  t.peer().mount(t.source());
  c.lite = {"/smollm2.gguf", kSmolPin};
  c.pro = c.lite;
  return c;
}

}  // namespace tess::testing
