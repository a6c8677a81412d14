/*
 * Encodes interleaved float samples with an FFmpeg encoder and muxes the packets into a plain file
 * or a caller's sink. Opening goes in a fixed order: muxer, codec and stream, destination, header,
 * then the reusable frame. After that, samples queue in pending_, are cut into codec-sized frames,
 * and the packets that come out go to the muxer, whose bytes return through a callback when a sink
 * is used. Finishing encodes the remainder, drains the codec and writes the trailer, and it can be
 * started only once.
 */
#include "audio_io/av_encoder.hpp"

#include <fmt/format.h>

#include <algorithm>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace tess::av {
namespace {

// The codec frame size used when the encoder takes frames of any length.
constexpr int kVariableFrameSize = 1024;
// The custom I/O buffer: large enough for a whole fragment (a second of stereo AAC is about
// 24 kB), so one fragment reaches the sink in one piece and the muxer's size fix-ups inside a
// box stay within the buffer.
constexpr int kSinkBufferBytes = 256 * 1024;

// The format list ends with AV_SAMPLE_FMT_NONE. A codec that publishes no list counts as not
// taking the format.
bool takes_format(const AVCodec* codec, AVSampleFormat format) {
  if (codec->sample_fmts == nullptr) return false;
  for (const AVSampleFormat* f = codec->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f) {
    if (*f == format) return true;
  }
  return false;
}

// The float layout the encoder takes: planar first, else interleaved.
std::expected<AVSampleFormat, std::string> float_format(const AVCodec* codec,
                                                        const EncoderSettings& settings) {
  if (takes_format(codec, AV_SAMPLE_FMT_FLTP)) return AV_SAMPLE_FMT_FLTP;
  if (takes_format(codec, AV_SAMPLE_FMT_FLT)) return AV_SAMPLE_FMT_FLT;
  return std::unexpected(fmt::format("{} encoder does not take float samples", settings.codec));
}

}  // namespace

// The muxer comes first because the codec set-up reads its flags and adds a stream to it. The
// destination is opened only after the codec has accepted the settings, so a refused sample rate
// or channel count creates no file.
std::expected<std::unique_ptr<Encoder>, std::string> Encoder::open(
    const std::filesystem::path& path, std::uint32_t sample_rate, std::uint32_t channels,
    const EncoderSettings& settings, const SinkOpener& open_sink) {
  const AVCodec* codec = avcodec_find_encoder_by_name(settings.codec.c_str());
  if (codec == nullptr)
    return std::unexpected(fmt::format("{} encoder not available", settings.codec));
  auto format = float_format(codec, settings);
  if (!format) return std::unexpected(std::move(format.error()));

  auto enc = std::make_unique<Encoder>();
  if (auto made = enc->open_muxer(path, settings); !made) return std::unexpected(made.error());
  if (auto made = enc->open_codec(codec, *format, sample_rate, channels, settings); !made) {
    return std::unexpected(made.error());
  }
  if (auto made = enc->open_destination(path, open_sink); !made) {
    return std::unexpected(made.error());
  }
  // From here on a failure leaves no half-written file behind.
  struct RemoveOnFailure {
    const std::filesystem::path& path;
    bool armed = true;
    ~RemoveOnFailure() {
      // The error-code overload keeps this destructor from throwing when the file cannot be
      // removed.
      std::error_code ignored;
      if (armed) std::filesystem::remove(path, ignored);
    }
  } cleanup{path};

  if (auto written = enc->write_header(settings); !written) {
    return std::unexpected(written.error());
  }
  if (auto made = enc->prepare_frames(codec, *format, channels); !made) {
    return std::unexpected(made.error());
  }
  cleanup.armed = false;
  return enc;
}

std::expected<void, std::string> Encoder::open_muxer(const std::filesystem::path& path,
                                                     const EncoderSettings& settings) {
  AVFormatContext* raw_format = nullptr;
  const int rc =
      avformat_alloc_output_context2(&raw_format, nullptr, settings.muxer.c_str(), path.c_str());
  if (rc < 0 || raw_format == nullptr) {
    return std::unexpected(fmt::format("avformat_alloc_output_context2: {}", error_text(rc)));
  }
  format_.reset(raw_format);
  return {};
}

