#include <gtest/gtest.h>

#include <filesystem>

#include "audio_io/audio_io.hpp"
#include "audio_io/av_encoder.hpp"
#include "audio_io/length_check.hpp"
#include "lib/log.hpp"
#include "support/audio_fixtures.hpp"

namespace tess {
namespace {

using testing::channel;
using testing::ScratchDir;
using testing::tone_amplitude;
using testing::tones;

// One AAC frame of the widest rate used here, the tolerance on a decoded duration.
constexpr double kAacFrameSeconds = 1024.0 / 16000.0;

// Writes `samples` to `writer` in 10 ms blocks, the way the capture callback hands them over.
template <typename Writer>
void write_in_blocks(Writer& writer, const std::vector<float>& samples, std::uint32_t rate,
                     std::size_t channels) {
  const std::size_t block = rate / 100 * channels;
  for (std::size_t i = 0; i < samples.size(); i += block) {
    const std::size_t n = std::min(block, samples.size() - i);
    ASSERT_TRUE(writer.write(std::span<const float>(samples).subspan(i, n)).has_value());
  }
}

double seconds_of(const DecodedAudio& a) {
  return static_cast<double>(a.samples.size()) / (a.channels * static_cast<double>(a.sample_rate));
}

std::vector<float> make_file(const std::filesystem::path& path, std::uint32_t rate,
                             std::vector<double> freqs, double seconds) {
  auto writer = AudioFileWriter::create(path, rate, static_cast<std::uint32_t>(freqs.size()));
  EXPECT_TRUE(writer.has_value()) << writer.error();
  auto samples = tones(rate, seconds, freqs);
  write_in_blocks(*writer, samples, rate, freqs.size());
  EXPECT_TRUE(std::move(*writer).finalize().has_value());
  return samples;
}

struct M4aCase {
  std::uint32_t rate;
  std::vector<double> freqs;  // one per channel
};

TEST(M4aWriter, WritesAacThatDecodesWithItsFormatLengthAndTones) {
  const M4aCase cases[] = {
      {48000, {440.0, 1000.0}},  // split stereo: microphone left, far end right
      {48000, {440.0}},
      {44100, {1000.0}},
      {16000, {300.0, 2000.0}},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.freqs.size() << " channel(s)");
    const auto path = dir / ("rec-" + std::to_string(c.rate) + "-" +
                             std::to_string(c.freqs.size()) + ".m4a");
    auto writer = AudioFileWriter::create(path, c.rate, static_cast<std::uint32_t>(c.freqs.size()));
    ASSERT_TRUE(writer.has_value()) << writer.error();
    EXPECT_FALSE(writer->is_wav());
    EXPECT_EQ(writer->file_path(path), path);
    write_in_blocks(*writer, tones(c.rate, 10.0, c.freqs), c.rate, c.freqs.size());
    ASSERT_TRUE(std::move(*writer).finalize().has_value());

    auto decoded = read_audio_file(path);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->sample_rate, c.rate);
    ASSERT_EQ(decoded->channels, c.freqs.size());
    EXPECT_NEAR(seconds_of(*decoded), 10.0, kAacFrameSeconds);
    // Each tone stays on its own channel: its own frequency at about the written amplitude,
    // the other channel's frequency hardly present.
    for (std::size_t ch = 0; ch < c.freqs.size(); ++ch) {
      const auto lane = channel(decoded->samples, c.freqs.size(), ch);
      EXPECT_NEAR(tone_amplitude(lane, c.rate, c.freqs[ch]), 0.5, 0.05) << "channel " << ch;
      for (std::size_t other = 0; other < c.freqs.size(); ++other) {
        if (other == ch) continue;
        EXPECT_LT(tone_amplitude(lane, c.rate, c.freqs[other]), 0.01) << "channel " << ch;
      }
    }
  }
}

TEST(M4aWriter, FileCutOffWhileWritingStillDecodesUpToItsLastSecond) {
  ScratchDir dir;
  const auto path = dir / "crashing.m4a";
  auto writer = M4aWriter::create(path, 48000, 2);
  ASSERT_TRUE(writer.has_value()) << writer.error();
  write_in_blocks(*writer, tones(48000, 5.5, {440.0, 1000.0}), 48000, 2);
  // The file as a crash would leave it: the writer never finalized.
  const auto cut = dir / "cut.m4a";
  std::filesystem::copy_file(path, cut);

  auto decoded = read_audio_file(cut);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->sample_rate, 48000u);
  EXPECT_EQ(decoded->channels, 2);
  EXPECT_GE(seconds_of(*decoded), 4.5);
  EXPECT_LE(seconds_of(*decoded), 5.5);
  EXPECT_NEAR(tone_amplitude(channel(decoded->samples, 2, 0), 48000, 440.0), 0.5, 0.05);
  EXPECT_NEAR(tone_amplitude(channel(decoded->samples, 2, 1), 48000, 1000.0), 0.5, 0.05);
}

TEST(M4aWriter, FinishedFileTruncatedMidFragmentDecodesWhatRemains) {
  ScratchDir dir;
  const auto path = dir / "whole.m4a";
  make_file(path, 48000, {440.0}, 10.0);
  const auto size = std::filesystem::file_size(path);
  std::filesystem::resize_file(path, size * 6 / 10 + 123);  // inside a fragment's data

  auto decoded = read_audio_file(path);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_GE(seconds_of(*decoded), 4.5);
  EXPECT_LE(seconds_of(*decoded), 7.0);
  EXPECT_NEAR(tone_amplitude(decoded->samples, 48000, 440.0), 0.5, 0.05);
}

}  // namespace
}  // namespace tess
