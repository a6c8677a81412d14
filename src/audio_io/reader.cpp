// The audio file reader: FFmpeg for compressed recordings and imports, a WAV parser for the
// rest.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "audio_io/audio_io.hpp"
#include "audio_io/av_handles.hpp"
#include "audio_io/length_check.hpp"
#include "lib/log.hpp"
#include "util/fd.hpp"

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace tess {
namespace av {

namespace {
constexpr std::string_view kLengthRefusalStart = "Audio decoded to ";
}  // namespace

std::expected<void, std::string> check_decoded_length(double decoded_seconds,
                                                      double declared_seconds) {
  if (declared_seconds <= 1.0) return {};
  const double ratio = decoded_seconds / declared_seconds;
  if (ratio >= 0.95 && ratio <= 1.05) return {};
  return std::unexpected(fmt::format(
      "{}{:.0f}s but the file declares {:.0f}s — the audio decoder mishandled this "
      "format. The file was not imported to avoid a corrupted transcript. (Converting the file to "
      "44.1kHz WAV or m4a and re-importing usually works.)",
      kLengthRefusalStart, decoded_seconds, declared_seconds));
}

}  // namespace av

bool is_decoded_length_refusal(std::string_view text) {
  return text.starts_with(av::kLengthRefusalStart);
}

namespace {

// Collects decoded frames as interleaved floats in the format of the first frames, and refuses
// a format change once samples have been collected. Without `keep` the frames are only counted,
// so a measure of a long file holds one decoded frame at a time, never the recording.
class FrameCollector {
 public:
  FrameCollector(std::uint32_t rate, std::uint32_t channels, AVRational time_base, bool keep)
      : rate_(rate), channels_(channels), time_base_(time_base), keep_(keep) {}

  std::expected<void, std::string> add(const AVFrame& frame, std::uint64_t packet_count) {
    const auto rate = static_cast<std::uint32_t>(std::max(frame.sample_rate, 0));
    const auto channels = static_cast<std::uint32_t>(std::max(frame.ch_layout.nb_channels, 0));
    if (rate != rate_ || channels != channels_) {
      ++format_changes_;
      log::warn(kAudioIoLog,
                "Audio decode: format CHANGED at packet {}: rate {}->{}, channels {}->{} "
                "(frames so far: {})",
                packet_count, rate_, rate, channels_, channels, frame_count());
      if (rate == 0 || channels == 0) {
        return std::unexpected("Audio decoder reported a corrected format with zero rate/channels");
      }
      if (frames_ > 0) {
        return std::unexpected(
            fmt::format("Audio format changed mid-decode (rate {}->{}, channels {}->{}) — decode "
                        "aborted to avoid producing corrupted audio",
                        rate_, rate, channels_, channels));
      }
      rate_ = rate;
      channels_ = channels;
      resampler_.reset();
    }
    if (!keep_) {
      const auto got = static_cast<std::size_t>(std::max(frame.nb_samples, 0));
      frames_ += got - std::min(leading_samples_before_zero(frame), got);
      return {};
    }
    if (!resampler_ || frame.format != resampler_format_) {
      if (auto made = make_resampler(frame); !made) return made;
    }
    const std::size_t old_size = samples_.size();
    samples_.resize(old_size + static_cast<std::size_t>(frame.nb_samples) * channels_);
    auto* out = reinterpret_cast<std::uint8_t*>(samples_.data() + old_size);
    const int got =
        swr_convert(resampler_.get(), &out, frame.nb_samples,
                    const_cast<const std::uint8_t**>(frame.extended_data), frame.nb_samples);
    if (got < 0) {
      samples_.resize(old_size);
      return std::unexpected(fmt::format("Resampler: {}", error_text(got)));
    }
    // Samples presented before time zero are the encoder's priming, which the container's edit
    // list puts ahead of the start (the demuxer does not apply edit lists to fragmented files).
    const std::size_t early = std::min<std::size_t>(leading_samples_before_zero(frame), got);
    samples_.erase(samples_.begin() + static_cast<std::ptrdiff_t>(old_size),
                   samples_.begin() + static_cast<std::ptrdiff_t>(old_size + early * channels_));
    samples_.resize(old_size + (static_cast<std::size_t>(got) - early) * channels_);
    frames_ += static_cast<std::size_t>(got) - early;
    return {};
  }

  std::uint64_t frame_count() const { return frames_; }
  std::uint32_t format_changes() const { return format_changes_; }
  std::uint32_t rate() const { return rate_; }
  std::uint32_t channels() const { return channels_; }
  std::vector<float>& samples() { return samples_; }

 private:
  static std::string error_text(int code) { return av::error_text(code); }

  std::size_t leading_samples_before_zero(const AVFrame& frame) const {
    if (frame.pts == AV_NOPTS_VALUE || frame.pts >= 0 || time_base_.den == 0) return 0;
    const std::int64_t early =
        av_rescale_q(-frame.pts, time_base_, AVRational{1, static_cast<int>(rate_)});
    return static_cast<std::size_t>(std::max<std::int64_t>(early, 0));
  }

  // Converts the decoder's sample format to interleaved float, keeping rate and layout.
  std::expected<void, std::string> make_resampler(const AVFrame& frame) {
    SwrContext* raw = nullptr;
    const auto in_format = static_cast<AVSampleFormat>(frame.format);
    // This FFmpeg takes the layouts by non-const pointer; hand it a copy.
    AVChannelLayout layout = frame.ch_layout;
    int rc = swr_alloc_set_opts2(&raw, &layout, AV_SAMPLE_FMT_FLT, frame.sample_rate, &layout,
                                 in_format, frame.sample_rate, 0, nullptr);
    av::Resampler resampler(raw);
    if (rc >= 0) rc = swr_init(resampler.get());
    if (rc < 0) return std::unexpected(fmt::format("Resampler setup: {}", error_text(rc)));
    resampler_ = std::move(resampler);
    resampler_format_ = frame.format;
    return {};
  }

  std::uint32_t rate_;
  std::uint32_t channels_;
  AVRational time_base_;
  bool keep_;
  std::uint64_t frames_ = 0;
  std::uint32_t format_changes_ = 0;
  av::Resampler resampler_;
  int resampler_format_ = -1;
  std::vector<float> samples_;
};

// The length the container itself declares, in seconds; 0 when it declares none. FFmpeg's
// guess from the bit rate is not a declaration and is not used.
double declared_seconds(const AVFormatContext& format) {
  if (format.duration == AV_NOPTS_VALUE || format.duration <= 0) return 0.0;
  if (format.duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) return 0.0;
  return static_cast<double>(format.duration) / AV_TIME_BASE;
}

// The file's extension for the log (".m4a"); "other" for anything longer or stranger than an
// audio format's, which could be a piece of the name.
std::string shown_extension(const std::filesystem::path& path) {
  const std::string extension = path.extension().string();
  const bool plain = extension.size() >= 2 && extension.size() <= 5 &&
                     std::all_of(extension.begin() + 1, extension.end(), [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                              (c >= '0' && c <= '9');
                     });
  return plain ? extension : std::string("other");
}

}  // namespace

namespace {

// Audio containers that hold their own samples. The demuxer is picked by the file's content,
// and an imported file is outside input: a playlist or a concat script named like a recording
// would make FFmpeg open the files or the URLs that it lists.
constexpr const char* kAudioFormats = "mov,mp4,m4a,3gp,3g2,mj2,mp3,aac";
// The read buffer of a custom I/O context.
constexpr int kSourceBufferBytes = 64 * 1024;

// A ByteSource read by the demuxer through a custom I/O context.
struct SourceReader {
  ByteSource* source = nullptr;
  std::uint64_t position = 0;
  std::string error;

  static int read(void* opaque, std::uint8_t* into, int size) {
    auto* self = static_cast<SourceReader*>(opaque);
    auto got = self->source->read_at(self->position,
                                     std::span<std::uint8_t>(into, static_cast<std::size_t>(size)));
    if (!got) {
      self->error = std::move(got.error());
      return AVERROR(EIO);
    }
    if (*got == 0) return AVERROR_EOF;
    self->position += *got;
    return static_cast<int>(*got);
  }

  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* self = static_cast<SourceReader*>(opaque);
    const auto size = static_cast<std::int64_t>(self->source->size());
    std::int64_t target = 0;
    switch (whence & ~AVSEEK_FORCE) {
      case AVSEEK_SIZE:
        return size;
      case SEEK_SET:
        target = offset;
        break;
      case SEEK_CUR:
        target = static_cast<std::int64_t>(self->position) + offset;
        break;
      case SEEK_END:
        target = size + offset;
        break;
      default:
        return AVERROR(EINVAL);
    }
    if (target < 0) return AVERROR(EINVAL);
    self->position = static_cast<std::uint64_t>(target);
    return target;
  }
};

// A decode through FFmpeg: the samples when they were kept, and how many frames there were.
struct Decoded {
  DecodedAudio audio;
  std::uint64_t frames = 0;
};

std::expected<Decoded, std::string> decode_opened(av::Input input, const std::string& shown,
                                                  const SourceReader* reader, bool keep);

// Opens `path` (when `reader` is null) or the reader's source with the demuxers of audio
// containers alone, and decodes it; without `keep` the samples are counted, not kept.
std::expected<Decoded, std::string> decode_with_ffmpeg(const std::filesystem::path& path,
                                                       SourceReader* reader,
                                                       const std::string& shown, bool keep) {
  AVDictionary* raw_options = nullptr;
  av_dict_set(&raw_options, "format_whitelist", kAudioFormats, 0);
  av_dict_set(&raw_options, "protocol_whitelist", "file", 0);
  av::CustomIo io;
  AVFormatContext* raw_input = nullptr;
  if (reader != nullptr) {
    auto* buffer = static_cast<unsigned char*>(av_malloc(kSourceBufferBytes));
    if (buffer == nullptr) return std::unexpected("av_malloc failed");
    io.reset(avio_alloc_context(buffer, kSourceBufferBytes, 0, reader, &SourceReader::read,
                                nullptr, &SourceReader::seek));
    if (!io) {
      av_free(buffer);
      return std::unexpected("avio_alloc_context failed");
    }
    raw_input = avformat_alloc_context();
    if (raw_input == nullptr) return std::unexpected("avformat_alloc_context failed");
    raw_input->pb = io.get();
    raw_input->flags |= AVFMT_FLAG_CUSTOM_IO;
  }
  // On failure avformat_open_input frees the context it was given.
  int rc = avformat_open_input(&raw_input, reader != nullptr ? nullptr : path.c_str(), nullptr,
                               &raw_options);
  const std::unique_ptr<AVDictionary, av::DictionaryDeleter> left_over(raw_options);
  if (rc < 0) {
    std::string why = av::error_text(rc);
    if (reader != nullptr && !reader->error.empty()) why = reader->error;
    return std::unexpected(fmt::format("Audio decoder open failed for {}: {}", shown, why));
  }
  // Closed before the I/O context it reads from.
  return decode_opened(av::Input(raw_input), shown, reader, keep);
}

// The best audio stream of an opened input and its decoder, opened.
struct AudioDecoder {
  int stream_index = -1;
  const AVStream* stream = nullptr;
  const AVCodec* codec = nullptr;
  av::Codec decoder;
};

std::expected<AudioDecoder, std::string> open_audio_decoder(AVFormatContext& input,
                                                            const std::string& shown) {
  int rc = avformat_find_stream_info(&input, nullptr);
  if (rc < 0) {
    return std::unexpected(fmt::format("Audio stream info for {}: {}", shown, av::error_text(rc)));
  }
  AudioDecoder out;
  out.stream_index = av_find_best_stream(&input, AVMEDIA_TYPE_AUDIO, -1, -1, &out.codec, 0);
  if (out.stream_index < 0 || out.codec == nullptr) {
    return std::unexpected(fmt::format("No audio stream in {}", shown));
  }
  out.stream = input.streams[out.stream_index];
  out.decoder.reset(avcodec_alloc_context3(out.codec));
  if (!out.decoder) return std::unexpected("avcodec_alloc_context3 failed");
  rc = avcodec_parameters_to_context(out.decoder.get(), out.stream->codecpar);
  if (rc >= 0) {
    out.decoder->pkt_timebase = out.stream->time_base;
    rc = avcodec_open2(out.decoder.get(), out.codec, nullptr);
  }
  if (rc < 0) return std::unexpected(fmt::format("Audio decoder open: {}", av::error_text(rc)));
  return out;
}

// Feeds every packet of the audio stream to the decoder and each frame it gives to `collected`,
// then flushes the decoder; the number of packets read.
std::expected<std::uint64_t, std::string> decode_packets(AVFormatContext& input, int stream_index,
                                                         AVCodecContext& decoder,
                                                         FrameCollector& collected,
                                                         const SourceReader* reader) {
  // A read failure of the source (a chunk that does not authenticate) is named by its own text.
  const auto source_error = [reader](std::string text) {
    if (reader == nullptr || reader->error.empty()) return text;
    return fmt::format("{} ({})", text, reader->error);
  };
  int rc = 0;
  av::Packet packet(av_packet_alloc());
  av::Frame frame(av_frame_alloc());
  if (!packet || !frame) return std::unexpected("av_frame_alloc failed");
  std::uint64_t packets = 0;

  // Hands every frame the decoder has ready to the collector.
  auto drain = [&]() -> std::expected<void, std::string> {
    for (;;) {
      const int got = avcodec_receive_frame(&decoder, frame.get());
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return {};
      if (got < 0) return std::unexpected(fmt::format("Audio decode: {}", av::error_text(got)));
      auto added = collected.add(*frame, packets);
      av_frame_unref(frame.get());
      if (!added) return added;
    }
  };

  for (;;) {
    rc = av_read_frame(&input, packet.get());
    if (rc == AVERROR_EOF) break;
    if (rc < 0) {
      return std::unexpected(source_error(fmt::format("Audio read: {}", av::error_text(rc))));
    }
    if (packet->stream_index != stream_index) {
      av_packet_unref(packet.get());
      continue;
    }
    ++packets;
    // A packet that the demuxer could only read in part (the end of a file cut off while it
    // was written) is dropped; everything before it is kept.
    const bool cut_off = (packet->flags & AV_PKT_FLAG_CORRUPT) != 0;
    rc = cut_off ? 0 : avcodec_send_packet(&decoder, packet.get());
    av_packet_unref(packet.get());
    if (rc < 0) return std::unexpected(fmt::format("Audio decode: {}", av::error_text(rc)));
    if (auto drained = drain(); !drained) return std::unexpected(drained.error());
  }
  // A source that failed may look like its end to the demuxer: never a reason to go on.
  if (reader != nullptr && !reader->error.empty()) {
    return std::unexpected(fmt::format("Audio read: {}", reader->error));
  }
  rc = avcodec_send_packet(&decoder, nullptr);
  if (rc < 0) return std::unexpected(fmt::format("Audio decode: {}", av::error_text(rc)));
  if (auto drained = drain(); !drained) return std::unexpected(drained.error());
  return packets;
}

std::expected<Decoded, std::string> decode_opened(av::Input input, const std::string& shown,
                                                  const SourceReader* reader, bool keep) {
  auto opened = open_audio_decoder(*input, shown);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const AVCodec* codec = opened->codec;
  AVCodecContext& decoder = *opened->decoder;

  const double declared = declared_seconds(*input);
  FrameCollector collected(static_cast<std::uint32_t>(std::max(decoder.sample_rate, 0)),
                           static_cast<std::uint32_t>(std::max(decoder.ch_layout.nb_channels, 0)),
                           opened->stream->time_base, keep);
  // A file's name often carries a client's name: the log gets its kind and size only.
  const std::int64_t bytes = input->pb != nullptr ? avio_size(input->pb) : 0;
  log::warn(kAudioIoLog,
            "Audio decode {} file ({} bytes): codec={} rate={} channels={}, container declares "
            "{:.1f}s",
            shown_extension(shown), std::max<std::int64_t>(bytes, 0), codec->name, collected.rate(),
            collected.channels(), declared);

  auto packets = decode_packets(*input, opened->stream_index, decoder, collected, reader);
  if (!packets) return std::unexpected(std::move(packets.error()));
  log::warn(kAudioIoLog,
            "Audio decode: end of stream after {} packets ({} frames, {} format changes)", *packets,
            collected.frame_count(), collected.format_changes());

  const std::uint64_t frames = collected.frame_count();
  // A measure answers the count, nothing included; a decode has nothing to hand over.
  if (frames == 0 && keep) {
    return std::unexpected(fmt::format("Audio decoded zero samples from {}", shown));
  }
  const double decoded =
      static_cast<double>(frames) / std::max<double>(collected.rate(), 1);
  log::warn(kAudioIoLog, "Audio decode done: {} frames = {:.1f}s decoded vs {:.1f}s declared",
            frames, decoded, declared);
  if (auto length_ok = av::check_decoded_length(decoded, declared); !length_ok) {
    return std::unexpected(length_ok.error());
  }
  return Decoded{.audio = DecodedAudio{.samples = std::move(collected.samples()),
                                       .sample_rate = collected.rate(),
                                       .channels = static_cast<std::uint16_t>(collected.channels())},
                 .frames = frames};
}

}  // namespace

