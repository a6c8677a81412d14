// The recording file writers: AAC in fragmented MPEG-4, 16-bit PCM WAV, and the choice
// between them.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "audio_io/audio_io.hpp"
#include "audio_io/av_encoder.hpp"
#include "lib/log.hpp"
#include "util/fd.hpp"

namespace tess {
namespace {

// Bits per second of the AAC stream for one channel.
constexpr std::int64_t kAacBitRatePerChannel = 96000;

// Fragmented MPEG-4: an empty header, then one self-contained fragment per second of audio,
// each flushed to the file when it is complete, so a crash cuts off at most the fragment in
// progress. The header waits for the first fragment so that its edit list can mark the
// encoder's priming samples as lying before the start.
av::EncoderSettings m4a_settings(std::uint32_t channels) {
  // The fragment duration is in microseconds, so 1000000 is one second. The bit rate grows with
  // the channels: two channels give 96000 * 2 = 192000 bits per second.
  return {.muxer = "ipod",
          .codec = "aac",
          .bit_rate = kAacBitRatePerChannel * channels,
          .muxer_options = {{"movflags", "empty_moov+delay_moov+default_base_moof"},
                            {"frag_duration", "1000000"},
                            {"use_editlist", "1"},
                            {"flush_packets", "1"}}};
}

// 12 bytes of RIFF/WAVE preamble, 24 of "fmt " chunk and 8 of "data" chunk header. The fixed
// offsets in wav_header and WavWriter::finalize depend on this layout, so an extra chunk would
// move them.
constexpr std::size_t kWavHeaderBytes = 44;

// WAV fields are little-endian. Shifting the value instead of copying its memory gives that order
// on every host: 0x1234 is stored as 34 12.
void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v & 0xFF);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF);
}

// Builds the header for 16-bit samples, two bytes per sample and channel. At 48000 Hz in stereo
// the byte rate is 48000 * 2 * 2 = 192000 and the frame size is 4. The caller supplies both sizes,
// because they are not known while a recording is still running.
std::array<std::uint8_t, kWavHeaderBytes> wav_header(std::uint32_t sample_rate,
                                                     std::uint32_t channels,
                                                     std::uint32_t riff_size,
                                                     std::uint32_t data_size) {
  std::array<std::uint8_t, kWavHeaderBytes> h{};
  std::memcpy(h.data(), "RIFF", 4);
  put_u32(h.data() + 4, riff_size);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  put_u32(h.data() + 16, 16);
  put_u16(h.data() + 20, 1);  // integer PCM
  put_u16(h.data() + 22, static_cast<std::uint16_t>(channels));
  put_u32(h.data() + 24, sample_rate);
  put_u32(h.data() + 28, sample_rate * channels * 2);
  put_u16(h.data() + 32, static_cast<std::uint16_t>(channels * 2));
  put_u16(h.data() + 34, 16);
  std::memcpy(h.data() + 36, "data", 4);
  put_u32(h.data() + 40, data_size);
  return h;
}

}  // namespace

// Scales by 32767 on both sides, so -1.0 becomes -32767 and 1.0 becomes 32767; louder input and
// infinities are held at these ends. The cast drops the fraction: 0.5 gives 16383.5 and then
// 16383.
std::int16_t float_to_pcm16(float x) {
  // NaN passes through std::clamp unchanged, and converting it to an integer is undefined
  // behaviour, so it is turned into silence first.
  if (std::isnan(x)) return 0;
  const float scaled = std::clamp(std::clamp(x, -1.0f, 1.0f) * 32767.0f, -32768.0f, 32767.0f);
  return static_cast<std::int16_t>(scaled);
}

// ---- M4aWriter -------------------------------------------------------------------------------

M4aWriter::M4aWriter(std::unique_ptr<av::Encoder> encoder) : encoder_(std::move(encoder)) {}
// Defaulted here, where av::Encoder is a complete type, since a unique_ptr needs that to delete
// its object. A moved-from writer has no encoder left and answers like a finalized one.
M4aWriter::M4aWriter(M4aWriter&&) noexcept = default;
M4aWriter& M4aWriter::operator=(M4aWriter&&) noexcept = default;
M4aWriter::~M4aWriter() = default;

