// The PulseAudio client behind AudioBackend. Every call runs on a threaded main loop of its own;
// the caller waits on the loop's condition for the server's answer.
#include <pulse/pulseaudio.h>

#include <cstring>
#include <utility>

#include "platform/audio_backend.hpp"
#include "platform/pulse_connection.hpp"

namespace tess::platform {
namespace {

using pulse::kFragmentUsec;
using pulse::PulseConnection;

// One source with all that the callers of all_sources pick from, so one list request serves the
// device list, the format lookup and the search for the default.
struct SourceRow {
  AudioSource source;
  AudioFormat format;
  bool monitor = false;
};

// Lives on the stack of the caller, which stays in wait() until the operation has ended.
struct SourceQuery {
  PulseConnection* conn;
  std::vector<SourceRow> rows;
};

// Runs on the loop's thread: once per source with `eol` 0, then once more with no info to close
// the list. The strings are copied because the server's info is valid only during the call.
void collect_source(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* q = static_cast<SourceQuery*>(data);
  if (eol == 0 && info != nullptr) {
    SourceRow row;
    row.source.id = info->name != nullptr ? info->name : "";
    row.source.name = info->description != nullptr ? info->description : row.source.id;
    row.format = {info->sample_spec.rate, info->sample_spec.channels};
    // A monitor names the sink it listens to; an ordinary capture device has PA_INVALID_INDEX
    // here.
    row.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    q->rows.push_back(std::move(row));
  }
  // Wakes the caller after each row too; that is harmless, since wait() checks the operation's
  // state again before it returns.
  q->conn->signal();
}

// Takes the loop's lock itself and holds it from the request to the answer; waiting releases it so
// that the callback can run.
std::expected<std::vector<SourceRow>, std::string> all_sources(PulseConnection& conn) {
  PulseConnection::Lock lock(conn);
  SourceQuery q{&conn, {}};
  if (!conn.wait(pa_context_get_source_info_list(conn.context(), collect_source, &q))) {
    return std::unexpected(conn.error_text());
  }
  return std::move(q.rows);
}

// `default_source` stays empty when the server names none, which the caller reports as no device
// rather than as an error.
struct ServerQuery {
  PulseConnection* conn;
  std::optional<std::string> default_source;
};

void collect_server(pa_context*, const pa_server_info* info, void* data) {
  auto* q = static_cast<ServerQuery*>(data);
  if (info != nullptr && info->default_source_name != nullptr) {
    q->default_source = info->default_source_name;
  }
  q->conn->signal();
}

// A record stream with its own connection. The order is create(), then start(), then destruction;
// the callbacks run on the loop's thread with its lock held, and the other methods take the same
// lock before touching the shared fields.
class PulseCaptureStream final : public CaptureStream {
 public:
  PulseCaptureStream(std::unique_ptr<PulseConnection> conn, std::string device, AudioFormat format,
                     CaptureCallbacks callbacks)
      : conn_(std::move(conn)),
        device_(std::move(device)),
        format_(format),
        callbacks_(std::move(callbacks)) {}

  // Clears the callbacks under the lock before disconnecting, so the disconnect itself is not
  // reported as a failure. It takes the loop's lock, so it must not run on the loop's own thread,
  // for example from inside on_data or on_error.
  ~PulseCaptureStream() override {
    {
      PulseConnection::Lock lock(*conn_);
      stopping_ = true;
      if (stream_ != nullptr) {
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
      }
    }
    // Outside the lock, because this joins the loop's thread, which may need the lock to finish.
    conn_.reset();
  }

  // Kept apart from the constructor so that a failure can be returned. The destructor copes with a
  // stream that was never made.
  std::expected<void, std::string> create() {
    PulseConnection::Lock lock(*conn_);
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, format_.sample_rate,
                        static_cast<std::uint8_t>(format_.channels)};
    if (pa_sample_spec_valid(&spec) == 0) {
      return std::unexpected(std::string("the device's sample format is not valid"));
    }
    stream_ = pa_stream_new(conn_->context(), "Session recording", &spec, nullptr);
    if (stream_ == nullptr) return std::unexpected(conn_->error_text());
    frame_bytes_ = pa_frame_size(&spec);
    // At 48000 Hz in stereo a frame is 8 bytes, so 20 ms is 960 frames or 7680 bytes.
    fragment_bytes_ = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
    pa_stream_set_state_callback(stream_, &PulseCaptureStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseCaptureStream::on_read, this);
    return {};
  }

