// What sealing a recording as it is written, and reading it back in memory, costs against the
// plain file, over one recording of 50 minutes of 48 kHz mono (the length of a long session).
//
// Anchors: for writing, the audio's own duration: the CPU time of AAC encoding into the sealed
// stream and into a plain file, each as a share of one core at the recording's rate. For
// reading, the same recording read plain and sealed: the real-time factor of each and their
// ratio, measured side by side (goal: the sealed read within 5 % of the plain one).
// TESSARINE_BENCH_MINUTES sets another length for a quick run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <expected>
#include <filesystem>
#include <numbers>

#include "audio_io/audio_io.hpp"
#include "recording/recording.hpp"
#include "util/util.hpp"

namespace {

using namespace tess;

constexpr std::uint32_t kRate = 48000;
const double kSeconds = [] {
  const char* minutes = std::getenv("TESSARINE_BENCH_MINUTES");
  const double m = minutes != nullptr ? std::atof(minutes) : 0.0;
  return (m > 0.0 ? m : 50.0) * 60.0;
}();
constexpr std::size_t kBlockFrames = 960;

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Speech-like input: a tone whose loudness rises and falls every few seconds.
std::vector<float> pattern() {
  std::vector<float> out(static_cast<std::size_t>(6 * kRate));
  for (std::size_t f = 0; f < out.size(); ++f) {
    const double t = static_cast<double>(f) / kRate;
    const double envelope = std::max(0.0, std::sin(2 * std::numbers::pi * t / 6.0));
    out[f] = static_cast<float>(0.3 * envelope * std::sin(2 * std::numbers::pi * 220 * t));
  }
  return out;
}

// Writes the recording block by block; the CPU seconds it took, or a negative value.
double write_recording(const std::filesystem::path& path, const SinkOpener& sinks) {
  const auto input = pattern();
  auto writer = AudioFileWriter::create(path, kRate, 1, sinks);
  if (!writer) return -1;
  const auto blocks = static_cast<std::size_t>(kSeconds * kRate / kBlockFrames);
  const double from = cpu_seconds();
  for (std::size_t i = 0; i < blocks; ++i) {
    const std::size_t at = (i * kBlockFrames) % input.size();
    if (!writer->write(std::span(input).subspan(at, kBlockFrames))) return -1;
  }
  if (!std::move(*writer).finalize()) return -1;
  return cpu_seconds() - from;
}

struct Files {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("tess-bench-" + uuid_v4());
  std::filesystem::path plain = dir / "plain.m4a";
  std::filesystem::path sealed = dir / "sealed.m4a";
  AudioKey key{};
  double plain_write = -1;
  double sealed_write = -1;
  Files() {
    std::filesystem::create_directories(dir);
    random_bytes(key);
    plain_write = write_recording(plain, {});
    sealed_write = write_recording(sealed, sealed_audio_sinks(key));
  }
  ~Files() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Files& files() {
  static Files f;
  return f;
}

void BM_SealWhileRecording(benchmark::State& st) {
  Files& f = files();
  for (auto _ : st) {
    if (f.plain_write < 0 || f.sealed_write < 0) {
      st.SkipWithError("the recordings could not be written");
      return;
    }
    st.counters["sealed_cpu_share_pct"] = 100.0 * f.sealed_write / kSeconds;
    st.counters["plain_cpu_share_pct"] = 100.0 * f.plain_write / kSeconds;
    std::printf(
        "writing %.0f min of 48 kHz mono AAC: sealed %.3f s CPU = %.3f %% of one core, plain "
        "%.3f s = %.3f %%; sealing adds %.3f %% of one core\n",
        kSeconds / 60, f.sealed_write, 100.0 * f.sealed_write / kSeconds, f.plain_write,
        100.0 * f.plain_write / kSeconds, 100.0 * (f.sealed_write - f.plain_write) / kSeconds);
  }
}
BENCHMARK(BM_SealWhileRecording)->Iterations(1)->Unit(benchmark::kSecond);

void BM_ReadSealedAgainstPlain(benchmark::State& st) {
  Files& f = files();
  for (auto _ : st) {
    const double t0 = wall_seconds();
    auto plain = read_audio_file(f.plain);
    const double t1 = wall_seconds();
    auto opened = open_encrypted_audio(f.sealed, f.key);
    std::expected<DecodedAudio, std::string> sealed = std::unexpected("not opened");
    if (opened) sealed = read_audio_source(*opened->plain, "m4a", "sealed.m4a");
    const double t2 = wall_seconds();
    if (!plain || !sealed || plain->samples.size() != sealed->samples.size()) {
      st.SkipWithError("the two recordings did not read alike");
      return;
    }
    const double plain_rtf = (t1 - t0) / kSeconds;
    const double sealed_rtf = (t2 - t1) / kSeconds;
    st.counters["plain_rtf"] = plain_rtf;
    st.counters["sealed_rtf"] = sealed_rtf;
    st.counters["sealed_over_plain"] = sealed_rtf / plain_rtf;
    std::printf(
        "reading %.0f min: plain RTF %.5f, sealed RTF %.5f, sealed/plain %.3f (goal: at most "
        "1.05)\n",
        kSeconds / 60, plain_rtf, sealed_rtf, sealed_rtf / plain_rtf);
  }
}
BENCHMARK(BM_ReadSealedAgainstPlain)->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace
