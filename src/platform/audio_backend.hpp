// The sound server as the capture code sees it: the capture devices, their formats, and record
// streams that hand interleaved float blocks to a callback. The real implementation talks to a
// PulseAudio server (which PipeWire also serves); tests drive an in-process fake block by block.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tess::platform {

// One capture device. `name` is what the user sees and what the settings store (the server's
// description of the source); `id` is the server's own name, used to open the stream.
struct AudioSource {
  std::string id;
  std::string name;
};

struct AudioFormat {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

struct CaptureCallbacks {
  // One block of interleaved float samples, `channels` per frame, on the server's thread.
  std::function<void(std::span<const float>)> on_data;
  // The stream failed or its device went away; the text is the server's.
  std::function<void(const std::string&)> on_error;
};

// A record stream. Dropping it ends the capture: once the destructor has returned, no callback
// runs any more.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // Starts delivering blocks; the server's error text on failure.
  virtual std::expected<void, std::string> start() = 0;
};

// The output device's monitor: what the computer plays on it, as a capture device.
struct OutputMonitor {
  AudioSource monitor;
  AudioFormat format;
};

// Decides from a playback stream's process id (none when the stream does not tell) whether its
// sound is captured.
using PlaybackFilter = std::function<bool(std::optional<std::uint32_t> pid)>;

// The playback streams of other programs, each recorded on its own and mixed into one mono
// lane at kPlaybackRate. Streams that start later are picked up, streams that end are dropped.
// Dropping it ends the capture.
class PlaybackCapture {
 public:
  static constexpr std::uint32_t kPlaybackRate = 48000;
  virtual ~PlaybackCapture() = default;
  // Moves the samples mixed since the last call to the end of `out`.
  virtual void take(std::vector<float>& out) = 0;
};

// A record stream of another program as the sound server lists it.
struct RecordStreamInfo {
  std::optional<std::uint32_t> pid;
  bool corked = false;
};

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  // The server's default capture device; nothing when it has none.
  virtual std::expected<std::optional<AudioSource>, std::string> default_input_device() = 0;
  // The capture devices in the server's order. Monitors of outputs are not capture devices.
  virtual std::expected<std::vector<AudioSource>, std::string> input_devices() = 0;
  // The device's own rate and channel count.
  virtual std::expected<AudioFormat, std::string> default_input_config(
      const AudioSource& device) = 0;
  // A stream of the device in that format, not yet started.
  virtual std::expected<std::unique_ptr<CaptureStream>, std::string> open_input(
      const AudioSource& device, AudioFormat format, CaptureCallbacks callbacks) = 0;

  // The default output's monitor and the output's format; nothing when there is no output.
  virtual std::expected<std::optional<OutputMonitor>, std::string> default_output_monitor() {
    return std::unexpected(std::string("this sound system has no output monitor"));
  }
  // Starts capturing the playback streams that `keep` accepts.
  virtual std::expected<std::unique_ptr<PlaybackCapture>, std::string> open_playback_capture(
      PlaybackFilter keep) {
    (void)keep;
    return std::unexpected(std::string("this sound system cannot record single programs"));
  }
  // The record streams on the default capture device. The error text names the failing step.
  virtual std::expected<std::vector<RecordStreamInfo>, std::string>
  default_source_record_streams() {
    return std::unexpected(std::string("this sound system does not list record streams"));
  }
};

// The PulseAudio client: a fresh connection per call, so nothing goes stale between recordings.
std::shared_ptr<AudioBackend> make_pulse_backend();

// The registered state through which the recording code reaches the sound server. The setup
// hook registers the real one; a test registers its fake first.
struct AudioBackendState {
  std::shared_ptr<AudioBackend> backend;
};

}  // namespace tess::platform