std::expected<DecodedAudio, std::string> decode_audio_file_ffmpeg(
    const std::filesystem::path& path) {
  // Messages name the file alone: its folder is nobody's business on the screen or in the log.
  auto decoded = decode_with_ffmpeg(path, nullptr, path.filename().string(), true);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return std::move(decoded->audio);
}

// ---- WAV -------------------------------------------------------------------------------------

namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

std::uint16_t get_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t get_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

struct WavFormat {
  std::uint16_t tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t bits = 0;
  std::uint16_t block_align = 0;
};

// One sample of the given layout as a float in [-1, 1): integers are divided by 2^(bits-1)
// (8-bit WAV samples are unsigned around 128), floats are taken as stored.
float wav_sample(const std::uint8_t* p, const WavFormat& f) {
  if (f.tag == kFormatFloat) {
    if (f.bits == 32) {
      float v;
      std::memcpy(&v, p, 4);
      return v;
    }
    double v;
    std::memcpy(&v, p, 8);
    return static_cast<float>(v);
  }
  switch (f.bits) {
    case 8:
      return static_cast<float>(static_cast<int>(p[0]) - 128) / 128.0f;
    case 16:
      return static_cast<float>(static_cast<std::int16_t>(get_u16(p))) / 32768.0f;
    case 24: {
      std::int32_t v = static_cast<std::int32_t>(p[0] | (p[1] << 8) | (p[2] << 16));
      if ((v & 0x800000) != 0) v -= 0x1000000;
      return static_cast<float>(v) / 8388608.0f;
    }
    default:
      return static_cast<float>(static_cast<double>(static_cast<std::int32_t>(get_u32(p))) /
                                2147483648.0);
  }
}