  // Returns once the server has accepted or refused the stream; a refusal comes back here and not
  // through on_error.
  std::expected<void, std::string> start() override {
    PulseConnection::Lock lock(*conn_);
    pa_buffer_attr attr;
    // The value -1 leaves a field to the server. Only `maxlength` and `fragsize` matter for
    // recording; the others are for playback.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = fragment_bytes_;
    // A device that goes away ends this stream instead of moving it to another microphone.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, device_.c_str(), &attr, flags) < 0) {
      return std::unexpected(conn_->error_text());
    }
    // The state is checked before each wait and again after it, since a wake-up only says that
    // something changed. on_state sends the signal.
    for (;;) {
      const auto state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) return std::unexpected(conn_->error_text());
      pa_threaded_mainloop_wait(conn_->loop());
    }
    started_ = true;
    return {};
  }

 private:
  // Reports a lost stream at most once, and only after start() has succeeded. Its signal is also
  // what ends the wait in start().
  static void on_state(pa_stream* s, void* data) {
    auto* self = static_cast<PulseCaptureStream*>(data);
    const auto state = pa_stream_get_state(s);
    if (self->started_ && !self->stopping_ && !self->failed_ &&
        (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)) {
      self->failed_ = true;
      std::string text = self->conn_->error_text();
      if (self->callbacks_.on_error) self->callbacks_.on_error(text);
    }
    self->conn_->signal();
  }

  // Drains all that is buffered, since one call may stand for several fragments.
  static void on_read(pa_stream* s, std::size_t, void* data) {
    auto* self = static_cast<PulseCaptureStream*>(data);
    const void* bytes = nullptr;
    std::size_t n = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &bytes, &n) < 0) {
        if (self->callbacks_.on_error) self->callbacks_.on_error(self->conn_->error_text());
        return;
      }
      // Must leave before the drop below, which is valid only after a peek that returned a
      // fragment.
      if (n == 0) break;  // nothing buffered after all
      // A hole (no data but a length) is skipped: there is nothing to record for it.
      if (bytes != nullptr) self->deliver(static_cast<const std::uint8_t*>(bytes), n);
      // Only after deliver() has copied the bytes, which belong to the stream until this call. A
      // hole is dropped as well, or the next peek would return it again.
      pa_stream_drop(s);
    }
  }

  // Blocks go out in whole frames; a frame split across fragments waits for its rest.
  void deliver(const std::uint8_t* bytes, std::size_t n) {
    pending_.insert(pending_.end(), bytes, bytes + n);
    // With 8-byte frames and 20 bytes pending, 16 go out as four floats and 4 stay for the next
    // fragment.
    const std::size_t whole = pending_.size() - pending_.size() % frame_bytes_;
    if (whole == 0) return;
    block_.resize(whole / sizeof(float));
    std::memcpy(block_.data(), pending_.data(), whole);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(whole));
    // The span points into `block_`, which the next delivery overwrites, so the receiver must copy
    // what it wants to keep.
    if (callbacks_.on_data) callbacks_.on_data(block_);
  }

  std::unique_ptr<PulseConnection> conn_;
  std::string device_;
  AudioFormat format_;
  CaptureCallbacks callbacks_;
  pa_stream* stream_ = nullptr;
  std::size_t frame_bytes_ = 4;
  std::uint32_t fragment_bytes_ = static_cast<std::uint32_t>(-1);
  // Set once the stream is ready; until then on_state leaves failures to start().
  bool started_ = false;
  bool stopping_ = false;
  bool failed_ = false;
  std::vector<std::uint8_t> pending_;
  std::vector<float> block_;
};

class PulseBackend final : public AudioBackend {
 public:
  // Asks for the default's name first, then looks it up in the source list for its description,
  // over the same connection.
  std::expected<std::optional<AudioSource>, std::string> default_input_device() override {
    auto conn = PulseConnection::open();
    if (!conn) return std::unexpected(conn.error());
    ServerQuery q{conn->get(), std::nullopt};
    {
      // The block gives the lock back before all_sources takes it again.
      PulseConnection::Lock lock(**conn);
      if (!(*conn)->wait(pa_context_get_server_info((*conn)->context(), collect_server, &q))) {
        return std::unexpected((*conn)->error_text());
      }
    }
    if (!q.default_source) return std::optional<AudioSource>{};
    auto rows = all_sources(**conn);
    if (!rows) return std::unexpected(rows.error());
    for (auto& row : *rows) {
      if (row.source.id == *q.default_source) return std::optional<AudioSource>(row.source);
    }
    // The server named a default that its list does not hold: reported as no device.
    return std::optional<AudioSource>{};
  }

  std::expected<std::vector<AudioSource>, std::string> input_devices() override {
    auto conn = PulseConnection::open();
    if (!conn) return std::unexpected(conn.error());
    auto rows = all_sources(**conn);
    if (!rows) return std::unexpected(rows.error());
    std::vector<AudioSource> out;
    for (auto& row : *rows) {
      if (!row.monitor) out.push_back(std::move(row.source));
    }
    return out;
  }

  // Looks the device up by `id` in a fresh list, so one unplugged since it was chosen gives an
  // error here.
  std::expected<AudioFormat, std::string> default_input_config(const AudioSource& device) override {
    auto conn = PulseConnection::open();
    if (!conn) return std::unexpected(conn.error());
    auto rows = all_sources(**conn);
    if (!rows) return std::unexpected(rows.error());
    for (const auto& row : *rows) {
      if (row.source.id == device.id) return row.format;
    }
    return std::unexpected(std::string("the device is no longer available"));
  }

  std::expected<std::unique_ptr<CaptureStream>, std::string> open_input(
      const AudioSource& device, AudioFormat format, CaptureCallbacks callbacks) override {
    auto conn = PulseConnection::open();
    if (!conn) return std::unexpected(conn.error());
    // The stream takes over the connection and keeps it until it is destroyed. If create() fails,
    // leaving this function closes both.
    auto stream = std::make_unique<PulseCaptureStream>(std::move(*conn), device.id, format,
                                                       std::move(callbacks));
    if (auto created = stream->create(); !created) return std::unexpected(created.error());
    return std::unique_ptr<CaptureStream>(std::move(stream));
  }

  std::expected<std::optional<OutputMonitor>, std::string> default_output_monitor() override {
    return pulse::default_output_monitor();
  }
  std::expected<std::unique_ptr<PlaybackCapture>, std::string> open_playback_capture(
      PlaybackFilter keep) override {
    return pulse::open_playback_capture(std::move(keep));
  }
  std::expected<std::vector<RecordStreamInfo>, std::string> default_source_record_streams()
      override {
    return pulse::default_source_record_streams();
  }
};

}  // namespace

std::shared_ptr<AudioBackend> make_pulse_backend() {
  return std::make_shared<PulseBackend>();
}

}  // namespace tess::platform
