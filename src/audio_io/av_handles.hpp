// Owners of FFmpeg objects and the texts of FFmpeg error codes. Private to the audio_io module.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libswresample/swresample.h>
}

#include <memory>
#include <string>

namespace tess::av {

// The buffer starts zeroed and the text is copied into the returned string, so nothing refers to
// the local array after return.
inline std::string error_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

// Closes the demuxer and frees its context, but leaves a custom I/O context alone; that one must
// outlive the input, which may still read from it.
struct InputDeleter {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct OutputDeleter {
  void operator()(AVFormatContext* c) const {
    if (c == nullptr) return;
    // A custom I/O context belongs to whoever made it, not to the format context.
    if (c->pb != nullptr && (c->flags & AVFMT_FLAG_CUSTOM_IO) == 0 &&
        (c->oformat->flags & AVFMT_NOFILE) == 0) {
      // Must come before the context is freed: avformat_free_context does not close `pb`, and
      // buffered bytes are flushed here.
      avio_closep(&c->pb);
    }
    avformat_free_context(c);
  }
};
struct CodecDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
// Also drops the packet's reference to its payload.
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct ResamplerDeleter {
  void operator()(SwrContext* s) const { swr_free(&s); }
};
struct CustomIoDeleter {
  void operator()(AVIOContext* io) const {
    if (io == nullptr) return;
    // Freed through the context, not through the pointer first given to avio_alloc_context,
    // because FFmpeg may have replaced the buffer since; avio_context_free releases only the
    // struct.
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
struct DictionaryDeleter {
  void operator()(AVDictionary* d) const { av_dict_free(&d); }
};

using Input = std::unique_ptr<AVFormatContext, InputDeleter>;
using Output = std::unique_ptr<AVFormatContext, OutputDeleter>;
using Codec = std::unique_ptr<AVCodecContext, CodecDeleter>;
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;
using Packet = std::unique_ptr<AVPacket, PacketDeleter>;
using Resampler = std::unique_ptr<SwrContext, ResamplerDeleter>;
using CustomIo = std::unique_ptr<AVIOContext, CustomIoDeleter>;

}  // namespace tess::av
