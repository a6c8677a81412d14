// What the largest bad files cost an import: a WAV whose header claims the whole size cap
// (2 GiB, a sparse file: 13.5 hours of silence at 22.05 kHz) through the recording import
// command, and a C-CDA document of 100,000 attributes on one element through the note import's
// extraction. Each import prints its wall time and its peak memory (the growth of the process's
// peak resident size, VmHWM, reset before the import).
//
// Anchors, measured side by side in the same run: for the WAV, a plain copy of the same file
// (read and write in 1 MiB pieces), as the ratio import / copy; for memory, the file's own size,
// as peak / file. For the C-CDA file, a well-formed document of the same size (100,000 elements
// of one attribute each) through the same extraction, as the ratio bad / good. Goals: every
// import within 10 s and 512 MB of peak growth on two cores (taskset -c 0,1).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "note_import/note_import.hpp"
#include "support/audio_fixtures.hpp"
#include "support/records_app.hpp"
#include "util/fd.hpp"

namespace {

using namespace tess;
using namespace tess::testing;
namespace fs = std::filesystem;

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The process's peak resident size in MiB, from /proc/self/status.
double peak_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

// Sets the peak resident size back to the present one, so that the next peak is the import's.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

struct Measured {
  double seconds = 0;
  double peak_growth_mib = 0;
};

template <typename Work>
Measured measure(Work&& work) {
  reset_peak();
  const double base = peak_mib();
  const double from = wall_seconds();
  work();
  return Measured{wall_seconds() - from, peak_mib() - base};
}

void BM_ImportWavClaimingTheSizeCap(benchmark::State& state) {
  RecordsApp app;
  app.exec("INSERT INTO patients (id, name) VALUES ('p1', 'Bench');");
  app.exec("INSERT INTO offices (id, name, is_default) VALUES ('o1', 'Main', 1);");
  const fs::path dir = app.data_dir().parent_path() / "bench-input";
  fs::create_directories(dir);
  const fs::path wav = dir / "long.wav";
  // The header's data size takes the file to 100 bytes below the cap; the samples are a hole.
  const std::uint64_t cap = std::uint64_t{2} << 30;
  const std::string header = wav_bytes(1, 1, 22050, 16, "", 0);
  const auto data = static_cast<std::uint32_t>(cap - 100 - header.size());
  write_bytes(wav, wav_bytes(1, 1, 22050, 16, "", data));
  fs::resize_file(wav, header.size() + data);
  const double file_mib = static_cast<double>(fs::file_size(wav)) / (1 << 20);

  Measured import{};
  Measured copy{};
  std::string failure;
  for (auto _ : state) {
    app.test().grant(DialogKind::Open, wav.string());
    import = measure([&] {
      Answer answer = app.call("cmd_import_recording", {{"patientId", "p1"},
                                                        {"filePath", wav.string()},
                                                        {"sessionSetting", "in-person"},
                                                        {"recordedDate", "2026-01-05"}});
      if (!answer.ok) failure = answer.value.dump();
    });
    copy = measure([&] {
      UniqueFd in(::open(wav.c_str(), O_RDONLY | O_CLOEXEC));
      UniqueFd out(::open((dir / "copy.wav").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      std::vector<char> piece(1 << 20);
      for (ssize_t n; (n = ::read(in.get(), piece.data(), piece.size())) > 0;) {
        if (::write(out.get(), piece.data(), static_cast<std::size_t>(n)) != n) break;
      }
      ::fsync(out.get());
    });
    fs::remove(dir / "copy.wav");
  }
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  for (const auto& entry : fs::directory_iterator(app.data_dir() / "recordings")) fs::remove(entry);
  std::printf("WAV of %.0f MiB: import %.2f s, peak growth %.1f MiB; plain copy %.2f s, %.1f MiB\n",
              file_mib, import.seconds, import.peak_growth_mib, copy.seconds,
              copy.peak_growth_mib);
  state.counters["import_s"] = import.seconds;
  state.counters["import_peak_MiB"] = import.peak_growth_mib;
  state.counters["copy_s"] = copy.seconds;
  state.counters["import_over_copy"] = import.seconds / copy.seconds;
  state.counters["peak_over_file"] = import.peak_growth_mib / file_mib;
  fs::remove_all(dir);
}
BENCHMARK(BM_ImportWavClaimingTheSizeCap)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ImportCcdaOfManyAttributes(benchmark::State& state) {
  RecordsApp app;
  const fs::path dir = app.data_dir().parent_path() / "bench-input";
  fs::create_directories(dir);
  std::string bad = "<ClinicalDocument";
  std::string good = "<ClinicalDocument><section><title>Plan</title><text>";
  for (int i = 0; i < 100000; ++i) {
    bad += " a" + std::to_string(i) + "=\"v\"";
    good += "<p a=\"" + std::to_string(i) + "\"/>";
  }
  bad += "/>";
  good += "rest</text></section></ClinicalDocument>";
  write_bytes(dir / "bad.xml", bad);
  write_bytes(dir / "good.xml", good);
  const Folders own{dir / "data", dir / "logs", dir / "config"};

  Measured bad_run{};
  Measured good_run{};
  std::string bad_answer;
  std::string good_answer;
  for (auto _ : state) {
    bad_run = measure([&] {
      auto got = extract_import_text(own, (dir / "bad.xml").string());
      bad_answer = got ? "read" : got.error();
    });
    good_run = measure([&] {
      auto got = extract_import_text(own, (dir / "good.xml").string());
      good_answer = got ? "read" : got.error();
    });
  }
  std::printf("C-CDA of 100,000 attributes (%zu bytes): %.3f s, peak growth %.1f MiB: %s\n",
              bad.size(), bad_run.seconds, bad_run.peak_growth_mib, bad_answer.c_str());
  std::printf("Well-formed C-CDA of %zu bytes: %.3f s, peak growth %.1f MiB: %s\n", good.size(),
              good_run.seconds, good_run.peak_growth_mib, good_answer.c_str());
  state.counters["bad_s"] = bad_run.seconds;
  state.counters["bad_peak_MiB"] = bad_run.peak_growth_mib;
  state.counters["good_s"] = good_run.seconds;
  state.counters["bad_over_good"] = bad_run.seconds / good_run.seconds;
  fs::remove_all(dir);
}
BENCHMARK(BM_ImportCcdaOfManyAttributes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