std::expected<void, std::string> Encoder::open_codec(const AVCodec* codec, AVSampleFormat format,
                                                     std::uint32_t sample_rate,
                                                     std::uint32_t channels,
                                                     const EncoderSettings& settings) {
  codec_.reset(avcodec_alloc_context3(codec));
  if (!codec_) return std::unexpected("avcodec_alloc_context3 failed");
  AVCodecContext* cc = codec_.get();
  cc->sample_fmt = format;
  cc->sample_rate = static_cast<int>(sample_rate);
  cc->bit_rate = settings.bit_rate;
  // One tick is one sample per channel, which lets next_pts_ simply count samples.
  cc->time_base = AVRational{1, static_cast<int>(sample_rate)};
  av_channel_layout_default(&cc->ch_layout, static_cast<int>(channels));
  // Some containers, MPEG-4 among them, keep the codec's set-up data in their header instead of in
  // the packets. The flag has to be set before avcodec_open2, which acts on it.
  if ((format_->oformat->flags & AVFMT_GLOBALHEADER) != 0) {
    cc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  }
  int rc = avcodec_open2(cc, codec, nullptr);
  if (rc < 0)
    return std::unexpected(fmt::format("avcodec_open2({}): {}", settings.codec, error_text(rc)));

  stream_ = avformat_new_stream(format_.get(), nullptr);
  if (stream_ == nullptr) return std::unexpected("avformat_new_stream failed");
  // Only a wish: avformat_write_header may choose another time base, which is why send() rescales
  // each packet.
  stream_->time_base = cc->time_base;
  // Must follow avcodec_open2, since opening the encoder fills in the set-up data copied here.
  rc = avcodec_parameters_from_context(stream_->codecpar, cc);
  if (rc < 0)
    return std::unexpected(fmt::format("avcodec_parameters_from_context: {}", error_text(rc)));
  return {};
}

std::expected<void, std::string> Encoder::open_destination(const std::filesystem::path& path,
                                                           const SinkOpener& open_sink) {
  if (open_sink) {
    auto sink = open_sink(path);
    if (!sink) return std::unexpected(std::move(sink.error()));
    sink_ = std::move(*sink);
    auto* buffer = static_cast<unsigned char*>(av_malloc(kSinkBufferBytes));
    if (buffer == nullptr) return std::unexpected("av_malloc failed");
    // The context keeps `this` as the callback's argument, so the Encoder must stay at one address
    // while it is in use; open() creates it on the heap for its whole life. The 1 marks the
    // context as writable.
    sink_io_.reset(avio_alloc_context(buffer, kSinkBufferBytes, 1, this, nullptr,
                                      &Encoder::write_to_sink, nullptr));
    if (!sink_io_) {
      // The buffer passes to the context only when the context is created, so on failure it is
      // still ours to free.
      av_free(buffer);
      return std::unexpected("avio_alloc_context failed");
    }
    // Tells the muxer that it cannot go back to patch earlier bytes, which a sink does not allow.
    sink_io_->seekable = 0;
    format_->pb = sink_io_.get();
    // Marks pb as supplied by the caller, so libavformat does not close it itself.
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
  } else {
    const int rc = avio_open(&format_->pb, path.c_str(), AVIO_FLAG_WRITE);
    if (rc < 0) return std::unexpected(fmt::format("avio_open: {}", error_text(rc)));
  }
  return {};
}

std::expected<void, std::string> Encoder::write_header(const EncoderSettings& settings) {
  AVDictionary* raw_options = nullptr;
  for (const auto& [key, value] : settings.muxer_options) {
    av_dict_set(&raw_options, key.c_str(), value.c_str(), 0);
  }
  const int rc = avformat_write_header(format_.get(), &raw_options);
  // The call swaps the dictionary for one that holds just the options it did not use, so ownership
  // is taken after it, and before the error check so that a failure frees it too.
  std::unique_ptr<AVDictionary, DictionaryDeleter> left_over(raw_options);
  if (rc < 0) {
    return std::unexpected(
        with_sink_error(fmt::format("avformat_write_header: {}", error_text(rc))));
  }
  // FFmpeg does not treat an unknown option as an error. Refusing leftovers here keeps a misspelt
  // option from quietly producing a file with a different layout.
  if (const AVDictionaryEntry* e =
          av_dict_get(left_over.get(), "", nullptr, AV_DICT_IGNORE_SUFFIX)) {
    return std::unexpected(fmt::format("muxer option not taken: {}", e->key));
  }
  return {};
}

