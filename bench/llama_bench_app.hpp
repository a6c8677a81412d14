// The benchmarks' application over a temporary home: the real server build and the small notes
// model installed from a local folder, as the app installs them from its download host.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "../tests/support/archive_writer.hpp"
#include "db/db.hpp"
#include "llama_sidecar/llama_sidecar.hpp"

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

}  // namespace tess
