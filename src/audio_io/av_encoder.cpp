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

bool takes_format(const AVCodec* codec, AVSampleFormat format) {
  if (codec->sample_fmts == nullptr) return false;
  for (const AVSampleFormat* f = codec->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f) {
    if (*f == format) return true;
  }
  return false;
}

}  // namespace

std::expected<std::unique_ptr<Encoder>, std::string> Encoder::open(
    const std::filesystem::path& path, std::uint32_t sample_rate, std::uint32_t channels,
    const EncoderSettings& settings, const SinkOpener& open_sink) {
  const AVCodec* codec = avcodec_find_encoder_by_name(settings.codec.c_str());
  if (codec == nullptr)
    return std::unexpected(fmt::format("{} encoder not available", settings.codec));
  AVSampleFormat format;
  if (takes_format(codec, AV_SAMPLE_FMT_FLTP)) {
    format = AV_SAMPLE_FMT_FLTP;
  } else if (takes_format(codec, AV_SAMPLE_FMT_FLT)) {
    format = AV_SAMPLE_FMT_FLT;
  } else {
    return std::unexpected(fmt::format("{} encoder does not take float samples", settings.codec));
  }

  auto enc = std::make_unique<Encoder>();
  AVFormatContext* raw_format = nullptr;
  int rc =
      avformat_alloc_output_context2(&raw_format, nullptr, settings.muxer.c_str(), path.c_str());
  if (rc < 0 || raw_format == nullptr) {
    return std::unexpected(fmt::format("avformat_alloc_output_context2: {}", error_text(rc)));
  }
  enc->format_.reset(raw_format);

  enc->codec_.reset(avcodec_alloc_context3(codec));
  if (!enc->codec_) return std::unexpected("avcodec_alloc_context3 failed");
  AVCodecContext* cc = enc->codec_.get();
  cc->sample_fmt = format;
  cc->sample_rate = static_cast<int>(sample_rate);
  cc->bit_rate = settings.bit_rate;
  cc->time_base = AVRational{1, static_cast<int>(sample_rate)};
  av_channel_layout_default(&cc->ch_layout, static_cast<int>(channels));
  if ((enc->format_->oformat->flags & AVFMT_GLOBALHEADER) != 0) {
    cc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  }
  rc = avcodec_open2(cc, codec, nullptr);
  if (rc < 0)
    return std::unexpected(fmt::format("avcodec_open2({}): {}", settings.codec, error_text(rc)));

  enc->stream_ = avformat_new_stream(enc->format_.get(), nullptr);
  if (enc->stream_ == nullptr) return std::unexpected("avformat_new_stream failed");
  enc->stream_->time_base = cc->time_base;
  rc = avcodec_parameters_from_context(enc->stream_->codecpar, cc);
  if (rc < 0)
    return std::unexpected(fmt::format("avcodec_parameters_from_context: {}", error_text(rc)));

  if (open_sink) {
    auto sink = open_sink(path);
    if (!sink) return std::unexpected(std::move(sink.error()));
    enc->sink_ = std::move(*sink);
    auto* buffer = static_cast<unsigned char*>(av_malloc(kSinkBufferBytes));
    if (buffer == nullptr) return std::unexpected("av_malloc failed");
    enc->sink_io_.reset(avio_alloc_context(buffer, kSinkBufferBytes, 1, enc.get(), nullptr,
                                           &Encoder::write_to_sink, nullptr));
    if (!enc->sink_io_) {
      av_free(buffer);
      return std::unexpected("avio_alloc_context failed");
    }
    enc->sink_io_->seekable = 0;
    enc->format_->pb = enc->sink_io_.get();
    enc->format_->flags |= AVFMT_FLAG_CUSTOM_IO;
  } else {
    rc = avio_open(&enc->format_->pb, path.c_str(), AVIO_FLAG_WRITE);
    if (rc < 0) return std::unexpected(fmt::format("avio_open: {}", error_text(rc)));
  }
  // From here on a failure leaves no half-written file behind.
  struct RemoveOnFailure {
    const std::filesystem::path& path;
    bool armed = true;
    ~RemoveOnFailure() {
      std::error_code ignored;
      if (armed) std::filesystem::remove(path, ignored);
    }
  } cleanup{path};

  AVDictionary* raw_options = nullptr;
  for (const auto& [key, value] : settings.muxer_options) {
    av_dict_set(&raw_options, key.c_str(), value.c_str(), 0);
  }
  rc = avformat_write_header(enc->format_.get(), &raw_options);
  std::unique_ptr<AVDictionary, DictionaryDeleter> left_over(raw_options);
  if (rc < 0) {
    return std::unexpected(
        enc->with_sink_error(fmt::format("avformat_write_header: {}", error_text(rc))));
  }
  if (const AVDictionaryEntry* e =
          av_dict_get(left_over.get(), "", nullptr, AV_DICT_IGNORE_SUFFIX)) {
    return std::unexpected(fmt::format("muxer option not taken: {}", e->key));
  }

  enc->channels_ = static_cast<int>(channels);
  enc->planar_ = format == AV_SAMPLE_FMT_FLTP;
  enc->frame_size_ =
      (codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) != 0 || cc->frame_size <= 0
          ? kVariableFrameSize
          : cc->frame_size;
  enc->frame_.reset(av_frame_alloc());
  enc->packet_.reset(av_packet_alloc());
  if (!enc->frame_ || !enc->packet_) return std::unexpected("av_frame_alloc failed");
  AVFrame* fr = enc->frame_.get();
  fr->format = format;
  fr->sample_rate = cc->sample_rate;
  fr->nb_samples = enc->frame_size_;
  rc = av_channel_layout_copy(&fr->ch_layout, &cc->ch_layout);
  if (rc >= 0) rc = av_frame_get_buffer(fr, 0);
  if (rc < 0) return std::unexpected(fmt::format("av_frame_get_buffer: {}", error_text(rc)));
  enc->pending_.reserve(static_cast<std::size_t>(enc->frame_size_ * enc->channels_) * 2);
  cleanup.armed = false;
  return enc;
}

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
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
    if (rc < 0) return std::unexpected(fmt::format("avcodec_receive_packet: {}", error_text(rc)));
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

std::expected<void, std::string> Encoder::encode_pending(bool flush_all) {
  const std::size_t ch = static_cast<std::size_t>(channels_);
  std::size_t frames_left = pending_.size() / ch;
  std::size_t offset = 0;
  std::expected<void, std::string> result;
  while (frames_left >= static_cast<std::size_t>(frame_size_) || (flush_all && frames_left > 0)) {
    const int n = static_cast<int>(std::min<std::size_t>(frames_left, frame_size_));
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
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(offset * ch));
  return result;
}

std::expected<void, std::string> Encoder::finish() {
  if (finished_) return std::unexpected("the encoder has already finished");
  finished_ = true;
  auto encoded = encode_pending(true);
  if (!encoded) return encoded;
  if (auto drained = send(nullptr); !drained) return drained;
  int rc = av_write_trailer(format_.get());
  if (rc < 0) {
    return std::unexpected(with_sink_error(fmt::format("av_write_trailer: {}", error_text(rc))));
  }
  if (sink_) {
    avio_flush(format_->pb);
    if (format_->pb->error < 0) {
      return std::unexpected(
          with_sink_error(fmt::format("avio_flush: {}", error_text(format_->pb->error))));
    }
    format_->pb = nullptr;
    auto sink = std::move(sink_);
    return sink->finish();
  }
  rc = avio_closep(&format_->pb);
  if (rc < 0) return std::unexpected(fmt::format("avio_closep: {}", error_text(rc)));
  return {};
}

}  // namespace tess::av