std::expected<void, std::string> Encoder::prepare_frames(const AVCodec* codec,
                                                         AVSampleFormat format,
                                                         std::uint32_t channels) {
  const AVCodecContext* cc = codec_.get();
  channels_ = static_cast<int>(channels);
  planar_ = format == AV_SAMPLE_FMT_FLTP;
  // cc->frame_size is set by avcodec_open2 and is 0 for encoders without a fixed size; those get
  // the constant instead.
  frame_size_ =
      (codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) != 0 || cc->frame_size <= 0
          ? kVariableFrameSize
          : cc->frame_size;
  frame_.reset(av_frame_alloc());
  packet_.reset(av_packet_alloc());
  if (!frame_ || !packet_) return std::unexpected("av_frame_alloc failed");
  AVFrame* fr = frame_.get();
  fr->format = format;
  fr->sample_rate = cc->sample_rate;
  fr->nb_samples = frame_size_;
  int rc = av_channel_layout_copy(&fr->ch_layout, &cc->ch_layout);
  // Format, layout and sample count must be set before this allocation. The buffer holds
  // frame_size_ samples per channel, so encode_pending() may lower nb_samples for a short last
  // frame but never exceed that.
  if (rc >= 0) rc = av_frame_get_buffer(fr, 0);
  if (rc < 0) return std::unexpected(fmt::format("av_frame_get_buffer: {}", error_text(rc)));
  pending_.reserve(static_cast<std::size_t>(frame_size_ * channels_) * 2);
  return {};
}

// Blocks may have any length: what does not fill a codec frame waits in pending_ for the next call
// or for finish().
std::expected<void, std::string> Encoder::write(std::span<const float> interleaved) {
  if (finished_) return std::unexpected("the encoder has already finished");
  pending_.insert(pending_.end(), interleaved.begin(), interleaved.end());
  return encode_pending(false);
}

// Sends one frame (or the end-of-stream null frame) and hands every packet the encoder has
// ready to the muxer.
std::expected<void, std::string> Encoder::send(AVFrame* frame) {
  int rc = avcodec_send_frame(codec_.get(), frame);
  if (rc < 0) return std::unexpected(fmt::format("avcodec_send_frame: {}", error_text(rc)));
  for (;;) {
    rc = avcodec_receive_packet(codec_.get(), packet_.get());
    // Both codes are normal ends: EAGAIN means the encoder wants more input, EOF that it is
    // drained after the null frame. Reading until one of them appears leaves no packet behind to
    // block the next avcodec_send_frame.
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
    if (rc < 0) return std::unexpected(fmt::format("avcodec_receive_packet: {}", error_text(rc)));
    // From codec ticks to stream ticks: a timestamp of 1024 at 1/16000 becomes 64 in a stream that
    // counts in 1/1000.
    av_packet_rescale_ts(packet_.get(), codec_->time_base, stream_->time_base);
    packet_->stream_index = stream_->index;
    rc = av_interleaved_write_frame(format_.get(), packet_.get());
    av_packet_unref(packet_.get());
    if (rc < 0) {
      return std::unexpected(
          with_sink_error(fmt::format("av_interleaved_write_frame: {}", error_text(rc))));
    }
  }
}

// The muxer's write callback. It can return only a number, so the sink's own text is parked in
// sink_error_ and EIO is returned; with_sink_error() later joins the two. Flushing after each
// piece makes the end of every piece a point where the file may be cut.
int Encoder::write_to_sink(void* opaque, std::uint8_t* bytes, int size) {
  auto* self = static_cast<Encoder*>(opaque);
  if (size <= 0) return 0;
  const auto piece = std::span<const std::uint8_t>(bytes, static_cast<std::size_t>(size));
  auto written = self->sink_->write(piece);
  if (written) written = self->sink_->flush();
  if (!written) {
    self->sink_error_ = std::move(written.error());
    return AVERROR(EIO);
  }
  return size;
}