std::expected<WavFormat, std::string> parse_fmt(const std::vector<std::uint8_t>& body) {
  if (body.size() < 16) return std::unexpected("fmt chunk is too short");
  WavFormat f{.tag = get_u16(body.data()),
              .channels = get_u16(body.data() + 2),
              .rate = get_u32(body.data() + 4),
              .bits = get_u16(body.data() + 14),
              .block_align = get_u16(body.data() + 12)};
  if (f.tag == kFormatExtensible) {
    if (body.size() < 26) return std::unexpected("extensible fmt chunk is too short");
    f.tag = get_u16(body.data() + 24);  // the first two bytes of the sub-format GUID
  }
  const bool integer =
      f.tag == kFormatPcm && (f.bits == 8 || f.bits == 16 || f.bits == 24 || f.bits == 32);
  const bool floating = f.tag == kFormatFloat && (f.bits == 32 || f.bits == 64);
  if (!integer && !floating) {
    return std::unexpected(
        fmt::format("unsupported WAV format (format tag {}, {} bits)", f.tag, f.bits));
  }
  if (f.channels == 0 || f.rate == 0 || f.block_align != f.channels * (f.bits / 8)) {
    return std::unexpected("invalid WAV format header");
  }
  return f;
}

// Reads a ByteSource front to back, like a stream.
class SourceCursor {
 public:
  explicit SourceCursor(ByteSource& source) : source_(source) {}
  // Up to `out.size()` bytes; fewer only at the end of the source.
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
      auto got = source_.read_at(position_, out.subspan(done));
      if (!got) return std::unexpected(std::move(got.error()));
      if (*got == 0) break;
      done += *got;
      position_ += *got;
    }
    return done;
  }
  void skip(std::uint64_t bytes) { position_ += bytes; }
  std::uint64_t position() const { return position_; }
  std::uint64_t left() const {
    const std::uint64_t size = source_.size();
    return size > position_ ? size - position_ : 0;
  }

 private:
  ByteSource& source_;
  std::uint64_t position_ = 0;
};

