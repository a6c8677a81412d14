// Recording files: the writers that store captured audio (AAC in a fragmented MPEG-4 file, or
// 16-bit PCM WAV when the encoder cannot be set up) and the reader that turns a finished file
// back into interleaved float samples. FFmpeg does the encoding, muxing and decoding.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tess {

inline constexpr std::string_view kAudioIoLog = "app_lib::audio_io";
// A WAV header's size field when the length was not known as it was written (a stream cut off
// before its header was finished).
inline constexpr std::uint32_t kWavUnknownLength = 0xFFFFFFFF;

namespace av {
class Encoder;
}

// Where a writer's bytes go when they must not reach a plain file (the sealed recording file).
// Bytes arrive in file order; nothing is ever written back over earlier bytes.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual std::expected<void, std::string> write(std::span<const std::uint8_t> bytes) = 0;
  // What was written so far is a point the file may be cut at: it must reach the disk now.
  virtual std::expected<void, std::string> flush() = 0;
  // The end of the file; the sink is spent afterwards.
  virtual std::expected<void, std::string> finish() = 0;
};
// Opens the sink that stands for the file `path`.
using SinkOpener = std::function<std::expected<std::unique_ptr<ByteSink>, std::string>(
    const std::filesystem::path&)>;

// Random access to the bytes of an audio file that may exist only in memory (a decrypted
// recording).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t size() const = 0;
  // Up to `out.size()` bytes from `offset`; 0 at or past the end. A failure is an error text.
  virtual std::expected<std::size_t, std::string> read_at(std::uint64_t offset,
                                                          std::span<std::uint8_t> out) = 0;
};

// The bytes of a regular file open at a descriptor that the caller keeps open, as they were
// long when it was wrapped.
class DescriptorSource final : public ByteSource {
 public:
  // Fails with the system's text when `fd` is not a regular file.
  static std::expected<DescriptorSource, std::string> of(int fd);
  std::uint64_t size() const override { return size_; }
  std::expected<std::size_t, std::string> read_at(std::uint64_t offset,
                                                  std::span<std::uint8_t> out) override;

 private:
  DescriptorSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  std::uint64_t size_;
};

// A float sample as a 16-bit integer: clamped to [-1, 1], scaled by 32767 and truncated toward
// zero, so 1.0 gives 32767 and -1.0 gives -32767. NaN gives 0.
std::int16_t float_to_pcm16(float x);

// AAC at 96 kbit/s (mono) or 192 kbit/s (stereo) in an `.m4a` file. The file is fragmented
// (one fragment per second of audio, each written out as soon as it is complete), so a
// recording cut off by a crash still decodes up to its last complete second.
class M4aWriter {
 public:
  // With `open_sink` the bytes go to the sink it opens for `path` instead of a plain file; the
  // muxer then only appends, and each fragment is flushed to the sink as one piece.
  static std::expected<M4aWriter, std::string> create(const std::filesystem::path& path,
                                                      std::uint32_t sample_rate,
                                                      std::uint32_t channels,
                                                      const SinkOpener& open_sink = {});
  M4aWriter(M4aWriter&&) noexcept;
  M4aWriter& operator=(M4aWriter&&) noexcept;
  ~M4aWriter();

  // Interleaved float frames; samples are converted as by float_to_pcm16 first, so the file
  // holds what a 16-bit capture would hold. An empty block does nothing.
  std::expected<void, std::string> write(std::span<const float> samples);
  // Encodes what is buffered and completes the file. The writer is spent afterwards.
  std::expected<void, std::string> finalize();

 private:
  explicit M4aWriter(std::unique_ptr<av::Encoder> encoder);
  std::unique_ptr<av::Encoder> encoder_;
  std::vector<float> scratch_;
};

// 16-bit little-endian PCM WAV. Until finalize writes the real sizes, the header carries the
// "length unknown" marker 0xFFFFFFFF, which the reader takes as "up to the end of the file".
// Into a sink the header keeps that marker (a sink is never written back), and about one
// second of samples at a time is flushed.
class WavWriter {
 public:
  static std::expected<WavWriter, std::string> create(const std::filesystem::path& path,
                                                      std::uint32_t sample_rate,
                                                      std::uint32_t channels,
                                                      const SinkOpener& open_sink = {});
  WavWriter(WavWriter&&) noexcept;
  WavWriter& operator=(WavWriter&&) noexcept;
  ~WavWriter();