std::expected<M4aWriter, std::string> M4aWriter::create(const std::filesystem::path& path,
                                                        std::uint32_t sample_rate,
                                                        std::uint32_t channels,
                                                        const SinkOpener& open_sink) {
  if (channels != 1 && channels != 2) {
    return std::unexpected(fmt::format("M4aWriter: unsupported channel count {}", channels));
  }
  auto encoder =
      av::Encoder::open(path, sample_rate, channels, m4a_settings(channels), open_sink);
  // The error goes back as a value, which lets AudioFileWriter::create log it and fall back to
  // WAV.
  if (!encoder) return std::unexpected(encoder.error());
  return M4aWriter(std::move(*encoder));
}

// Takes samples as floats and hands the encoder a converted copy. An empty span succeeds even
// after finalize, because it is tested before the encoder is.
std::expected<void, std::string> M4aWriter::write(std::span<const float> samples) {
  if (samples.empty()) return {};
  if (!encoder_) return std::unexpected("M4aWriter: the file is already finalized");
  scratch_.resize(samples.size());
  // Rounding each sample through 16 bits gives the encoder the same levels that the WAV writer
  // stores, with NaN and overshoot handled alike. Input 1.0 arrives as 32767 / 32768, about
  // 0.99997.
  std::transform(samples.begin(), samples.end(), scratch_.begin(),
                 [](float x) { return static_cast<float>(float_to_pcm16(x)) / 32768.0f; });
  return encoder_->write(scratch_);
}

std::expected<void, std::string> M4aWriter::finalize() {
  if (!encoder_) return std::unexpected("M4aWriter: the file is already finalized");
  // Taking the encoder out first marks the writer as finalized even if finish fails, so a second
  // call reports an error instead of finishing twice. The encoder is destroyed on return.
  auto encoder = std::move(encoder_);
  return encoder->finish();
}

// ---- WavWriter -------------------------------------------------------------------------------

WavWriter::WavWriter(std::unique_ptr<std::FILE, FileCloser> file, std::unique_ptr<ByteSink> sink,
                     std::uint32_t sample_rate, std::uint32_t channels)
    : file_(std::move(file)),
      sink_(std::move(sink)),
      bytes_per_second_(std::uint64_t{sample_rate} * channels * 2) {}
WavWriter::WavWriter(WavWriter&&) noexcept = default;
WavWriter& WavWriter::operator=(WavWriter&&) noexcept = default;
WavWriter::~WavWriter() = default;

// Opens either a sink or a plain file, and the writer holds exactly one of the two; write and
// finalize choose their path by which one is set.
std::expected<WavWriter, std::string> WavWriter::create(const std::filesystem::path& path,
                                                        std::uint32_t sample_rate,
                                                        std::uint32_t channels,
                                                        const SinkOpener& open_sink) {
  if (channels != 1 && channels != 2) {
    return std::unexpected(fmt::format("WavWriter: unsupported channel count {}", channels));
  }
  // The sizes start as the "unknown length" marker. For a plain file finalize overwrites them; on
  // the sink path this class leaves them as they are.
  const auto header = wav_header(sample_rate, channels, kWavUnknownLength, kWavUnknownLength);
  if (open_sink) {
    auto sink = open_sink(path);
    if (!sink) return std::unexpected(std::move(sink.error()));
    std::expected<void, std::string> written = (*sink)->write(header);
    if (written) written = (*sink)->flush();
    if (!written) return std::unexpected(std::move(written.error()));
    return WavWriter(nullptr, std::move(*sink), sample_rate, channels);
  }
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
  if (!file) return std::unexpected(errno_text(errno));
  // The header reaches the file at once, so even a recording cut off early is a WAV file.
  if (std::fwrite(header.data(), 1, header.size(), file.get()) != header.size() ||
      std::fflush(file.get()) != 0) {
    return std::unexpected(errno_text(errno));
  }
  return WavWriter(std::move(file), nullptr, sample_rate, channels);
}

std::expected<void, std::string> WavWriter::write(std::span<const float> samples) {
  if (samples.empty()) return {};
  if (!file_ && !sink_) return std::unexpected("WavWriter: the file is already finalized");
  // Two bytes per sample. The buffer is a member so that its memory can be reused from call to
  // call.
  scratch_.resize(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The cast to unsigned keeps the bit pattern, so -1 becomes 0xFFFF and is stored as FF FF.
    put_u16(scratch_.data() + 2 * i, static_cast<std::uint16_t>(float_to_pcm16(samples[i])));
  }
  if (sink_) {
    if (auto written = sink_->write(scratch_); !written) return written;
    // Counted after the write has succeeded, so a failed block adds to neither total.
    data_bytes_ += scratch_.size();
    unflushed_bytes_ += scratch_.size();
    // About a second at a time: a crash loses at most that much.
    if (unflushed_bytes_ >= bytes_per_second_) {
      // Reset before the flush, so the count starts anew whether or not the flush succeeds. For
      // 48000 Hz mono the threshold is 96000 bytes.
      unflushed_bytes_ = 0;
      return sink_->flush();
    }
    return {};
  }
  if (std::fwrite(scratch_.data(), 1, scratch_.size(), file_.get()) != scratch_.size()) {
    return std::unexpected(errno_text(errno));
  }
  // finalize derives both header sizes from this total, so it must match the sample bytes written.
  data_bytes_ += scratch_.size();
  return {};
}

