// Loading a recording for transcription: decryption when needed, then one mono lane or the two
// lanes of a split recording, and the resampling to the transcription rate.
#include <fmt/format.h>

#include <algorithm>

#include "audio_io/audio_io.hpp"
#include "lib/log.hpp"
#include "recording/recording.hpp"
#include "recording/capture.hpp"

namespace tess {
namespace {

constexpr std::uint32_t kTranscriptionRate = 16000;

// The samples of the recording at `path`. An encrypted file is decrypted in memory as the
// decoder reads it; no plain byte is written anywhere.
std::expected<DecodedAudio, std::string> read_recording(const std::filesystem::path& path,
                                                        const AudioKeyLoader& load_key) {
  if (!is_encrypted_audio_file(path)) return read_audio_file(path);
  const std::filesystem::path folder = path.parent_path();
  const std::filesystem::path app_data = folder.parent_path();
  if (folder.empty() || !folder.has_relative_path() || app_data.empty()) {
    return std::unexpected("Cannot determine app data dir for decryption");
  }
  auto key = load_key ? load_key(app_data)
                      : std::expected<AudioKey, std::string>(std::unexpect, "no key source");
  if (!key) return std::unexpected(fmt::format("Key read error: {}", key.error()));
  auto opened = open_encrypted_audio(path, *key);
  if (!opened) return std::unexpected(opened.error());
  if (!opened->integrity.complete) {
    log::warn(kRecordingLog,
              "Recording {} is incomplete ({}): read up to its last whole chunk, {} byte(s) "
              "behind it not read",
              path.filename().string(), opened->integrity.problem,
              opened->integrity.unreadable_bytes);
  }
  const std::string extension = path.extension().string();
  return read_audio_source(*opened->plain,
                           std::string_view(extension).substr(extension.empty() ? 0 : 1),
                           path.filename().string());
}

}  // namespace

std::expected<MonoRecording, std::string> load_recording_mono(const std::filesystem::path& path,
                                                              const AudioKeyLoader& load_key) {
  auto audio = read_recording(path, load_key);
  if (!audio) return std::unexpected(audio.error());
  const std::size_t channels = audio->channels;
  if (channels == 0) return std::unexpected("The audio file reports no channels");
  MonoRecording out{.samples = {}, .sample_rate = audio->sample_rate};
  if (channels == 1) {
    out.samples = std::move(audio->samples);
    return out;
  }
  const std::vector<float>& in = audio->samples;
  if (channels == 2) {
    // The two lanes of a recording summed, not averaged: a voice heard on one lane only keeps
    // its level; the clamp keeps two loud lanes at once in range. A lone last sample is dropped.
    out.samples.reserve(in.size() / 2);
    for (std::size_t i = 0; i + 1 < in.size(); i += 2) {
      out.samples.push_back(std::clamp(in[i] + in[i + 1], -1.0f, 1.0f));
    }
    return out;
  }
  // More channels are averaged; a short group at the end is divided by the full channel count
  // like every other.
  out.samples.reserve((in.size() + channels - 1) / channels);
  for (std::size_t i = 0; i < in.size(); i += channels) {
    const std::size_t end = std::min(in.size(), i + channels);
    float sum = 0.0f;
    for (std::size_t j = i; j < end; ++j) sum += in[j];
    out.samples.push_back(sum / static_cast<float>(channels));
  }
  return out;
}

std::expected<SplitRecording, std::string> load_split_recording(const std::filesystem::path& path,
                                                                const AudioKeyLoader& load_key) {
  auto audio = read_recording(path, load_key);
  if (!audio) return std::unexpected(audio.error());
  if (audio->channels != 2) {
    return std::unexpected(fmt::format(
        "Expected a 2-channel split recording, file has {} channel(s)", audio->channels));
  }
  const std::vector<float>& in = audio->samples;
  const std::size_t frames = in.size() / 2;
  SplitRecording out{.mic = std::vector<float>(frames),
                     .loopback = std::vector<float>(frames),
                     .sample_rate = audio->sample_rate};
  for (std::size_t i = 0; i < frames; ++i) {
    out.mic[i] = in[2 * i];
    out.loopback[i] = in[2 * i + 1];
  }
  return out;
}

std::expected<std::vector<float>, std::string> resample_to_16k(std::span<const float> samples,
                                                               std::uint32_t sample_rate) {
  return resample_mono(samples, sample_rate, kTranscriptionRate);
}

std::expected<SplitRecording, std::string> load_split_recording_16k(
    const std::filesystem::path& path, const AudioKeyLoader& load_key) {
  auto split = load_split_recording(path, load_key);
  if (!split) return split;
  auto mic = resample_to_16k(split->mic, split->sample_rate);
  if (!mic) return std::unexpected(mic.error());
  auto loopback = resample_to_16k(split->loopback, split->sample_rate);
  if (!loopback) return std::unexpected(loopback.error());
  return SplitRecording{.mic = std::move(*mic),
                        .loopback = std::move(*loopback),
                        .sample_rate = kTranscriptionRate};
}

}  // namespace tess