// A plain file as a ByteSource.
class FileSource final : public ByteSource {
 public:
  static std::expected<FileSource, std::string> open(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(std::string(std::strerror(errno)));
    auto borrowed = DescriptorSource::of(fd.get());
    if (!borrowed) return std::unexpected(std::move(borrowed.error()));
    return FileSource(std::move(fd), *borrowed);
  }
  std::uint64_t size() const override { return source_.size(); }
  std::expected<std::size_t, std::string> read_at(std::uint64_t offset,
                                                  std::span<std::uint8_t> out) override {
    return source_.read_at(offset, out);
  }

 private:
  FileSource(UniqueFd fd, DescriptorSource source) : fd_(std::move(fd)), source_(source) {}
  UniqueFd fd_;
  DescriptorSource source_;
};

// Where the samples of a WAV file lie: the cursor stands at their first byte.
struct WavData {
  WavFormat format;
  // The data chunk's size as its header gives it; none for the "length unknown" marker.
  std::optional<std::uint64_t> declared_bytes;
};

std::expected<WavData, std::string> find_wav_data(SourceCursor& in) {
  auto cannot_open = [](std::string_view why) {
    return std::unexpected(fmt::format("Cannot open audio: {}", why));
  };
  // Reads exactly `out.size()` bytes; false at an early end, an error text on failure.
  auto read_exact = [&in](std::span<std::uint8_t> out) -> std::expected<bool, std::string> {
    auto got = in.read(out);
    if (!got) return std::unexpected(std::move(got.error()));
    return *got == out.size();
  };
  std::array<std::uint8_t, 12> riff{};
  auto head = read_exact(riff);
  if (!head) return cannot_open(head.error());
  if (!*head || std::memcmp(riff.data(), "RIFF", 4) != 0 ||
      std::memcmp(riff.data() + 8, "WAVE", 4) != 0) {
    return cannot_open("not a RIFF WAVE file");
  }
  std::optional<WavFormat> format;
  for (;;) {
    std::array<std::uint8_t, 8> chunk{};
    auto got_chunk = read_exact(chunk);
    if (!got_chunk) return cannot_open(got_chunk.error());
    if (!*got_chunk) return cannot_open(format ? "no data chunk" : "no fmt chunk");
    const std::uint32_t size = get_u32(chunk.data() + 4);
    if (std::memcmp(chunk.data(), "fmt ", 4) == 0) {
      if (size > 1024) return cannot_open("fmt chunk is too long");
      std::vector<std::uint8_t> body(size);
      auto got_body = read_exact(body);
      if (!got_body) return cannot_open(got_body.error());
      if (!*got_body) return cannot_open("fmt chunk is cut off");
      auto parsed = parse_fmt(body);
      if (!parsed) return cannot_open(parsed.error());
      format = *parsed;
      if (size % 2 != 0) in.skip(1);
      continue;
    }
    if (std::memcmp(chunk.data(), "data", 4) != 0) {
      in.skip(static_cast<std::uint64_t>(size) + (size % 2));
      continue;
    }
    if (!format) return cannot_open("data chunk before fmt chunk");
    return WavData{.format = *format,
                   .declared_bytes = size == kWavUnknownLength
                                         ? std::nullopt
                                         : std::optional<std::uint64_t>(size)};
  }
}