// Ends the recording. A sink is simply finished; a plain file gets its real sizes written into the
// header before it is closed. Either handle is moved out first, so a later call finds neither and
// fails.
std::expected<void, std::string> WavWriter::finalize() {
  if (sink_) {
    auto sink = std::move(sink_);
    return sink->finish();
  }
  if (!file_) return std::unexpected("WavWriter: the file is already finalized");
  auto file = std::move(file_);
  // Sizes beyond the 32-bit fields keep the "unknown length" marker; the reader then takes
  // the data up to the end of the file.
  const std::uint64_t riff = data_bytes_ + kWavHeaderBytes - 8;
  // The RIFF size counts everything after its own field, which is 36 bytes more than the data:
  // 96000 data bytes give 96036. Each size is therefore compared with the marker separately, as
  // the RIFF size reaches it first.
  const std::uint32_t data_size =
      data_bytes_ >= kWavUnknownLength ? kWavUnknownLength : static_cast<std::uint32_t>(data_bytes_);
  const std::uint32_t riff_size =
      riff >= kWavUnknownLength ? kWavUnknownLength : static_cast<std::uint32_t>(riff);
  std::uint8_t field[4];
  put_u32(field, riff_size);
  // Offset 4 holds the RIFF size and offset 40 the data size, as laid out by wav_header.
  if (std::fseek(file.get(), 4, SEEK_SET) != 0 || std::fwrite(field, 1, 4, file.get()) != 4) {
    return std::unexpected(errno_text(errno));
  }
  put_u32(field, data_size);
  if (std::fseek(file.get(), 40, SEEK_SET) != 0 || std::fwrite(field, 1, 4, file.get()) != 4) {
    return std::unexpected(errno_text(errno));
  }
  if (std::fflush(file.get()) != 0) return std::unexpected(errno_text(errno));
  // Closing can still report a write error, so its result is checked. release() gives up ownership
  // beforehand; otherwise the deleter would close the file a second time.
  if (std::fclose(file.release()) != 0) return std::unexpected(errno_text(errno));
  return {};
}

// ---- AudioFileWriter -------------------------------------------------------------------------

std::expected<AudioFileWriter, std::string> AudioFileWriter::create(
    const std::filesystem::path& path, std::uint32_t sample_rate, std::uint32_t channels,
    const SinkOpener& open_sink) {
  // Any failure of the AAC writer leads to the WAV attempt, including an unsupported channel
  // count, which WavWriter then refuses too. If both fail, the caller receives the WAV error and
  // the AAC one is found in the log.
  auto m4a = M4aWriter::create(path, sample_rate, channels, open_sink);
  if (m4a) {
    log::warn(kAudioIoLog, "Recording: FFmpeg AAC writer active (.m4a)");
    return AudioFileWriter(std::move(*m4a));
  }
  log::warn(kAudioIoLog, "FFmpeg AAC writer unavailable ({}); falling back to WAV", m4a.error());
  auto wav_path = path;
  wav_path.replace_extension("wav");
  auto wav = WavWriter::create(wav_path, sample_rate, channels, open_sink);
  if (!wav) return std::unexpected(wav.error());
  return AudioFileWriter(std::move(*wav));
}

// Tells the caller where the audio really went: a request for "a.m4a" that fell back to WAV yields
// "a.wav". The extension rule must stay the same as in create.
std::filesystem::path AudioFileWriter::file_path(const std::filesystem::path& requested) const {
  if (!is_wav()) return requested;
  auto path = requested;
  path.replace_extension("wav");
  return path;
}

std::expected<void, std::string> AudioFileWriter::write(std::span<const float> samples) {
  return std::visit([&](auto& w) { return w.write(samples); }, writer_);
}

// Callable on an rvalue only, so the call site has to write std::move and shows that the writer is
// used up.
std::expected<void, std::string> AudioFileWriter::finalize() && {
  return std::visit([](auto& w) { return w.finalize(); }, writer_);
}

}  // namespace tess