  std::expected<void, std::string> write(std::span<const float> samples);
  std::expected<void, std::string> finalize();

 private:
  struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  WavWriter(std::unique_ptr<std::FILE, FileCloser> file, std::unique_ptr<ByteSink> sink,
            std::uint32_t sample_rate, std::uint32_t channels);
  std::unique_ptr<std::FILE, FileCloser> file_;
  std::unique_ptr<ByteSink> sink_;
  std::uint64_t bytes_per_second_;
  std::uint64_t data_bytes_ = 0;
  std::uint64_t unflushed_bytes_ = 0;
  std::vector<std::uint8_t> scratch_;
};

// The recording's file writer: AAC when the encoder takes the format, else WAV beside the
// requested path. With `open_sink`, whichever file is written goes through the sink it opens.
class AudioFileWriter {
 public:
  static std::expected<AudioFileWriter, std::string> create(const std::filesystem::path& path,
                                                            std::uint32_t sample_rate,
                                                            std::uint32_t channels,
                                                            const SinkOpener& open_sink = {});
  // The file really written for `requested`: the same path for AAC, the path with the
  // extension `wav` for the WAV fall-back.
  std::filesystem::path file_path(const std::filesystem::path& requested) const;
  bool is_wav() const { return std::holds_alternative<WavWriter>(writer_); }

  std::expected<void, std::string> write(std::span<const float> samples);
  // Completes the file; the writer is spent afterwards (later writes fail).
  std::expected<void, std::string> finalize() &&;

 private:
  explicit AudioFileWriter(std::variant<M4aWriter, WavWriter> writer)
      : writer_(std::move(writer)) {}
  std::variant<M4aWriter, WavWriter> writer_;
};

// Interleaved float samples with their format.
struct DecodedAudio {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

// Reads a plain (not encrypted) audio file: `.m4a` and `.mp3` (lower-case extension) through
// the FFmpeg decoders, anything else as WAV (8/16/24/32-bit integer PCM or 32/64-bit float).
std::expected<DecodedAudio, std::string> read_audio_file(const std::filesystem::path& path);
// read_audio_file for a file whose name may not say what it holds (an import source named
// "Talk.M4A"): `extension` ("m4a", "mp3"; anything else means WAV) is taken as its extension.
std::expected<DecodedAudio, std::string> read_audio_file_as(const std::filesystem::path& path,
                                                            std::string_view extension);

// The FFmpeg path of read_audio_file. Strict: a format change after the first samples, or a
// decoded length that disagrees with the length the container declares, is refused.
std::expected<DecodedAudio, std::string> decode_audio_file_ffmpeg(
    const std::filesystem::path& path);

// Whether a decode failure is the refusal of a decoded length that disagrees with the length
// the container declares: a sentence for the user, unlike the decoder's other texts.
bool is_decoded_length_refusal(std::string_view text);

// The WAV path of read_audio_file.
std::expected<DecodedAudio, std::string> read_wav_file(const std::filesystem::path& path);

// read_audio_file_as over bytes that need not lie in a plain file: the decoder reads them
// through `source` alone. `shown` names the audio in messages.
std::expected<DecodedAudio, std::string> read_audio_source(ByteSource& source,
                                                           std::string_view extension,
                                                           std::string_view shown);

// What an audio file holds, found by reading it through without keeping its samples.
struct AudioMeasure {
  std::uint64_t frames = 0;  // samples per channel
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  // The length that a WAV header claims for its data, in seconds; 0 when it claims none (the
  // "length unknown" marker). A compressed file's claim is held against its decode already.
  double declared_seconds = 0.0;
};

// The measure of what read_audio_source would decode, in memory bounded by one block of the
// decoder whatever the length of the file: compressed audio is decoded frame by frame and
// counted (with the same refusals as the decode), a WAV file is measured from its header and
// its size.
std::expected<AudioMeasure, std::string> measure_audio_source(ByteSource& source,
                                                              std::string_view extension,
                                                              std::string_view shown);

// One lane of float samples brought from `from_rate` to `to_rate` with libswresample's
// band-limiting filter: what lies above the lower rate's Nyquist frequency is removed, not
// folded into the band below it. The result lasts as long as the input (ceil of its length at
// the new rate) and is aligned with it in time; a copy when the rates agree.
std::expected<std::vector<float>, std::string> resample_mono(std::span<const float> samples,
                                                             std::uint32_t from_rate,
                                                             std::uint32_t to_rate);

}  // namespace tess