// The bytes of samples that follow the cursor: the declared size, or up to the end of the file
// when the size is the "unknown" marker of a file whose writer never finished, or when the file
// was cut short.
std::uint64_t wav_data_bytes(const WavData& data, const SourceCursor& in) {
  return std::min(data.declared_bytes.value_or(UINT64_MAX), in.left());
}

std::expected<DecodedAudio, std::string> read_wav_source(ByteSource& source) {
  SourceCursor in(source);
  auto data = find_wav_data(in);
  if (!data) return std::unexpected(std::move(data.error()));
  const WavFormat f = data->format;
  const std::size_t bytes_per_sample = f.bits / 8;
  std::uint64_t remaining = data->declared_bytes.value_or(UINT64_MAX);
  DecodedAudio out{.samples = {}, .sample_rate = f.rate, .channels = f.channels};
  // The header's size is only a claim: reserve no more than the file really holds.
  out.samples.reserve(wav_data_bytes(*data, in) / bytes_per_sample);
  std::vector<std::uint8_t> block(static_cast<std::size_t>(f.block_align) * 4096);
  while (remaining > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), remaining));
    auto got = in.read(std::span(block).first(want));
    if (!got) return std::unexpected(fmt::format("WAV data read failed: {}", got.error()));
    for (std::size_t i = 0; i + bytes_per_sample <= *got; i += bytes_per_sample) {
      out.samples.push_back(wav_sample(block.data() + i, f));
    }
    remaining -= *got;
    if (*got < want) break;
  }
  out.samples.resize(out.samples.size() - out.samples.size() % f.channels);
  return out;
}