std::string Encoder::with_sink_error(std::string text) const {
  if (sink_error_.empty()) return text;
  return fmt::format("{} ({})", text, sink_error_);
}

// With 2500 sample frames waiting and a codec frame of 1024, two frames are sent and 452 stay
// queued; with flush_all these go out as a short third frame.
std::expected<void, std::string> Encoder::encode_pending(bool flush_all) {
  const std::size_t ch = static_cast<std::size_t>(channels_);
  std::size_t frames_left = pending_.size() / ch;
  std::size_t offset = 0;
  std::expected<void, std::string> result;
  while (frames_left >= static_cast<std::size_t>(frame_size_) || (flush_all && frames_left > 0)) {
    const int n = static_cast<int>(std::min<std::size_t>(frames_left, frame_size_));
    // The encoder may still hold a reference to the previous frame's data. This call gives the
    // frame a fresh buffer in that case, so the copy below cannot overwrite audio that is still
    // being encoded.
    int rc = av_frame_make_writable(frame_.get());
    if (rc < 0) {
      result = std::unexpected(fmt::format("av_frame_make_writable: {}", error_text(rc)));
      break;
    }
    frame_->nb_samples = n;
    frame_->pts = next_pts_;
    const float* src = pending_.data() + offset * ch;
    if (planar_) {
      for (std::size_t c = 0; c < ch; ++c) {
        auto* plane = reinterpret_cast<float*>(frame_->extended_data[c]);
        // Picks every ch-th sample: stereo input L0 R0 L1 R1 puts L0 L1 in plane 0 and R0 R1 in
        // plane 1.
        for (int i = 0; i < n; ++i) plane[i] = src[static_cast<std::size_t>(i) * ch + c];
      }
    } else {
      std::copy_n(src, static_cast<std::size_t>(n) * ch, reinterpret_cast<float*>(frame_->data[0]));
    }
    // A frame the encoder refused is dropped rather than retried, so one bad block cannot
    // stall every later one.
    offset += static_cast<std::size_t>(n);
    frames_left -= static_cast<std::size_t>(n);
    next_pts_ += n;
    result = send(frame_.get());
    if (!result) break;
  }
  // Reached after a break as well. A frame that failed in send() is already counted in offset and
  // goes, while one that could not be made writable was not counted and stays queued.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(offset * ch));
  return result;
}

std::expected<void, std::string> Encoder::finish() {
  if (finished_) return std::unexpected("the encoder has already finished");
  // Set before any work, so after a failed attempt neither write() nor finish() can touch the
  // half-drained encoder again.
  finished_ = true;
  auto encoded = encode_pending(true);
  if (!encoded) return encoded;
  // The null frame starts draining. It must come after the last real frame and before the trailer,
  // because the encoder can still hold packets back.
  if (auto drained = send(nullptr); !drained) return drained;
  int rc = av_write_trailer(format_.get());
  if (rc < 0) {
    return std::unexpected(with_sink_error(fmt::format("av_write_trailer: {}", error_text(rc))));
  }
  if (sink_) {
    // Pushes the bytes left in the I/O buffer through write_to_sink(), so sink_ must still be in
    // place. avio_flush returns nothing, hence the look at the context's error field.
    avio_flush(format_->pb);
    if (format_->pb->error < 0) {
      return std::unexpected(
          with_sink_error(fmt::format("avio_flush: {}", error_text(format_->pb->error))));
    }
    format_->pb = nullptr;
    // Moved to a local so that the spent sink is destroyed on return, whether or not its finish()
    // succeeds.
    auto sink = std::move(sink_);
    return sink->finish();
  }
  // Closing writes out what is still buffered, so a late write failure such as a full disk can
  // first show up here.
  rc = avio_closep(&format_->pb);
  if (rc < 0) return std::unexpected(fmt::format("avio_closep: {}", error_text(rc)));
  return {};
}

}  // namespace tess::av
