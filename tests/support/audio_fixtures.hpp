// Test helpers for audio: a scratch folder, generated tones and a tone detector.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/util.hpp"

namespace tess::testing {

// The rate the lanes, the speaker models and the speech engine all take.
inline constexpr std::uint32_t kSpeechRate = 16000;

// A fresh folder under the system temporary folder, removed with everything in it at the end.
class ScratchDir {
 public:
  ScratchDir() : path_(std::filesystem::temp_directory_path() / ("tess-test-" + uuid_v4())) {
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Interleaved frames: channel c holds a sine of freqs[c] at `amplitude`.
inline std::vector<float> tones(std::uint32_t rate, double seconds, std::vector<double> freqs,
                                float amplitude = 0.5f) {
  const auto frames = static_cast<std::size_t>(std::llround(seconds * rate));
  const std::size_t ch = freqs.size();
  std::vector<float> out(frames * ch);
  for (std::size_t i = 0; i < frames; ++i) {
    for (std::size_t c = 0; c < ch; ++c) {
      out[i * ch + c] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * freqs[c] *
                                                                static_cast<double>(i) / rate));
    }
  }
  return out;
}

// One channel of interleaved samples.
inline std::vector<float> channel(std::span<const float> interleaved, std::size_t channels,
                                  std::size_t index) {
  std::vector<float> out;
  out.reserve(interleaved.size() / channels);
  for (std::size_t i = index; i < interleaved.size(); i += channels) out.push_back(interleaved[i]);
  return out;
}

// Amplitude of the component at `freq` in a mono signal (Goertzel), about A for a sine of
// amplitude A at that frequency and near 0 when it is absent.
inline double tone_amplitude(std::span<const float> x, std::uint32_t rate, double freq) {
  if (x.empty()) return 0.0;
  const double w = 2.0 * std::numbers::pi * freq / rate;
  const double coeff = 2.0 * std::cos(w);
  double s1 = 0.0, s2 = 0.0;
  for (float v : x) {
    const double s0 = v + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(x.size());
}

// Seconds of a mono signal during which the component at `freq` is at least `min_amplitude`,
// measured in windows of 0.1 s. Unlike one measure over the whole signal, it does not depend on
// how long the recording ran around the tone, nor on phase jumps where a sound server skipped or
// repeated a few frames under load.
inline double tone_seconds(std::span<const float> x, std::uint32_t rate, double freq,
                           double min_amplitude) {
  const std::size_t window = rate / 10;
  if (window == 0) return 0.0;
  std::size_t hits = 0;
  for (std::size_t at = 0; at + window <= x.size(); at += window) {
    if (tone_amplitude(x.subspan(at, window), rate, freq) >= min_amplitude) ++hits;
  }
  return static_cast<double>(hits) / 10.0;
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_bytes(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  return bytes ? *bytes : std::string();
}

// A WAV file built byte by byte: a fmt chunk of the given layout, an optional extra chunk
// before the data, and the data chunk with a declared size.
inline std::string wav_bytes(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                             std::uint16_t bits, const std::string& data,
                             std::optional<std::uint32_t> declared_size = std::nullopt,
                             bool extensible = false) {
  auto u16 = [](std::uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; };
  auto u32 = [](std::uint32_t v) {
    return std::string{char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF),
                       char(v >> 24)};
  };
  const std::uint16_t align = static_cast<std::uint16_t>(channels * bits / 8);
  std::string fmt = u16(extensible ? 0xFFFE : tag) + u16(channels) + u32(rate) + u32(rate * align) +
                    u16(align) + u16(bits);
  if (extensible) {
    fmt += u16(22) + u16(bits) + u32(0) + u16(tag) +
           std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  }
  std::string body = "WAVE" + std::string("fmt ") + u32(static_cast<std::uint32_t>(fmt.size())) +
                     fmt + "LIST" + u32(3) + "abc" + std::string(1, '\0') +  // odd chunk, padded
                     "data" + u32(declared_size.value_or(static_cast<std::uint32_t>(data.size()))) +
                     data;
  return "RIFF" + u32(static_cast<std::uint32_t>(body.size())) + body;
}

// Interleaved 32-bit float samples as WAV data bytes.
inline std::string float_data(std::initializer_list<float> values) {
  std::string out;
  for (float v : values) out.append(reinterpret_cast<const char*>(&v), sizeof v);
  return out;
}

// A split recording's WAV bytes, 32-bit floats: the microphone lane left, the far end right,
// over the shorter lane.
inline std::string split_wav_bytes(std::span<const float> mic, std::span<const float> far,
                                   std::uint32_t rate) {
  std::string data;
  for (std::size_t k = 0; k < std::min(mic.size(), far.size()); ++k) {
    data.append(reinterpret_cast<const char*>(&mic[k]), sizeof(float));
    data.append(reinterpret_cast<const char*>(&far[k]), sizeof(float));
  }
  return wav_bytes(3, 2, rate, 32, data);
}

}  // namespace tess::testing