// A WAV file measured from its header and its size alone: every whole frame of 8- to 32-bit
// PCM or float is a sample, so there is nothing more to prove by converting them.
std::expected<AudioMeasure, std::string> measure_wav_source(ByteSource& source) {
  SourceCursor in(source);
  auto data = find_wav_data(in);
  if (!data) return std::unexpected(std::move(data.error()));
  const WavFormat& f = data->format;
  const std::uint64_t frames = wav_data_bytes(*data, in) / f.block_align;
  const double rate = f.rate;
  return AudioMeasure{
      .frames = frames,
      .sample_rate = f.rate,
      .channels = f.channels,
      .declared_seconds = data->declared_bytes
                              ? static_cast<double>(*data->declared_bytes / f.block_align) / rate
                              : 0.0};
}

}  // namespace

std::expected<DecodedAudio, std::string> read_wav_file(const std::filesystem::path& path) {
  auto file = FileSource::open(path);
  if (!file) return std::unexpected(fmt::format("Cannot open audio: {}", file.error()));
  return read_wav_source(*file);
}

std::expected<DescriptorSource, std::string> DescriptorSource::of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(std::strerror(EISDIR)));
  return DescriptorSource(fd, static_cast<std::uint64_t>(st.st_size));
}

std::expected<std::size_t, std::string> DescriptorSource::read_at(std::uint64_t offset,
                                                                  std::span<std::uint8_t> out) {
  if (offset >= size_) return 0;
  const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size_ - offset));
  for (;;) {
    const ssize_t n = ::pread(fd_, out.data(), room, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    return static_cast<std::size_t>(n);
  }
}

