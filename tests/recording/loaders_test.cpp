/*
 * Checks that recordings, encrypted or plain, load as one mono signal or as separate microphone
 * and loopback lanes, and that audio converts to 16 kHz with its length, timing and level kept.
 * The loader tests write a file below a scratch app-data folder, in most cases encrypt it in
 * place, and read it back through a key callback. The fixture moves the temporary folder into the
 * scratch folder first, so decrypted copies left behind can be counted. The resampling tests use
 * no fixture and work on signals built in memory.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "audio_io/audio_io.hpp"
#include "recording/private_temp.hpp"
#include "recording/recording.hpp"
#include "support/audio_fixtures.hpp"

namespace tess {
namespace {

using testing::float_data;
using testing::tone_amplitude;
using testing::tones;
using testing::wav_bytes;
using testing::write_bytes;

namespace fs = std::filesystem;

// Every byte gets the same value, so keys made from different fills, such as 0x5A and 0x11, differ
// in each byte.
AudioKey test_key(std::uint8_t fill) {
  AudioKey key{};
  key.fill(fill);
  return key;
}

// An app-data folder with a `recordings` folder, and a key loader that notes where it was
// asked to look.
class RecordingLoaders : public testing::PrivateTempTest {
 protected:
  // The base set-up has to run before any load, because it points TMPDIR at the scratch folder
  // where decrypted copies are counted.
  void SetUp() override {
    PrivateTempTest::SetUp();
    fs::create_directories(app_data_ / "recordings");
  }

  // The callback captures the fixture by pointer, so it must not be used after the test ends. Each
  // call adds an entry to `asked_`, across all loaders made in the same test.
  AudioKeyLoader loader() {
    return [this](const fs::path& folder) -> std::expected<AudioKey, std::string> {
      asked_.push_back(folder);
      return key_;
    };
  }

  // A recording written by the application's writer and encrypted as the stop does.
  fs::path recording(const std::string& name, std::uint32_t rate, std::vector<double> freqs,
                     double seconds) {
    const fs::path path = app_data_ / "recordings" / name;
    // One channel per frequency: {440, 1000} makes a stereo file with 440 Hz on the microphone
    // lane and 1000 Hz on the loopback lane.
    auto writer = AudioFileWriter::create(path, rate, static_cast<std::uint32_t>(freqs.size()));
    EXPECT_TRUE(writer.has_value());
    EXPECT_TRUE(writer->write(tones(rate, seconds, freqs)).has_value());
    // The file must be complete before it is encrypted, since encryption works on the finished
    // file at the same path.
    EXPECT_TRUE(std::move(*writer).finalize().has_value());
    EXPECT_TRUE(encrypt_audio_file(path, key_).has_value());
    return path;
  }

  // Built from the base class's `dir_`, which already exists when this member is initialized.
  const fs::path app_data_ = dir_ / "app";
  const AudioKey key_ = test_key(0x5A);
  std::vector<fs::path> asked_;
};

TEST_F(RecordingLoaders, EncryptedRecordingLoadsWithTheKeyOfItsAppDataFolder) {
  const auto path = recording("s1.m4a", 48000, {440.0, 1000.0}, 3.0);

  auto mono = load_recording_mono(path, loader());
  ASSERT_TRUE(mono.has_value()) << mono.error();
  // Equality with a one-element list also shows that the key was asked for just once. The check
  // stands before the split load because that load records into the same list.
  ASSERT_EQ(asked_, std::vector<fs::path>{app_data_});
  EXPECT_EQ(mono->sample_rate, 48000u);
  // The length may be off by at most 1024 samples, about 21 ms, from the 144000 that 3 s at 48 kHz
  // make.
  EXPECT_NEAR(static_cast<double>(mono->samples.size()) / 48000, 3.0, 1024.0 / 48000);
  // Both lanes are in the mono signal, each at its own level.
  EXPECT_NEAR(tone_amplitude(mono->samples, 48000, 440.0), 0.5, 0.05);
  EXPECT_NEAR(tone_amplitude(mono->samples, 48000, 1000.0), 0.5, 0.05);

  auto split = load_split_recording(path, loader());
  ASSERT_TRUE(split.has_value()) << split.error();
  EXPECT_EQ(split->sample_rate, 48000u);
  ASSERT_EQ(split->mic.size(), split->loopback.size());
  EXPECT_EQ(split->mic.size(), mono->samples.size());
  EXPECT_NEAR(tone_amplitude(split->mic, 48000, 440.0), 0.5, 0.05);
  // The other lane's tone must be at least 34 dB down (0.01 against 0.5), so swapped or mixed
  // lanes fail here.
  EXPECT_LT(tone_amplitude(split->mic, 48000, 1000.0), 0.01);
  EXPECT_NEAR(tone_amplitude(split->loopback, 48000, 1000.0), 0.5, 0.05);
  EXPECT_LT(tone_amplitude(split->loopback, 48000, 440.0), 0.01);

  EXPECT_EQ(decrypted_copies(), 0u);
}

TEST_F(RecordingLoaders, PlainRecordingLoadsWithoutTheKey) {
  const fs::path path = app_data_ / "recordings" / "plain.wav";
  write_bytes(path, wav_bytes(3, 1, 16000, 32, float_data({0.1f, -0.2f, 0.3f})));
  auto mono =
      load_recording_mono(path, [](const fs::path&) -> std::expected<AudioKey, std::string> {
        ADD_FAILURE() << "the key is only read for an encrypted file";
        return std::unexpected("no key file");
      });
  ASSERT_TRUE(mono.has_value()) << mono.error();
  // Exact comparison works because the file stores 32-bit floats, which need no conversion or
  // rounding.
  EXPECT_EQ(mono->samples, (std::vector<float>{0.1f, -0.2f, 0.3f}));
  EXPECT_EQ(mono->sample_rate, 16000u);
}

TEST_F(RecordingLoaders, DownMixesAndSplitsByChannelCount) {
  struct Case {
    const char* name;
    std::uint16_t channels;
    std::string data;
    std::vector<float> mono;
  };
  // Three channels are averaged, not summed: (0.3 + 0.6 + 0.9) / 3 = 0.6. In the stereo row, 0.8 +
  // 0.8 = 1.6 is clamped to 1.0.
  const Case cases[] = {
      {"mono", 1, float_data({0.8f, -0.4f}), {0.8f, -0.4f}},
      // Summed and clamped: a voice on one lane keeps its level, two loud lanes stop at full
      // scale.
      {"stereo", 2, float_data({0.8f, 0.8f, 0.5f, -0.5f, -1.0f, -0.5f, 0.3f, 0.0f, 0.0f, -0.25f}),
       {1.0f, 0.0f, -1.0f, 0.3f, -0.25f}},
      {"three channels", 3, float_data({0.3f, 0.6f, 0.9f, -0.3f, 0.0f, 0.0f}), {0.6f, -0.1f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = app_data_ / "recordings" / "mix.wav";
    write_bytes(path, wav_bytes(3, c.channels, 8000, 32, c.data));
    ASSERT_TRUE(encrypt_audio_file(path, key_).has_value());
    auto mono = load_recording_mono(path, loader());
    ASSERT_TRUE(mono.has_value()) << mono.error();
    // Must hold before the loop, which indexes both vectors by the expected size.
    ASSERT_EQ(mono->samples.size(), c.mono.size());
    for (std::size_t i = 0; i < c.mono.size(); ++i)
      EXPECT_FLOAT_EQ(mono->samples[i], c.mono[i]) << i;
  }

  const fs::path path = app_data_ / "recordings" / "split.wav";
  // Left unencrypted, so the split loader is exercised on a plain file too. Samples alternate
  // microphone, loopback.
  write_bytes(path, wav_bytes(3, 2, 8000, 32, float_data({0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f})));
  auto split = load_split_recording(path, loader());
  ASSERT_TRUE(split.has_value()) << split.error();
  EXPECT_EQ(split->mic, (std::vector<float>{0.1f, 0.3f, 0.5f}));
  EXPECT_EQ(split->loopback, (std::vector<float>{0.2f, 0.4f, 0.6f}));
}

TEST_F(RecordingLoaders, FailuresKeepTheirTextsAndLeaveNoCopy) {
  const auto mono_path = recording("mono.m4a", 16000, {440.0}, 1.0);
  const fs::path not_audio = app_data_ / "recordings" / "notes.wav";
  write_bytes(not_audio, "not a recording at all");
  // Encrypted with the right key, so decryption succeeds and the failure comes from reading the
  // decrypted content.
  ASSERT_TRUE(encrypt_audio_file(not_audio, key_).has_value());
  // Encrypted files without an app-data folder above them, reached relative to the working
  // folder.
  fs::copy_file(mono_path, dir_ / "bare.m4a");
  fs::create_directories(dir_ / "recordings");
  fs::copy_file(mono_path, dir_ / "recordings" / "one-up.m4a");
  // The working folder belongs to the whole process, so it is put back at the end for later tests.
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir_.path());

  const AudioKeyLoader good = loader();
  const AudioKeyLoader missing = [](const fs::path&) -> std::expected<AudioKey, std::string> {
    return std::unexpected("Could not read encryption key: No such file or directory");
  };
  const AudioKeyLoader wrong = [](const fs::path&) -> std::expected<AudioKey, std::string> {
    return test_key(0x11);
  };
  struct Case {
    const char* name;
    fs::path path;
    const AudioKeyLoader* key;
    bool split;
    std::string error;
  };
  // The app-data folder is two levels above the file. `bare.m4a` has no parent folder in its path,
  // and `recordings/one-up.m4a` has nothing above `recordings`, so neither gives one.
  const Case cases[] = {
      {"bare name", "bare.m4a", &good, false, "Cannot determine app data dir for decryption"},
      {"one folder up only", "recordings/one-up.m4a", &good, true,
       "Cannot determine app data dir for decryption"},
      {"key unreadable", mono_path, &missing, false,
       "Key read error: Could not read encryption key: No such file or directory"},
      {"wrong key", mono_path, &wrong, true,
       "Audio decryption failed — file may be corrupt or key mismatch"},
      {"copy not readable", not_audio, &good, false, "Cannot open audio: not a RIFF WAVE file"},
      {"mono as split", mono_path, &good, true,
       "Expected a 2-channel split recording, file has 1 channel(s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = c.split ? load_split_recording(c.path, *c.key).error()
                                      : load_recording_mono(c.path, *c.key).error();
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(decrypted_copies(), 0u);
  }
  fs::current_path(old_cwd);
}

// Root mean square over the middle of a lane, away from the edges where a tone switched on
// from silence spreads a little energy over every frequency.
double middle_rms(std::span<const float> x) {
  // An eighth is dropped at each end: of 32000 samples, 4000 to 27999 count. The span must not be
  // empty, as the sum is divided by the number of samples kept.
  const std::size_t edge = x.size() / 8;
  double sum = 0.0;
  for (std::size_t i = edge; i + edge < x.size(); ++i) sum += static_cast<double>(x[i]) * x[i];
  return std::sqrt(sum / static_cast<double>(x.size() - 2 * edge));
}

TEST(ResampleTo16k, KeepsTheLengthAndTheTimeOfTheInput) {
  struct Case {
    std::uint32_t rate;
    std::size_t in;
    // in * 16000 / rate, rounded up: 444 at 44100 Hz gives 161.09, so 162, and a single sample at
    // 22050 Hz still gives one.
    std::size_t out;
  };
  // The length at the new rate, rounded up, whatever the filter holds back or adds.
  for (const Case c : {Case{44100, 444, 162}, Case{48000, 48000, 16000}, Case{44100, 3, 2},
                       Case{8000, 4000, 8000}, Case{22050, 1, 1}}) {
    SCOPED_TRACE(c.rate);
    std::vector<float> in(c.in, 0.1f);
    auto out = resample_to_16k(in, c.rate);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->size(), c.out);
  }
  // A click stays where it was: the filter's delay is taken out.
  for (std::uint32_t rate : {48000u, 44100u, 8000u}) {
    SCOPED_TRACE(rate);
    std::vector<float> click(rate, 0.0f);
    // The click sits at half a second, which is sample 8000 at 16 kHz for each of these rates.
    click[rate / 2] = 1.0f;
    auto out = resample_to_16k(click, rate);
    ASSERT_TRUE(out.has_value()) << out.error();
    // Compared by magnitude, so a negative peak would be found as well.
    const auto peak = std::max_element(out->begin(), out->end(),
                                       [](float a, float b) { return std::abs(a) < std::abs(b); });
    EXPECT_NEAR(static_cast<double>(peak - out->begin()), 8000.0, 1.0);
  }
  std::vector<float> steps(1000);
  for (std::size_t i = 0; i < steps.size(); ++i) steps[i] = std::sin(static_cast<float>(i));
  // Audio already at 16 kHz comes back bit for bit, without passing through a filter that would
  // alter it.
  EXPECT_EQ(resample_to_16k(steps, 16000).value(), steps);
  // Empty input is a success with an empty result, while a rate of zero is an error.
  EXPECT_TRUE(resample_to_16k({}, 44100).value().empty());
  EXPECT_EQ(resample_to_16k(steps, 0).error(), "Cannot resample audio from 0 Hz to 16000 Hz");
}

TEST(ResampleTo16k, ToneAboveTheNewNyquistFrequencyDoesNotFoldIntoTheSpeechBand) {
  // Taken naively, 12 kHz at 16 kHz reads as a 4 kHz tone at full strength, right where
  // speech is recognised.
  for (std::uint32_t rate : {48000u, 44100u}) {
    SCOPED_TRACE(rate);
    const auto in_band = resample_to_16k(tones(rate, 2.0, {1000.0}), rate);
    const auto above = resample_to_16k(tones(rate, 2.0, {12000.0}), rate);
    ASSERT_TRUE(in_band.has_value() && above.has_value());
    const double in_band_rms = middle_rms(*in_band);
    // A sine of amplitude 0.5 has an RMS of 0.5 / √2, about 0.354.
    EXPECT_NEAR(in_band_rms, 0.5 / std::sqrt(2.0), 0.01);
    // 60 dB and more below the tone that belongs in the band, and nothing at the alias.
    EXPECT_LT(middle_rms(*above), in_band_rms * 1e-3);
    EXPECT_LT(tone_amplitude(*above, 16000, 4000.0), 1e-3);
  }
}

TEST(ResampleTo16k, KeepsTheLengthAndToneOfSpeechBandAudio) {
  // 48000 Hz reduces by a whole factor of 3, while 44100 Hz needs the ratio 160/441, so both kinds
  // of conversion are covered.
  for (std::uint32_t rate : {48000u, 44100u}) {
    SCOPED_TRACE(rate);
    const auto tone = tones(rate, 2.0, {440.0});
    const auto out = resample_to_16k(tone, rate);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_NEAR(static_cast<double>(out->size()), 32000.0, 1.0);
    EXPECT_NEAR(tone_amplitude(*out, 16000, 440.0), 0.5, 0.01);
    // Nothing was played at 1000 Hz, so energy there would be distortion added by the conversion.
    EXPECT_LT(tone_amplitude(*out, 16000, 1000.0), 0.01);
  }
}

}  // namespace
}  // namespace tess
