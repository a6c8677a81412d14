/*
 * Writes synthetic tones to real files and reads them back, checking rate, channel count, length,
 * onset and loudness, and checks the exact error text for files that must be refused. The round
 * trips go through AudioFileWriter, M4aWriter, WavWriter or a bare av::Encoder, and
 * read_audio_file is the common way back. Giving each channel its own frequency makes swapped or
 * mixed channels measurable. A writer has to be finalized before its file counts as complete; the
 * tests that skip this on purpose, or cut the file afterwards, pin down how much must still be
 * readable. Each test works in its own ScratchDir, so no files are shared between them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <tuple>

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

// Writes `samples` to `writer` in 10 ms blocks, the way the capture callback hands them over.
template <typename Writer>
void write_in_blocks(Writer& writer, const std::vector<float>& samples, std::uint32_t rate,
                     std::size_t channels) {
  // The division comes first, so a block is a whole number of frames and never splits one: 44100
  // Hz in stereo gives 441 * 2 = 882 floats. A rate below 100 would give a block of 0 and a loop
  // that never ends.
  const std::size_t block = rate / 100 * channels;
  for (std::size_t i = 0; i < samples.size(); i += block) {
    // The last block is shorter when the samples do not divide evenly.
    const std::size_t n = std::min(block, samples.size() - i);
    // A failed ASSERT returns from this helper only; the calling test carries on with an
    // incomplete file and fails at its later checks.
    ASSERT_TRUE(writer.write(std::span<const float>(samples).subspan(i, n)).has_value());
  }
}

// The samples are interleaved, so their count is divided by the channels as well as the rate:
// 32000 samples in 2 channels at 16000 Hz last 1 s.
double seconds_of(const DecodedAudio& a) {
  return static_cast<double>(a.samples.size()) / (a.channels * static_cast<double>(a.sample_rate));
}

// Writes one channel per entry of `freqs` and returns the interleaved samples that went in. The
// checks are EXPECT because ASSERT does not compile in a function that returns a value.
std::vector<float> make_file(const std::filesystem::path& path, std::uint32_t rate,
                             std::vector<double> freqs, double seconds) {
  auto writer = AudioFileWriter::create(path, rate, static_cast<std::uint32_t>(freqs.size()));
  // The streamed error is evaluated only when the check fails, so error() is never asked of a
  // writer that exists. The same holds for the other checks of this form.
  EXPECT_TRUE(writer.has_value()) << writer.error();
  auto samples = tones(rate, seconds, freqs);
  write_in_blocks(*writer, samples, rate, freqs.size());
  EXPECT_TRUE(std::move(*writer).finalize().has_value());
  return samples;
}

// One recording format to try; the channel count is not stored but follows from the number of
// tones.
struct M4aCase {
  std::uint32_t rate;
  std::vector<double> freqs;  // one per channel
};

// Index of the first sample louder than a tenth of full scale.
std::size_t onset(const std::vector<float>& lane) {
  const auto it =
      std::find_if(lane.begin(), lane.end(), [](float v) { return std::fabs(v) > 0.1f; });
  // A lane that never gets loud yields its own length, which lies far from the expected onset and
  // so fails the check.
  return static_cast<std::size_t>(it - lane.begin());
}

// Runs each format through the whole path of create, write, finalize and decode. AAC is lossy, so
// length, onset and amplitude are compared within tolerances instead of sample by sample.
TEST(M4aWriter, WritesAacThatDecodesWithItsFormatLengthTimingAndTones) {
  const M4aCase cases[] = {
      {48000, {440.0, 1000.0}},  // split stereo: microphone left, far end right
      {48000, {440.0}},
      {44100, {1000.0}},
      {16000, {300.0, 2000.0}},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.freqs.size() << " channel(s)");
    const std::size_t ch = c.freqs.size();
    const auto path = dir / ("rec-" + std::to_string(c.rate) + "-" + std::to_string(ch) + ".m4a");
    auto writer = AudioFileWriter::create(path, c.rate, static_cast<std::uint32_t>(ch));
    ASSERT_TRUE(writer.has_value()) << writer.error();
    EXPECT_FALSE(writer->is_wav());
    // The path actually written is asked of the writer, because the WAV fallback changes the
    // extension; with AAC it must stay as requested.
    EXPECT_EQ(writer->file_path(path), path);
    // A quarter second of silence, then the tones: where the sound starts in the decoded file
    // shows that the encoder's priming is not presented as audio.
    auto samples = tones(c.rate, 10.0, c.freqs);
    // Counted in interleaved floats: 48000 / 4 * 2 = 24000 floats are 12000 silent frames in each
    // of two channels.
    std::fill_n(samples.begin(), c.rate / 4 * ch, 0.0f);
    write_in_blocks(*writer, samples, c.rate, ch);
    ASSERT_TRUE(std::move(*writer).finalize().has_value());

    auto decoded = read_audio_file(path);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->sample_rate, c.rate);
    ASSERT_EQ(decoded->channels, ch);
    // AAC codes 1024 samples per channel at a time, so the decoded length may be off by up to one
    // such frame: about 21 ms at 48000 Hz and 64 ms at 16000 Hz.
    const double frame_seconds = 1024.0 / c.rate;
    EXPECT_NEAR(seconds_of(*decoded), 10.0, frame_seconds);
    for (std::size_t lane_index = 0; lane_index < ch; ++lane_index) {
      SCOPED_TRACE(::testing::Message() << "channel " << lane_index);
      auto lane = channel(decoded->samples, ch, lane_index);
      // The tolerance of 3 ms is 144 samples at 48000 Hz, much less than one 1024-sample frame, so
      // priming left in the audio would fail here even though the length check might let it
      // through.
      EXPECT_NEAR(static_cast<double>(onset(lane)), c.rate / 4.0, c.rate * 0.003);
      // Drops the quarter second of silence and the first quarter second of tone, so that neither
      // the silence nor the onset pulls down the measured amplitude.
      lane.erase(lane.begin(), lane.begin() + c.rate / 2);
      // Each tone stays on its own channel at about the written amplitude; the other
      // channel's tone is hardly present.
      EXPECT_NEAR(tone_amplitude(lane, c.rate, c.freqs[lane_index]), 0.5, 0.05);
      // A limit of 0.01 against a written 0.5 allows a fiftieth of the other tone, about 34 dB
      // down. Swapped or downmixed channels would far exceed it.
      for (std::size_t other = 0; other < ch; ++other) {
        if (other != lane_index) {
          EXPECT_LT(tone_amplitude(lane, c.rate, c.freqs[other]), 0.01);
        }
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
  // The copy is taken while the writer is still open, so it holds only what has reached the file
  // by now. Whatever the writer does when it is destroyed at the end of the test can no longer
  // touch the copy.
  std::filesystem::copy_file(path, cut);

  auto decoded = read_audio_file(cut);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->sample_rate, 48000u);
  EXPECT_EQ(decoded->channels, 2);
  // Of the 5.5 s written, at most the last second may be lost; the upper bound rules out audio
  // that was never written.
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
  // Keeps a little over six tenths of the bytes, which is roughly 6 s of the 10 s tone. The bounds
  // below are wide because bytes do not map exactly to time and the cut fragment may be lost.
  std::filesystem::resize_file(path, size * 6 / 10 + 123);  // inside a fragment's data

  auto decoded = read_audio_file(path);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_GE(seconds_of(*decoded), 4.5);
  EXPECT_LE(seconds_of(*decoded), 7.0);
  EXPECT_NEAR(tone_amplitude(decoded->samples, 48000, 440.0), 0.5, 0.05);
}

// ---- Choice of writer -----------------------------------------------------------------------

// The warn-level log lines written while `body` runs.
template <typename Body>
std::string logged_while(Body body) {
  // The log goes into a scratch directory of its own, so it does not appear among the files of the
  // test, one of which checks that its directory stays empty. An ASSERT that fails inside `body`
  // returns from the lambda only, so the log is still uninstalled.
  ScratchDir logs;
  EXPECT_TRUE(log::install(logs.path(), false).has_value());
  body();
  log::uninstall();
  return testing::read_bytes(logs / std::string(log::kFileName));
}

TEST(AudioFileWriter, FallsBackToWavBesideThePathWhenTheAacEncoderRefusesTheRate) {
  ScratchDir dir;
  const auto requested = dir / "session.m4a";
  std::string logged = logged_while([&] {
    // 44000 Hz is not an AAC sampling rate.
    auto writer = AudioFileWriter::create(requested, 44000, 2);
    ASSERT_TRUE(writer.has_value()) << writer.error();
    EXPECT_TRUE(writer->is_wav());
    // The fallback swaps the extension and keeps folder and stem, so a caller must use file_path()
    // to find the recording.
    EXPECT_EQ(writer->file_path(requested), dir / "session.wav");
    write_in_blocks(*writer, tones(44000, 2.0, {440.0, 1000.0}), 44000, 2);
    ASSERT_TRUE(std::move(*writer).finalize().has_value());
  });
  // The message is matched in two pieces because the text between them is the encoder library's
  // own wording of the failure.
  EXPECT_NE(logged.find("FFmpeg AAC writer unavailable (avcodec_open2(aac): "), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("); falling back to WAV"), std::string::npos);
  // The refused AAC attempt must not leave an empty or partial file under the requested name.
  EXPECT_FALSE(std::filesystem::exists(requested));

  auto decoded = read_audio_file(dir / "session.wav");
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->sample_rate, 44000u);
  EXPECT_EQ(decoded->channels, 2);
  // PCM has no frames to fill and no priming, so the count is exact: 2 s * 44000 Hz = 88000
  // samples in each of 2 channels. The amplitude tolerance below is likewise tighter than for AAC.
  EXPECT_EQ(decoded->samples.size(), 2u * 88000u);
  EXPECT_NEAR(tone_amplitude(channel(decoded->samples, 2, 1), 44000, 1000.0), 0.5, 0.01);

  // The AAC writer reports itself when it is taken.
  logged = logged_while([&] { ASSERT_TRUE(AudioFileWriter::create(dir / "ok.m4a", 48000, 1)); });
  EXPECT_NE(logged.find("Recording: FFmpeg AAC writer active (.m4a)"), std::string::npos);
}

TEST(AudioFileWriter, ThreeChannelsAreRefusedByBothWriters) {
  ScratchDir dir;
  // Copied out of the lambda, since the writer that carries the error ends with it.
  std::string error;
  const std::string logged = logged_while([&] {
    auto writer = AudioFileWriter::create(dir / "x.m4a", 48000, 3);
    ASSERT_FALSE(writer.has_value());
    error = writer.error();
  });
  // The caller sees the error of the last writer tried, the WAV one; the reason the AAC writer
  // refused is found only in the log.
  EXPECT_EQ(error, "WavWriter: unsupported channel count 3");
  EXPECT_NE(logged.find("FFmpeg AAC writer unavailable (M4aWriter: unsupported channel count 3); "
                        "falling back to WAV"),
            std::string::npos)
      << logged;
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// ---- WAV ------------------------------------------------------------------------------------

TEST(FloatToPcm16, ClampsScalesAndTruncatesTowardZero) {
  // The value is clamped to -1..1, scaled by 32767 and cut toward zero: 0.5 gives 16383.5 and so
  // 16383, and -3.0 gives -32767, never -32768. That differs from echo_sample_to_i16, where -1.5
  // becomes -32768. NaN becomes silence.
  const std::pair<float, std::int16_t> cases[] = {
      {1.5f, 32767},   {1.0f, 32767}, {0.5f, 16383}, {-0.5f, -16383},    {-1.0f, -32767},
      {-3.0f, -32767}, {0.0f, 0},     {1e-6f, 0},    {std::nanf(""), 0},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(float_to_pcm16(in), out) << in;
}

// Each byte goes through uint8_t first, because a signed char of 0x80 or more would be
// sign-extended and overwrite the other byte. The bytes 01 80 give 0x8001, which is -32767.
std::int16_t le16(const std::string& bytes, std::size_t at) {
  return static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[at]) |
                                   (static_cast<std::uint8_t>(bytes[at + 1]) << 8));
}
std::uint32_t le32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  // Goes from the highest byte down, shifting the earlier ones up: 2E 00 00 00 ends as 46.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return v;
}

TEST(WavWriter, WritesSixteenBitPcmWithFinalSizes) {
  ScratchDir dir;
  const auto path = dir / "a.wav";
  auto writer = WavWriter::create(path, 48000, 1);
  ASSERT_TRUE(writer.has_value()) << writer.error();
  // Until finalized, the header says "length unknown".
  const std::string open_header = testing::read_bytes(path);
  ASSERT_EQ(open_header.size(), 44u);
  // Offset 40 holds the size of the data chunk. It can only be known at the end, so a file whose
  // writer stops early keeps this marker, and the reader has to accept it.
  EXPECT_EQ(le32(open_header, 40), 0xFFFFFFFFu);
  // An empty block is a success that adds no bytes, not an error.
  EXPECT_TRUE(writer->write({}).has_value());
  EXPECT_EQ(std::filesystem::file_size(path), 44u);

  const float values[] = {1.5f, 1.0f, 0.5f, -1.0f, -3.0f};
  ASSERT_TRUE(writer->write(values).has_value());
  ASSERT_TRUE(writer->finalize().has_value());
  // Writing after finalize must fail, since samples appended now would lie beyond the sizes
  // already put into the header.
  EXPECT_FALSE(writer->write(values).has_value());

  const std::string bytes = testing::read_bytes(path);
  // The 44 header bytes plus 5 samples of 2 bytes. The RIFF size below leaves out its own first 8
  // bytes, hence 46, and the data size is 10.
  ASSERT_EQ(bytes.size(), 54u);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(le32(bytes, 4), 46u);
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(le16(bytes, 20), 1);  // integer PCM
  EXPECT_EQ(le16(bytes, 22), 1);  // channels
  EXPECT_EQ(le32(bytes, 24), 48000u);
  // Bytes per second: 48000 frames of 1 channel with 2 bytes each.
  EXPECT_EQ(le32(bytes, 28), 96000u);
  EXPECT_EQ(le16(bytes, 32), 2);   // block alignment
  EXPECT_EQ(le16(bytes, 34), 16);  // bits
  EXPECT_EQ(bytes.substr(36, 4), "data");
  EXPECT_EQ(le32(bytes, 40), 10u);
  const std::int16_t expected[] = {32767, 32767, 16383, -32767, -32767};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(le16(bytes, 44 + 2 * i), expected[i]) << i;

  auto decoded = read_audio_file(path);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  ASSERT_EQ(decoded->samples.size(), 5u);
  // Writing scales by 32767 but reading divides by 32768, so a full-scale 1.0 returns as
  // 32767/32768. The expectation therefore starts from the stored integers, not from the floats
  // written.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(decoded->samples[i], expected[i] / 32768.0f);
}

TEST(ReadWavFile, ConvertsEachSampleLayoutToFloat) {
  struct Case {
    const char* name;
    std::uint16_t tag, channels, bits;
    std::string data;
    bool extensible;
    std::vector<float> expected;
  };
  // Takes the doubles' bytes as they lie in memory, which matches the WAV byte order only on a
  // little-endian machine.
  auto f64 = [](std::initializer_list<double> values) {
    std::string out;
    for (double v : values) out.append(reinterpret_cast<const char*>(&v), 8);
    return out;
  };
  // Integers are little-endian and divided by their full scale: 00 40 is 16384 / 32768 = 0.5. Only
  // 8-bit data is unsigned with its zero at 128, so C0 gives (192 - 128) / 128 = 0.5. Float data
  // passes unclamped, as 1.5 shows. The strings carry explicit lengths because they contain zero
  // bytes. The expected values are exact in a float, so they can be compared for equality.
  const Case cases[] = {
      {"16-bit",
       1,
       1,
       16,
       std::string("\x00\x80\xFF\x7F\x00\x40", 6),
       false,
       {-1.0f, 32767 / 32768.0f, 0.5f}},
      {"24-bit",
       1,
       1,
       24,
       std::string("\x00\x00\x80\x00\x00\x40\xFF\xFF\xFF", 9),
       false,
       {-1.0f, 0.5f, -1.0f / 8388608.0f}},
      {"32-bit int",
       1,
       1,
       32,
       std::string("\x00\x00\x00\x80\x00\x00\x00\x40", 8),
       false,
       {-1.0f, 0.5f}},
      {"8-bit", 1, 1, 8, std::string("\x00\x80\xC0", 3), false, {-1.0f, 0.0f, 0.5f}},
      {"float",
       3,
       2,
       32,
       testing::float_data({0.25f, -0.75f, 1.5f, 0.0f}),
       false,
       {0.25f, -0.75f, 1.5f, 0.0f}},
      {"double", 3, 1, 64, f64({0.125, -0.5}), false, {0.125f, -0.5f}},
      {"extensible 16-bit", 1, 1, 16, std::string("\x00\x40", 2), true, {0.5f}},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "t.wav";
    testing::write_bytes(path, testing::wav_bytes(c.tag, c.channels, 22050, c.bits, c.data,
                                                  std::nullopt, c.extensible));
    auto decoded = read_audio_file(path);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->sample_rate, 22050u);
    EXPECT_EQ(decoded->channels, c.channels);
    EXPECT_EQ(decoded->samples, c.expected);
  }
}

TEST(ReadWavFile, DataOfUnknownOrOverlongSizeIsReadToTheEndInWholeFrames) {
  // A writer that never finished leaves the "unknown" marker; a cut copy declares more than
  // it holds. Both give the whole frames that are there.
  const std::string data("\x00\x40\x00\xC0\x00\x20\x00", 7);  // three frames and a half
  ScratchDir dir;
  // The first size is the marker of an unfinished file, the second an ordinary size larger than
  // the 7 bytes present.
  for (std::uint32_t declared : {0xFFFFFFFFu, 4000u}) {
    SCOPED_TRACE(declared);
    const auto path = dir / "cut.wav";
    testing::write_bytes(path, testing::wav_bytes(1, 1, 8000, 16, data, declared));
    auto decoded = read_audio_file(path);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    // The 7 bytes hold 0x4000, 0xC000 and 0x2000, that is 0.5, -0.5 and 0.25; the odd byte left
    // over is dropped.
    EXPECT_EQ(decoded->samples, (std::vector<float>{0.5f, -0.5f, 0.25f}));
  }

  // A header that claims gigabytes it does not hold reserves no more than the file has.
  const auto claims = dir / "claims.wav";
  // This size is just below the marker, so it reads as a real claim of nearly 4 GiB, or over two
  // billion 16-bit samples.
  testing::write_bytes(claims, testing::wav_bytes(1, 1, 8000, 16, data, 0xFFFFFFF0u));
  auto small = read_audio_file(claims);
  ASSERT_TRUE(small.has_value()) << small.error();
  // Capacity is checked instead of size, because a reservation made from the header alone would
  // not show in the number of samples.
  EXPECT_LT(small->samples.capacity(), 1024u);

  // A recording whose writer was dropped without finalizing reads back whole.
  const auto path = dir / "unfinished.wav";
  {
    // The inner scope destroys the writer before the file is read, without a call to finalize.
    auto writer = WavWriter::create(path, 16000, 2);
    ASSERT_TRUE(writer.has_value());
    write_in_blocks(*writer, tones(16000, 1.0, {440.0, 880.0}), 16000, 2);
  }
  auto decoded = read_audio_file(path);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->samples.size(), 32000u);
}

TEST(ReadAudioFile, RefusesWhatIsNotReadableAudio) {
  ScratchDir dir;
  make_file(dir / "real.m4a", 48000, {440.0}, 1.0);
  std::filesystem::copy_file(dir / "real.m4a", dir / "UPPER.M4A");  // read as WAV
  testing::write_bytes(dir / "notes.wav", "these are not audio samples");
  testing::write_bytes(dir / "adpcm.wav", testing::wav_bytes(2, 1, 8000, 4, std::string(8, '\0')));
  // A complete RIFF header of 12 bytes whose size of 4 covers just the word WAVE, so no chunk
  // follows.
  testing::write_bytes(dir / "nofmt.wav", std::string("RIFF\x04\x00\x00\x00WAVE", 12));
  testing::write_bytes(dir / "text.m4a", "plain text, no container");

  // The messages are compared whole, so any change of wording in the reader has to be made here
  // too. The extension decides the decoder and its case matters: UPPER.M4A is a sound M4A file,
  // yet it gets the WAV error.
  const std::pair<const char*, std::string> cases[] = {
      {"UPPER.M4A", "Cannot open audio: not a RIFF WAVE file"},
      {"notes.wav", "Cannot open audio: not a RIFF WAVE file"},
      {"adpcm.wav", "Cannot open audio: unsupported WAV format (format tag 2, 4 bits)"},
      {"nofmt.wav", "Cannot open audio: no fmt chunk"},
      {"missing.wav", "Cannot open audio: No such file or directory"},
      // The file is named, never its folder: the text reaches the screen.
      {"text.m4a", "Audio decoder open failed for text.m4a: Invalid data found when processing input"},
  };
  for (const auto& [name, error] : cases) {
    auto decoded = read_audio_file(dir / name);
    ASSERT_FALSE(decoded.has_value()) << name;
    EXPECT_EQ(decoded.error(), error) << name;
  }
}

TEST(ReadAudioFile, ARecordingNamedFileThatListsOtherFilesIsNotFollowed) {
  // A concat script or a playlist under an audio name must not make the reader open what it
  // lists.
  ScratchDir dir;
  make_file(dir / "other.m4a", 48000, {440.0}, 1.0);
  // Shows that the listed file decodes by itself, so the refusals below come from the list files
  // and not from an unreadable target. It lies in the same folder, where its relative name would
  // resolve.
  ASSERT_TRUE(read_audio_file(dir / "other.m4a").has_value());
  testing::write_bytes(dir / "script.m4a", "ffconcat version 1.0\nfile other.m4a\n");
  testing::write_bytes(dir / "list.mp3",
                       "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nother.m4a\n"
                       "#EXT-X-ENDLIST\n");
  for (const char* name : {"script.m4a", "list.mp3"}) {
    auto decoded = read_audio_file(dir / name);
    // The sample count is read only when the check fails, which is exactly when `decoded` holds a
    // value.
    EXPECT_FALSE(decoded.has_value()) << name << " decoded " << decoded->samples.size();
  }
}

// ---- The FFmpeg path ------------------------------------------------------------------------

// Encodes `samples` with any FFmpeg encoder and muxer, as files from other programs come.
void encode_file(const std::filesystem::path& path, std::uint32_t rate, std::uint32_t channels,
                 const av::EncoderSettings& settings, const std::vector<float>& samples) {
  auto encoder = av::Encoder::open(path, rate, channels, settings);
  ASSERT_TRUE(encoder.has_value()) << encoder.error();
  ASSERT_TRUE((*encoder)->write(samples).has_value());
  // The file is complete only after finish(), so callers may read or cut it as soon as this
  // returns.
  ASSERT_TRUE((*encoder)->finish().has_value());
}

TEST(DecodeAudioFile, DecodesFilesOfOtherProgramsWithTheirTiming) {
  struct Case {
    const char* name;
    av::EncoderSettings settings;
    double frame_seconds;
  };
  // The length tolerance is one codec frame, 1152 samples for MP3 and 1024 for AAC: about 26 and
  // 23 ms at 44100 Hz.
  const Case cases[] = {
      {"phone.mp3",
       {.muxer = "mp3", .codec = "libmp3lame", .bit_rate = 128000, .muxer_options = {}},
       1152.0 / 44100},
      // An unfragmented MPEG-4 file whose edit list the demuxer applies itself: the priming
      // must not be taken off a second time.
      {"dictaphone.m4a",
       {.muxer = "ipod",
        .codec = "aac",
        .bit_rate = 128000,
        .muxer_options = {{"movflags", "faststart"}}},
       1024.0 / 44100},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto samples = tones(44100, 6.0, {440.0, 1000.0});
    std::fill_n(samples.begin(), 44100 / 4 * 2, 0.0f);
    encode_file(dir / c.name, 44100, 2, c.settings, samples);
    auto decoded = read_audio_file(dir / c.name);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->sample_rate, 44100u);
    EXPECT_EQ(decoded->channels, 2);
    EXPECT_NEAR(seconds_of(*decoded), 6.0, c.frame_seconds);
    auto left = channel(decoded->samples, 2, 0);
    auto right = channel(decoded->samples, 2, 1);
    // The 3 ms allowed are about 132 samples, so removing an AAC priming of 1024 samples or more
    // twice would put the onset clearly too early.
    EXPECT_NEAR(static_cast<double>(onset(left)), 44100 / 4.0, 44100 * 0.003);
    EXPECT_NEAR(tone_amplitude(left, 44100, 440.0), 0.5, 0.05);
    EXPECT_NEAR(tone_amplitude(right, 44100, 1000.0), 0.5, 0.05);
  }
}

TEST(DecodeAudioFile, RefusesAFileWithoutSamples) {
  ScratchDir dir;
  const auto path = dir / "empty.m4a";
  // Finalized without a single write: a file that ends properly but has no audio, which must be an
  // error and not an empty recording.
  auto writer = M4aWriter::create(path, 48000, 1);
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(writer->finalize().has_value());
  auto decoded = read_audio_file(path);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error(), "Audio decoded zero samples from empty.m4a");
}

TEST(DecodeAudioFile, RefusesADecodeShorterThanTheDeclaredLength) {
  // An MPEG-4 file with its index up front declares 10 s; cut in half it decodes to about 5.
  ScratchDir dir;
  const auto path = dir / "cut.m4a";
  encode_file(path, 48000, 1,
              {.muxer = "ipod",
               .codec = "aac",
               .bit_rate = 96000,
               .muxer_options = {{"movflags", "faststart"}}},
              tones(48000, 10.0, {440.0}));
  // The index at the front survives the cut, so the file still opens and declares 10 s; only the
  // comparison with the decoded length can reveal the loss.
  std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
  auto decoded = read_audio_file(path);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(
      decoded.error(),
      "Audio decoded to 5s but the file declares 10s \u2014 the audio decoder mishandled this "
      "format. The file was not imported to avoid a corrupted transcript. (Converting the file to "
      "44.1kHz WAV or m4a and re-importing usually works.)");
}

TEST(DecodeAudioFile, RefusesAFormatChangeAfterTheFirstSamples) {
  // Two MP3 streams of different rates back to back, as a badly joined file holds them.
  ScratchDir dir;
  // Without the Xing header and the ID3 tag each file is nothing but audio frames, so the second
  // stream follows directly on the first when the bytes are joined.
  const av::EncoderSettings bare{.muxer = "mp3",
                                 .codec = "libmp3lame",
                                 .bit_rate = 64000,
                                 .muxer_options = {{"write_xing", "0"}, {"id3v2_version", "0"}}};
  encode_file(dir / "a.mp3", 44100, 1, bare, tones(44100, 2.0, {440.0}));
  encode_file(dir / "b.mp3", 48000, 1, bare, tones(48000, 2.0, {440.0}));
  testing::write_bytes(dir / "joined.mp3",
                       testing::read_bytes(dir / "a.mp3") + testing::read_bytes(dir / "b.mp3"));
  auto decoded = read_audio_file(dir / "joined.mp3");
  ASSERT_FALSE(decoded.has_value());
  // The message lists rate and channels even when just one of them changed, hence the 1->1.
  EXPECT_EQ(
      decoded.error(),
      "Audio format changed mid-decode (rate 44100->48000, channels 1->1) \u2014 decode aborted "
      "to avoid producing corrupted audio");
}

TEST(CheckDecodedLength, AllowsFivePercentEitherWayOfADeclaredLengthOverOneSecond) {
  // For a declared 60 s the allowed range is 57 to 63 s, both ends included. A declared length of
  // 1 s or less is not checked, so 30 s against 1.0 passes, as does a declared 0; at 1.5 s the
  // check applies and 0.5 fails.
  const std::tuple<double, double, bool> cases[] = {
      {57.0, 60.0, true}, {63.0, 60.0, true}, {56.9, 60.0, false}, {63.1, 60.0, false},
      {0.1, 0.8, true},   {30.0, 1.0, true},  {5.0, 0.0, true},    {0.5, 1.5, false},
  };
  for (const auto& [decoded, declared, ok] : cases) {
    EXPECT_EQ(av::check_decoded_length(decoded, declared).has_value(), ok)
        << decoded << " / " << declared;
  }
  // The text rounds to whole seconds while the check uses the exact values, so 56.9 is refused yet
  // reported as 57s.
  EXPECT_EQ(
      av::check_decoded_length(56.9, 60.0).error(),
      "Audio decoded to 57s but the file declares 60s \u2014 the audio decoder mishandled this "
      "format. The file was not imported to avoid a corrupted transcript. (Converting the file to "
      "44.1kHz WAV or m4a and re-importing usually works.)");
}

}  // namespace
}  // namespace tess
