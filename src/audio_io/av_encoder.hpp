// A float-PCM encoder into a muxed file (one audio stream). Private to the audio_io module;
// the AAC writer is built on it, and the tests use it to make files of other formats.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "audio_io/audio_io.hpp"
#include "audio_io/av_handles.hpp"

namespace tess::av {

struct EncoderSettings {
  std::string muxer;  // FFmpeg muxer name, e.g. "ipod" for .m4a
  std::string codec;  // FFmpeg encoder name, e.g. "aac"
  std::int64_t bit_rate = 0;
  // Options handed to the muxer when the header is written; each must be taken.
  std::vector<std::pair<std::string, std::string>> muxer_options;
};

class Encoder {
 public:
  Encoder() = default;
  // With `open_sink` the muxer writes into the sink it opens for `path` through a custom I/O
  // context that cannot seek: each time the muxer flushes, what it wrote goes to the sink and
  // the sink is flushed.
  static std::expected<std::unique_ptr<Encoder>, std::string> open(
      const std::filesystem::path& path, std::uint32_t sample_rate, std::uint32_t channels,
      const EncoderSettings& settings, const SinkOpener& open_sink = {});

  // Interleaved float frames. Whole codec frames are encoded and handed to the muxer at once;
  // the rest waits for the next block.
  std::expected<void, std::string> write(std::span<const float> interleaved);
  // Encodes the remainder, drains the encoder, writes the trailer and closes the file.
  std::expected<void, std::string> finish();

 private:
  // The steps of open(), in its order.
  std::expected<void, std::string> open_muxer(const std::filesystem::path& path,
                                              const EncoderSettings& settings);
  std::expected<void, std::string> open_codec(const AVCodec* codec, AVSampleFormat format,
                                              std::uint32_t sample_rate, std::uint32_t channels,
                                              const EncoderSettings& settings);
  // The sink that `open_sink` opens for `path` behind a custom I/O context, or the file itself.
  std::expected<void, std::string> open_destination(const std::filesystem::path& path,
                                                    const SinkOpener& open_sink);
  // With the muxer's options, each of which must be taken.
  std::expected<void, std::string> write_header(const EncoderSettings& settings);
  std::expected<void, std::string> prepare_frames(const AVCodec* codec, AVSampleFormat format,
                                                  std::uint32_t channels);
  std::expected<void, std::string> encode_pending(bool flush_all);
  std::expected<void, std::string> send(AVFrame* frame);
  static int write_to_sink(void* opaque, std::uint8_t* bytes, int size);
  // The sink's own text for a failure that FFmpeg only saw as an I/O error.
  std::string with_sink_error(std::string text) const;

  // Declared before the format context, so that it outlives it.
  std::unique_ptr<ByteSink> sink_;
  av::CustomIo sink_io_;
  std::string sink_error_;
  Output format_;
  Codec codec_;
  AVStream* stream_ = nullptr;  // owned by format_
  Frame frame_;
  Packet packet_;
  int channels_ = 0;
  int frame_size_ = 0;
  bool planar_ = true;
  std::int64_t next_pts_ = 0;
  std::vector<float> pending_;  // interleaved frames not yet encoded
  bool finished_ = false;
};

}  // namespace tess::av