namespace {

bool is_compressed(std::string_view extension) {
  return extension == "m4a" || extension == "mp3";
}

std::expected<Decoded, std::string> decode_source_with_ffmpeg(ByteSource& source,
                                                              std::string_view shown, bool keep) {
  SourceReader reader{.source = &source, .position = 0, .error = {}};
  return decode_with_ffmpeg({}, &reader, std::string(shown), keep);
}

}  // namespace

std::expected<DecodedAudio, std::string> read_audio_source(ByteSource& source,
                                                           std::string_view extension,
                                                           std::string_view shown) {
  if (!is_compressed(extension)) return read_wav_source(source);
  auto decoded = decode_source_with_ffmpeg(source, shown, true);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return std::move(decoded->audio);
}

std::expected<AudioMeasure, std::string> measure_audio_source(ByteSource& source,
                                                              std::string_view extension,
                                                              std::string_view shown) {
  if (is_compressed(extension)) {
    auto decoded = decode_source_with_ffmpeg(source, shown, false);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    // The decode has held the length against the container's own declaration already.
    return AudioMeasure{.frames = decoded->frames,
                        .sample_rate = decoded->audio.sample_rate,
                        .channels = decoded->audio.channels,
                        .declared_seconds = 0.0};
  }
  return measure_wav_source(source);
}

std::expected<DecodedAudio, std::string> read_audio_file_as(const std::filesystem::path& path,
                                                            std::string_view extension) {
  if (is_compressed(extension)) return decode_audio_file_ffmpeg(path);
  return read_wav_file(path);
}

std::expected<DecodedAudio, std::string> read_audio_file(const std::filesystem::path& path) {
  const std::string extension = path.extension().string();
  return read_audio_file_as(path, std::string_view(extension).substr(extension.empty() ? 0 : 1));
}

}  // namespace tess
