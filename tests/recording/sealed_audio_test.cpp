// The sealed stream: recordings encrypted chunk by chunk while they are written, read back in
// memory, damage seen rather than read, and a writer killed mid-way.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>

#include "audio_io/audio_io.hpp"
#include "recording/private_temp.hpp"
#include "recording/recording.hpp"
#include "support/audio_fixtures.hpp"
#include "support/encrypted_audio.hpp"
#include "util/fd.hpp"

namespace tess {
namespace {

using testing::decode_encrypted;
using testing::files_with_plain_audio;
using testing::kAuthError;
using testing::key_of;
using testing::plain_markers;
using testing::read_bytes;
using testing::tones;
using testing::write_bytes;

namespace fs = std::filesystem;

// Samples are interleaved, so the count covers all the channels and is divided by channels times
// rate: 379260 samples at 44100 Hz stereo are 379260 / 88200 = 4.3 s.
double seconds_of(const DecodedAudio& a) {
  return static_cast<double>(a.samples.size()) / (a.channels * static_cast<double>(a.sample_rate));
}

// Feeds the writer 10 ms at a time, as a live capture would. A failed write ends this helper but
// not the calling test, since ASSERT only returns from the function it stands in.
void write_in_blocks(AudioFileWriter& writer, std::span<const float> samples, std::uint32_t rate,
                     std::size_t channels) {
  // The division comes first, then the channels, so a block holds whole frames: 44100 Hz stereo
  // gives 441 * 2 = 882 samples. The rate must be at least 100, or the step would be zero and the
  // loop would not end.
  const std::size_t block = rate / 100 * channels;
  for (std::size_t i = 0; i < samples.size(); i += block) {
    ASSERT_TRUE(writer.write(samples.subspan(i, std::min(block, samples.size() - i))).has_value());
  }
}

class SealedAudio : public testing::PrivateTempTest {
 protected:
  // The "wrong key" case below uses key_of(9), so the two seeds have to stay different.
  const AudioKey key_ = key_of(3);
};

struct WriterCase {
  const char* name;
  std::uint32_t rate;
  std::vector<double> freqs;  // one per channel
  bool wav;
};

TEST_F(SealedAudio, RecordingsThroughTheSealDecodeExactlyLikeThePlainFiles) {
  const WriterCase cases[] = {
      {"AAC mono", 48000, {440.0}, false},
      {"AAC stereo", 44100, {330.0, 880.0}, false},
      {"WAV stereo", 16000, {300.0, 700.0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto channels = static_cast<std::uint32_t>(c.freqs.size());
    const auto samples = tones(c.rate, 4.3, c.freqs);
    const char* extension = c.wav ? ".wav" : ".m4a";
    // Runs the same samples through either writer; only the sink opener differs between the two
    // calls. The empty opener gives the ordinary file that read_audio_file can read, the other one
    // the sealed stream.
    auto write = [&](const fs::path& path, const SinkOpener& sinks) {
      if (c.wav) {
        // The fall-back writer, reached when the encoder refuses; here it is asked for.
        auto wav = WavWriter::create(path, c.rate, channels, sinks);
        ASSERT_TRUE(wav.has_value()) << wav.error();
        // 960 is an even number, so a stereo block ends on a whole frame: 480 frames, or 30 ms at
        // 16000 Hz.
        for (std::size_t i = 0; i < samples.size(); i += 960) {
          const auto n = std::min<std::size_t>(960, samples.size() - i);
          ASSERT_TRUE(wav->write(std::span(samples).subspan(i, n)).has_value());
        }
        ASSERT_TRUE(wav->finalize().has_value());
        return;
      }
      auto writer = AudioFileWriter::create(path, c.rate, channels, sinks);
      ASSERT_TRUE(writer.has_value()) << writer.error();
      write_in_blocks(*writer, samples, c.rate, channels);
      // finalize() is called on an rvalue here: the writer is given up with the call and must not
      // be used after it.
      ASSERT_TRUE(std::move(*writer).finalize().has_value());
    };
    const auto plain_path = dir_ / (std::string("plain") + extension);
    const auto sealed_path = dir_ / (std::string("sealed") + extension);
    write(plain_path, {});
    write(sealed_path, sealed_audio_sinks(key_));

    EXPECT_EQ(read_bytes(sealed_path).substr(0, 8), "TESS_AU2");
    EXPECT_TRUE(is_encrypted_audio_file(sealed_path));
    // The search covers the whole folder, where both files lie. Hits in the plain copy are
    // accepted; a hit under any other name, the sealed file or a leftover beside it, fails.
    for (const auto& found : files_with_plain_audio({dir_.path()}, plain_markers(samples))) {
      EXPECT_TRUE(found.starts_with("plain")) << found;
    }

    auto opened = open_encrypted_audio(sealed_path, key_);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_TRUE(opened->integrity.complete) << opened->integrity.problem;
    // About one chunk a second, and never one for the whole file.
    EXPECT_GE(opened->integrity.chunks, 4u);
    // 4.3 s at about a chunk a second gives four full chunks and a rest. The upper bound leaves
    // room for a few extra flushes but would catch a chunk for every small write.
    EXPECT_LE(opened->integrity.chunks, 8u);

    auto plain = read_audio_file(plain_path);
    auto sealed = decode_encrypted(sealed_path, key_);
    ASSERT_TRUE(plain.has_value()) << plain.error();
    ASSERT_TRUE(sealed.has_value()) << sealed.error();
    EXPECT_EQ(sealed->sample_rate, c.rate);
    EXPECT_EQ(sealed->channels, channels);
    // Compared exactly, not within a tolerance: the seal carries the encoded bytes unchanged, so
    // even lossy AAC must decode to identical samples.
    EXPECT_EQ(sealed->samples, plain->samples);
    // AAC fills its last frame of 1024 samples. At 44100 Hz, 189630 frames grow to 186 * 1024 =
    // 190464, which is 19 ms more and within the 30 ms allowed.
    EXPECT_NEAR(seconds_of(*sealed), 4.3, 0.03);
    fs::remove(plain_path);
    fs::remove(sealed_path);
  }
}

TEST_F(SealedAudio, WhileARecordingIsWrittenNoFileHoldsAHeaderOrPlainSamples) {
  for (const bool wav : {false, true}) {
    SCOPED_TRACE(wav ? "WAV" : "AAC");
    const std::uint32_t rate = 48000;
    const auto samples = tones(rate, 4.0, {440.0}, 0.5f);
    const auto markers = plain_markers(samples);
    const auto path = dir_ / (wav ? "rec.wav" : "rec.m4a");
    // The two writers have unrelated types, so each gets its own optional and just one of them is
    // filled; `wav` picks the same one at every use below.
    std::optional<WavWriter> wav_writer;
    std::optional<AudioFileWriter> m4a_writer;
    if (wav) {
      wav_writer.emplace(WavWriter::create(path, rate, 1, sealed_audio_sinks(key_)).value());
    } else {
      m4a_writer.emplace(AudioFileWriter::create(path, rate, 1, sealed_audio_sinks(key_)).value());
    }
    std::uintmax_t last_size = 0;
    for (std::size_t i = 0, block = rate / 100; i < samples.size(); i += block) {
      const auto piece = std::span(samples).subspan(i, std::min(block, samples.size() - i));
      const auto written = wav ? wav_writer->write(piece) : m4a_writer->write(piece);
      ASSERT_TRUE(written.has_value()) << written.error();
      // Looks at the disk every half second of audio: blocks are 480 samples, so i meets a
      // multiple of 24000 after every 50 blocks. The last look is at i = 168000, 3.5 s in, while
      // the writer is still open.
      if (i % (rate / 2) == 0 && i > 0) {
        SCOPED_TRACE(i);
        EXPECT_EQ(files_with_plain_audio({dir_.path()}, markers), std::vector<std::string>{});
        const auto size = fs::file_size(path);
        // The file may stand still between two looks, as chunks go out about once a second, but it
        // must not shrink.
        EXPECT_GE(size, last_size);
        last_size = size;
      }
    }
    // The audio reached the disk as it was recorded, a second at a time, not at the end.
    EXPECT_GT(last_size, wav ? std::uintmax_t{2 * rate * 2} : std::uintmax_t{20000});
    // Dropped without finalizing, as a crash leaves it.
    wav_writer.reset();
    // Resetting an empty optional does nothing, so both can be reset without asking which writer
    // was in use.
    m4a_writer.reset();
    EXPECT_EQ(files_with_plain_audio({dir_.path()}, markers), std::vector<std::string>{});
    auto opened = open_encrypted_audio(path, key_);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    // A missing end is no reason to refuse the file: opening succeeds and the integrity report
    // tells what is wrong.
    EXPECT_FALSE(opened->integrity.complete);
    EXPECT_EQ(opened->integrity.problem, "the final chunk is missing");
    fs::remove(path);
  }
}

// A sealed stream of known chunks, and the places of its chunks in the file.
struct KnownStream {
  std::string file;
  std::vector<std::pair<std::size_t, std::size_t>> chunks;  // offset and size in the file
  std::vector<std::string> plain;                           // per chunk
};

// Uses EXPECT throughout because ASSERT cannot be used in a function that returns a value. Two
// calls with the same key write the same pieces at the same offsets, yet as separate streams; the
// splicing case below relies on both.
KnownStream known_stream(const fs::path& path, AudioKeyView key) {
  KnownStream s;
  auto sink = create_sealed_audio_stream(path, key);
  EXPECT_TRUE(sink.has_value()) << sink.error();
  for (int i = 0; i < 5; ++i) {
    // Each piece has its own letter and length, from 700 times 'a' to 900 times 'e', so a lost,
    // repeated or swapped chunk shows in the decrypted text.
    std::string piece(700 + 50 * static_cast<std::size_t>(i), static_cast<char>('a' + i));
    s.plain.push_back(piece);
    EXPECT_TRUE((*sink)->write(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()),
                                         piece.size())));
    // A flush closes a chunk. The fifth piece is left to finish(), which writes it as the final
    // chunk; that is why five pieces give five chunks.
    if (i < 4) {
      EXPECT_TRUE((*sink)->flush().has_value());
    }
  }
  EXPECT_TRUE((*sink)->finish().has_value());
  s.file = read_bytes(path);
  // Walks the file from behind the 20-byte header, hopping from chunk to chunk by the length each
  // one states.
  for (std::size_t at = 20; at < s.file.size();) {
    std::uint32_t length = 0;
    std::memcpy(&length, s.file.data() + at, 4);  // little-endian, as is this machine
    // Four bytes of length, one flag byte, the data, then a 16-byte tag. A first chunk of length
    // 700 takes 721 bytes, so the next one starts at 20 + 721 = 741.
    const std::size_t size = 5 + length + 16;
    s.chunks.emplace_back(at, size);
    at += size;
  }
  return s;
}

TEST_F(SealedAudio, DamageIsSeenAndOnlyTheGoodChunksBeforeItAreEverRead) {
  const KnownStream s = known_stream(dir_ / "known.m4a", key_);
  ASSERT_EQ(s.chunks.size(), 5u);
  // The chunk as it lies in the file, with its head and tag, so that chunks can be rearranged
  // without being sealed again.
  const auto chunk = [&](std::size_t i) {
    return s.file.substr(s.chunks[i].first, s.chunks[i].second);
  };
  // The offsets of `s` fit the other file too, because both streams were written from pieces of
  // the same sizes.
  const std::string foreign_chunk = known_stream(dir_ / "other.m4a", key_)
                                        .file.substr(s.chunks[1].first, s.chunks[1].second);
  const std::string header = s.file.substr(0, 20);
  // Flips a single bit by default. With mask 0x01 on a chunk's fifth byte it turns the final flag
  // over: cleared on the last chunk, set on an earlier one.
  const auto flipped = [&](std::size_t at, std::uint8_t mask = 0x10) {
    std::string b = s.file;
    b[at] = static_cast<char>(b[at] ^ mask);
    return b;
  };
  const auto first = [&](std::size_t n) {
    std::string p;
    for (std::size_t i = 0; i < n; ++i) p += s.plain[i];
    return p;
  };

  // When `refused` is set, the loop stops after checking the error, and good_chunks and problem
  // are not looked at.
  struct Case {
    const char* name;
    std::string bytes;
    AudioKey key;
    std::optional<std::string> refused;  // the error, when nothing is read
    std::size_t good_chunks = 0;         // otherwise: how many chunks are read
    std::string problem;                 // and what the reader says is wrong
  };
  // Chunks count from 0, so damage in chunk 2 leaves two good ones. Altering a length of 750
  // (0x2EE) by 0x10 gives 766, which still ends inside the file, so the reader reports a failed
  // authentication and not a cut. Damage in chunk 0 leaves nothing proven, so it gives the same
  // error as a wrong key.
  const Case cases[] = {
      {"intact", s.file, key_, std::nullopt, 5, ""},
      {"a byte of chunk 2 altered", flipped(s.chunks[2].first + 40), key_, std::nullopt, 2,
       "chunk 2 does not authenticate"},
      {"the tag of chunk 3 altered", flipped(s.chunks[3].first + s.chunks[3].second - 1), key_,
       std::nullopt, 3, "chunk 3 does not authenticate"},
      {"the length of chunk 1 altered", flipped(s.chunks[1].first), key_, std::nullopt, 1,
       "chunk 1 does not authenticate"},
      {"chunks 1 and 2 swapped", header + chunk(0) + chunk(2) + chunk(1) + chunk(3) + chunk(4),
       key_, std::nullopt, 1, "chunk 1 does not authenticate"},
      {"chunk 3 dropped", header + chunk(0) + chunk(1) + chunk(2) + chunk(4), key_, std::nullopt,
       3, "chunk 3 does not authenticate"},
      {"cut inside chunk 3", s.file.substr(0, s.chunks[3].first + 300), key_, std::nullopt, 3,
       "the file is cut off inside chunk 3"},
      {"cut inside the head of chunk 4", s.file.substr(0, s.chunks[4].first + 3), key_,
       std::nullopt, 4, "the file is cut off inside chunk 4"},
      {"the final chunk dropped", s.file.substr(0, s.chunks[4].first), key_, std::nullopt, 4,
       "the final chunk is missing"},
      {"the final flag cleared", flipped(s.chunks[4].first + 4, 0x01), key_, std::nullopt, 4,
       "chunk 4 does not authenticate"},
      {"an early chunk marked final", flipped(s.chunks[1].first + 4, 0x01), key_, std::nullopt, 1,
       "chunk 1 does not authenticate"},
      {"bytes behind the final chunk", s.file + chunk(4), key_, std::nullopt, 5,
       fmt::format("{} bytes follow the final chunk", s.chunks[4].second)},
      {"another file's chunk spliced in", header + chunk(0) + foreign_chunk + chunk(2), key_,
       std::nullopt, 1, "chunk 1 does not authenticate"},
      {"the nonce altered", flipped(12), key_, std::string(kAuthError), 0, ""},
      {"the magic altered", flipped(7), key_, std::string(kAuthError), 0, ""},
      {"chunk 0 altered", flipped(s.chunks[0].first + 10), key_, std::string(kAuthError), 0, ""},
      {"the wrong key", s.file, key_of(9), std::string(kAuthError), 0, ""},
      {"the header cut", header.substr(0, 15), key_, "Encrypted file is too short to be valid", 0,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir_ / "case.m4a";
    // Every case reuses one path, so this also replaces whatever the recovery made of the case
    // before.
    write_bytes(path, c.bytes);
    auto opened = open_encrypted_audio(path, c.key);
    if (c.refused) {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error(), *c.refused);
      // Nor is it repaired into something that would read. (A file without a magic is no
      // encrypted file; the recovery would encrypt it as a plain file of an older version.)
      if (std::string_view(c.name) != "the magic altered") {
        EXPECT_FALSE(complete_encrypted_audio_file(path, c.key).has_value());
      }
      continue;
    }
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(opened->integrity.chunks, c.good_chunks);
    EXPECT_EQ(opened->integrity.complete, c.problem.empty());
    EXPECT_EQ(opened->integrity.problem, c.problem);
    auto plain = decrypt_audio_bytes(path, c.key);
    ASSERT_TRUE(plain.has_value()) << plain.error();
    // Decrypting a damaged file does not fail; it yields the text of the chunks before the damage
    // and nothing from behind it.
    EXPECT_EQ(std::string(plain->begin(), plain->end()), first(c.good_chunks));

    // The recovery closes the file behind what was good; it then reads as whole.
    auto completed = complete_encrypted_audio_file(path, c.key);
    ASSERT_TRUE(completed.has_value()) << completed.error();
    EXPECT_EQ(completed->chunks, c.good_chunks);
    auto after = open_encrypted_audio(path, c.key);
    ASSERT_TRUE(after.has_value()) << after.error();
    EXPECT_TRUE(after->integrity.complete) << after->integrity.problem;
    plain = decrypt_audio_bytes(path, c.key);
    ASSERT_TRUE(plain.has_value());
    // The text is the same as before the recovery: closing the file neither adds audio nor loses a
    // good chunk.
    EXPECT_EQ(std::string(plain->begin(), plain->end()), first(c.good_chunks));
  }
}

TEST_F(SealedAudio, ACutOffRecordingDecodesToAPrefixOfWhatWasRecorded) {
  const std::uint32_t rate = 48000;
  const auto path = dir_ / "rec.m4a";
  {
    // The writer lives in its own scope, so it is gone before the file is read back.
    auto writer = AudioFileWriter::create(path, rate, 2, sealed_audio_sinks(key_)).value();
    write_in_blocks(writer, tones(rate, 5.0, {440.0, 660.0}), rate, 2);
    ASSERT_TRUE(std::move(writer).finalize().has_value());
  }
  auto whole = decode_encrypted(path, key_);
  ASSERT_TRUE(whole.has_value()) << whole.error();
  const std::string bytes = read_bytes(path);
  for (const double share : {0.35, 0.6, 0.9}) {
    SCOPED_TRACE(share);
    // The cut is made by bytes, without regard to chunk borders, so it will usually fall inside a
    // chunk, which is then lost whole.
    write_bytes(dir_ / "cut.m4a", bytes.substr(0, static_cast<std::size_t>(share * bytes.size())));
    auto cut = decode_encrypted(dir_ / "cut.m4a", key_);
    ASSERT_TRUE(cut.has_value()) << cut.error();
    // Has to stop the test: std::equal below walks as far as `cut` reaches and would run past the
    // end of `whole` if that were shorter.
    ASSERT_LT(cut->samples.size(), whole->samples.size());
    // A share of the bytes is only roughly that share of the time, and up to a second is lost with
    // the broken chunk. At 0.35 the target is 1.75 s, so 0.65 to 2.85 s pass.
    EXPECT_NEAR(seconds_of(*cut), 5.0 * share, 1.1);
    EXPECT_TRUE(std::equal(cut->samples.begin(), cut->samples.end(), whole->samples.begin()))
        << "the samples read are the samples recorded";
  }
}

// Watches folders for any file being created or written while `work` runs.
std::vector<std::string> files_touched_during(const std::vector<fs::path>& folders,
                                              const std::function<void()>& work) {
  // Non-blocking, so that the reading loop ends once the queue is empty instead of waiting for an
  // event that never comes.
  UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  EXPECT_TRUE(static_cast<bool>(watch));
  for (const auto& folder : folders) {
    // A watch covers one folder and not those below it, so callers list every folder that matters,
    // and each must exist by now. The watches are set before `work` runs; the kernel then queues
    // the events until they are read.
    EXPECT_GE(::inotify_add_watch(watch.get(), folder.c_str(),
                                  IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_CLOSE_WRITE),
              0)
        << folder;
  }
  work();
  std::vector<std::string> touched;
  // Aligned because event structs are read straight out of the buffer. It must hold at least one
  // event with the longest file name, or read() fails.
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(watch.get(), buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      // An event about the watched folder itself carries no name.
      touched.push_back(e->len > 0 ? e->name : "(the folder)");
      // Events vary in size: the name, with its padding, follows the fixed part and is counted in
      // `len`.
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  return touched;
}

TEST_F(SealedAudio, TheLoadersOfTranscriptionReadEveryVersionWithoutWritingAFile) {
  // The app-data layout the loaders expect: the key file beside `recordings`.
  const fs::path app_data = dir_ / "data";
  const fs::path recordings = app_data / "recordings";
  fs::create_directories(recordings);
  const std::uint32_t rate = 16000;
  const auto samples = tones(rate, 2.5, {300.0, 900.0});
  const auto sealed = recordings / "sealed.m4a";
  const auto first_version = recordings / "first.wav";
  {
    auto writer = AudioFileWriter::create(sealed, rate, 2, sealed_audio_sinks(key_)).value();
    write_in_blocks(writer, samples, rate, 2);
    ASSERT_TRUE(std::move(writer).finalize().has_value());
    auto wav = WavWriter::create(first_version, rate, 2).value();
    ASSERT_TRUE(wav.write(samples).has_value());
    ASSERT_TRUE(wav.finalize().has_value());
    // The second file is written plain and then encrypted at the same path, unlike the first,
    // which was sealed while it was written.
    ASSERT_TRUE(encrypt_audio_file(first_version, key_).has_value());
  }
  // Created up front because a folder that does not exist cannot be watched.
  fs::create_directories(decrypted_copy_folder());
  int keys_asked = 0;
  const AudioKeyLoader load_key =
      [&](const fs::path& folder) -> std::expected<AudioKey, std::string> {
    EXPECT_EQ(folder, app_data);
    ++keys_asked;
    return key_;
  };
  for (const auto& path : {sealed, first_version}) {
    SCOPED_TRACE(path.filename().string());
    std::expected<MonoRecording, std::string> mono;
    std::expected<SplitRecording, std::string> split;
    const auto touched = files_touched_during(
        {dir_ / "tmp", decrypted_copy_folder(), recordings, app_data}, [&] {
          mono = load_recording_mono(path, load_key);
          split = load_split_recording_16k(path, load_key);
        });
    EXPECT_EQ(touched, std::vector<std::string>{});
    ASSERT_TRUE(mono.has_value()) << mono.error();
    ASSERT_TRUE(split.has_value()) << split.error();
    // AAC pads the end to its frame of 1024 samples (64 ms at this rate).
    EXPECT_NEAR(static_cast<double>(mono->samples.size()) / rate, 2.5, 0.07);
    // 300 Hz went into the first channel and 900 Hz into the second, so a strong 300 and a faint
    // 900 in `mic` show that the channels were neither swapped nor mixed.
    EXPECT_GT(testing::tone_amplitude(split->mic, 16000, 300.0), 0.3);
    EXPECT_LT(testing::tone_amplitude(split->mic, 16000, 900.0), 0.05);
    EXPECT_GT(testing::tone_amplitude(split->loopback, 16000, 900.0), 0.3);
  }
  // Two files times two loaders: each load asks for the key once.
  EXPECT_EQ(keys_asked, 4);
  EXPECT_TRUE(fs::is_empty(decrypted_copy_folder()));
}

// A child process that records into a sealed stream and reports each quarter second written,
// then waits to be told to go on; the parent kills it with SIGKILL at a chosen moment.
class KilledWriter {
 public:
  // `report` carries counts from child to parent, `go` carries permission back. Each side closes
  // the ends it does not use; if the parent kept the writing end of `report`, its read would hang
  // after the child's death instead of seeing the end of the pipe.
  KilledWriter(const fs::path& path, AudioKeyView key, bool wav) {
    int report[2];
    int go[2];
    EXPECT_EQ(::pipe(report), 0);
    EXPECT_EQ(::pipe(go), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      ::close(go[1]);
      run_child(path, key, wav, report[1], go[0]);
    }
    ::close(report[1]);
    ::close(go[0]);
    report_ = UniqueFd(report[0]);
    go_ = UniqueFd(go[1]);
  }
  // Ends the child when a failed ASSERT leaves the test early. The check matters: kill() with a
  // pid of -1 would signal every process this user may signal.
  ~KilledWriter() {
    if (pid_ > 0) kill();
  }

  // Lets the child write until `quarters` quarter seconds are on their way to the file.
  bool run_until(int quarters) {
    // Answers each report until the wanted one and leaves that one unanswered, so the child is
    // stuck waiting when it is killed. For 4, the reports 1, 2 and 3 get a byte and 4 does not.
    // Call it once per child: a second call would wait for a report that cannot come.
    for (;;) {
      std::int32_t written = 0;
      // Anything but a full count means the child has ended by itself, as after a failed write.
      if (::read(report_.get(), &written, sizeof written) != sizeof written) return false;
      if (written >= quarters) return true;
      const char byte = 1;
      if (::write(go_.get(), &byte, 1) != 1) return false;
    }
  }
  void kill() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Makes sure the signal ended the child, not one of its own exits, which would mean that the
    // recording had failed.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    pid_ = -1;
  }

 private:
  // Runs in the forked copy of the test process and must not return into the test. It leaves by
  // _exit, which runs no destructors and flushes no inherited output buffers.
  [[noreturn]] static void run_child(const fs::path& path, AudioKeyView key, bool wav,
                                     int report, int go) {
    const std::uint32_t rate = 48000;
    const auto quarter = tones(rate, 0.25, {440.0});
    auto opener = sealed_audio_sinks(key);
    std::optional<AudioFileWriter> m4a;
    std::optional<WavWriter> pcm;
    if (wav) {
      pcm.emplace(WavWriter::create(path, rate, 1, opener).value());
    } else {
      m4a.emplace(AudioFileWriter::create(path, rate, 1, opener).value());
    }
    // Has no end of its own: it repeats the same quarter second, 25 blocks of 480 samples, until
    // the parent kills it. `n` counts the quarters handed to the writer.
    for (std::int32_t n = 1;; ++n) {
      for (std::size_t i = 0; i < quarter.size(); i += 480) {
        const auto block =
            std::span(quarter).subspan(i, std::min<std::size_t>(480, quarter.size() - i));
        if (!(wav ? pcm->write(block).has_value() : m4a->write(block).has_value())) ::_exit(2);
      }
      char byte = 0;
      // Reports first, then waits for the answer; the order keeps the child from writing beyond
      // the quarter it has reported.
      if (::write(report, &n, sizeof n) != sizeof n || ::read(go, &byte, 1) != 1) ::_exit(3);
    }
  }

  pid_t pid_ = -1;
  UniqueFd report_;
  UniqueFd go_;
};

TEST_F(SealedAudio, AWriterKilledAtAnyMomentLeavesItsAudioUpToTheLastSecond) {
  // Moments in quarter seconds: before the first fragment is out, then across a few seconds.
  const int moments[] = {1, 3, 4, 5, 7, 9, 12, 14, 17, 22};
  for (const bool wav : {false, true}) {
    for (const int quarters : moments) {
      const double recorded = quarters * 0.25;
      SCOPED_TRACE(fmt::format("{} killed after {:.2f} s", wav ? "WAV" : "AAC", recorded));
      const auto path = dir_ / (wav ? "killed.wav" : "killed.m4a");
      {
        KilledWriter child(path, key_, wav);
        ASSERT_TRUE(child.run_until(quarters));
        child.kill();
      }
      // The names of MP4 boxes and the tags of a WAV header: any of them in clear would show that
      // container data got past the seal.
      EXPECT_EQ(files_with_plain_audio({dir_.path()}, {"ftyp", "moof", "RIFF", "WAVE"}),
                std::vector<std::string>{});
      auto completed = complete_encrypted_audio_file(path, key_);
      ASSERT_TRUE(completed.has_value()) << completed.error();
      // This report describes the file as it was found, without its end; opening it again below
      // shows the repaired state.
      EXPECT_FALSE(completed->complete);
      auto opened = open_encrypted_audio(path, key_);
      ASSERT_TRUE(opened.has_value()) << opened.error();
      EXPECT_TRUE(opened->integrity.complete) << opened->integrity.problem;
      // Before the first second is out nothing may be readable; after it, all but the second
      // in progress.
      auto decoded = decode_encrypted(path, key_);
      // A file that does not decode counts as nothing kept, so the bounds below still apply to it.
      const double kept = decoded ? seconds_of(*decoded) : 0.0;
      if (recorded >= 1.5) {
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
      }
      EXPECT_LE(kept, recorded + 0.01);
      // After 1.0 s the bound is -0.1, so an empty result passes; after 1.25 s it is 0.15 and some
      // audio must be there.
      EXPECT_GE(kept, recorded - 1.1);
      // Keeps one round's recording from being taken for that of the next.
      fs::remove(path);
    }
  }
}

}  // namespace
}  // namespace tess
