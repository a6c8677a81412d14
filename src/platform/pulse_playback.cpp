// The far-end side of the PulseAudio layer: the default output's monitor, the record streams on
// the default source (another program on the microphone), and the capture of other programs'
// playback one stream at a time. A playback stream is recorded through a monitor stream bound to
// that one sink input, so whatever this application plays itself is never in the mix.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>
#include <utility>

#include "lib/log.hpp"
#include "platform/pulse_connection.hpp"

namespace tess::platform::pulse {
namespace {

constexpr std::string_view kLog = "app_lib::recording";
// A tap that nobody drains for two seconds stops growing: the far-end queue keeps only 100 ms.
constexpr std::size_t kMaxTapSamples = 2 * PlaybackCapture::kPlaybackRate;

// The whole text has to be a decimal number: "1234" gives 1234, while "12ab" stops the parse at
// the "a" and gives nothing, as do an empty text, a value beyond 32 bits and a missing property.
// The filter in `keep_` therefore has to cope with a stream whose process is unknown.
std::optional<std::uint32_t> process_id(const pa_proplist* props) {
  const char* text =
      props != nullptr ? pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
  if (text == nullptr) return std::nullopt;
  std::uint32_t pid = 0;
  const char* end = text + std::strlen(text);
  auto [at, ec] = std::from_chars(text, end, pid);
  if (ec != std::errc() || at != end) return std::nullopt;
  return pid;
}

// Reply buffer for one request. It carries the connection because a C callback gets a single data
// pointer and must both store the result and wake the waiter.
struct ServerNames {
  PulseConnection* conn;
  std::optional<std::string> default_sink;
  std::optional<std::string> default_source;
};

// The names are copied into strings because the info struct belongs to the library and ends with
// the callback. The signal is sent even when `info` is null, otherwise a failed request would
// leave the waiting thread asleep.
void collect_names(pa_context*, const pa_server_info* info, void* data) {
  auto* q = static_cast<ServerNames*>(data);
  if (info != nullptr && info->default_sink_name != nullptr)
    q->default_sink = info->default_sink_name;
  if (info != nullptr && info->default_source_name != nullptr) {
    q->default_source = info->default_source_name;
  }
  q->conn->signal();
}

// With the loop locked.
std::expected<ServerNames, std::string> server_names(PulseConnection& conn) {
  // The callback writes through the address of `q`, so this local must stay in place until the
  // wait is over.
  ServerNames q{&conn, std::nullopt, std::nullopt};
  if (!conn.wait(pa_context_get_server_info(conn.context(), collect_names, &q))) {
    return std::unexpected(conn.error_text());
  }
  return q;
}

struct SinkRow {
  std::uint32_t index = PA_INVALID_INDEX;
  std::string name;
  std::string monitor;
  AudioFormat format;
};

struct SinkQuery {
  PulseConnection* conn;
  std::vector<SinkRow> rows;
};

// Runs once per output with `eol` 0 and once more to close the list, or with a negative `eol` on
// an error. That last call adds no row but still signals.
void collect_sink(pa_context*, const pa_sink_info* info, int eol, void* data) {
  auto* q = static_cast<SinkQuery*>(data);
  if (eol == 0 && info != nullptr) {
    // A missing name or monitor becomes an empty string, since building a std::string from null is
    // undefined. `default_output_monitor` skips rows with an empty monitor.
    q->rows.push_back({info->index,
                       info->name != nullptr ? info->name : "",
                       info->monitor_source_name != nullptr ? info->monitor_source_name : "",
                       {info->sample_spec.rate, info->sample_spec.channels}});
  }
  q->conn->signal();
}

// With the loop locked.
std::expected<std::vector<SinkRow>, std::string> all_sinks(PulseConnection& conn) {
  SinkQuery q{&conn, {}};
  if (!conn.wait(pa_context_get_sink_info_list(conn.context(), collect_sink, &q))) {
    return std::unexpected(conn.error_text());
  }
  return std::move(q.rows);
}

// The output index is a snapshot: the stream may move or end before `start` looks the output up.
struct InputRow {
  std::uint32_t index = PA_INVALID_INDEX;
  std::uint32_t sink = PA_INVALID_INDEX;
  std::optional<std::uint32_t> pid;
};

struct InputQuery {
  PulseConnection* conn;
  std::vector<InputRow> rows;
};

void collect_input(pa_context*, const pa_sink_input_info* info, int eol, void* data) {
  auto* q = static_cast<InputQuery*>(data);
  if (eol == 0 && info != nullptr) {
    q->rows.push_back({info->index, info->sink, process_id(info->proplist)});
  }
  q->conn->signal();
}

// One playback stream being recorded. Its samples wait in `fifo` for the next take.
struct Tap {
  // A Tap lives behind a unique_ptr in `taps_`, so its address stays the same while the map
  // changes; `on_read` depends on that, as it holds the raw pointer.
  std::uint32_t input = PA_INVALID_INDEX;
  pa_stream* stream = nullptr;
  std::deque<float> fifo;
  // Set by the callbacks when the stream is gone. The tap stays in the map until `take` has mixed
  // its remaining samples.
  bool ended = false;
};

// The loop runs the callbacks on its own thread with the loop lock held, and the public methods
// take the same lock. That one lock guards `taps_`, `waiting_` and `closing_`, so code that
// touches them outside a callback must hold it.
class PulsePlaybackCapture final : public PlaybackCapture {
 public:
  PulsePlaybackCapture(std::unique_ptr<PulseConnection> conn, PlaybackFilter keep)
      : conn_(std::move(conn)), keep_(std::move(keep)) {}

  ~PulsePlaybackCapture() override {
    {
      // The inner scope ends the lock before `conn_` is reset, because the lock refers to the
      // connection it would otherwise outlive.
      PulseConnection::Lock lock(*conn_);
      // Replies to lookups already under way may still arrive after this point; the flag makes
      // those callbacks return before they touch the maps.
      closing_ = true;
      pa_context_set_subscribe_callback(conn_->context(), nullptr, nullptr);
      for (auto& [index, tap] : taps_) close_tap(*tap);
      taps_.clear();
    }
    conn_.reset();
  }

  // Subscribes to playback streams coming and going, then taps those that play now. A tap the
  // server refuses at this point fails the start, so that the caller can fall back.
  std::expected<void, std::string> start() {
    PulseConnection::Lock lock(*conn_);
    // Installed before the streams are listed, so that one starting after the listing still
    // arrives as an event.
    pa_context_set_subscribe_callback(conn_->context(), &PulsePlaybackCapture::on_event, this);
    // The answer wakes the waiting caller; without a callback nothing would signal the loop.
    auto done = [](pa_context*, int, void* data) { static_cast<PulseConnection*>(data)->signal(); };
    if (!conn_->wait(pa_context_subscribe(conn_->context(), PA_SUBSCRIPTION_MASK_SINK_INPUT, done,
                                          conn_.get()))) {
      return std::unexpected(fmt::format("subscribe to playback streams: {}", conn_->error_text()));
    }
    auto sinks = all_sinks(*conn_);
    if (!sinks) return std::unexpected(fmt::format("list outputs: {}", sinks.error()));
    InputQuery q{conn_.get(), {}};
    if (!conn_->wait(pa_context_get_sink_input_info_list(conn_->context(), collect_input, &q))) {
      return std::unexpected(fmt::format("list playback streams: {}", conn_->error_text()));
    }
    for (const auto& row : q.rows) {
      if (!keep_(row.pid)) continue;
      // The record stream has to be connected to the monitor source of the output that plays the
      // stream, hence the match from the row's output index to its sink.
      const auto sink = std::find_if(sinks->begin(), sinks->end(),
                                     [&](const SinkRow& s) { return s.index == row.sink; });
      if (sink == sinks->end()) continue;  // moved or gone in between
      auto tapped = open_tap(row.index, sink->monitor);
      if (!tapped) return std::unexpected(tapped.error());
      // Connecting is asynchronous. `on_state` signals on each state change, and the state is read
      // again after each wake because other callbacks signal the same loop. The wait releases the
      // lock while it sleeps, yet the Tap pointer stays good, since no callback erases a tap.
      for (;;) {
        const auto state = pa_stream_get_state((*tapped)->stream);
        if (state == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(state)) {
          return std::unexpected(
              fmt::format("record playback stream {}: {}", row.index, conn_->error_text()));
        }
        pa_threaded_mainloop_wait(conn_->loop());
      }
    }
    return {};
  }

  // Appends the sum of all taps to `out`, as long as the fullest fifo; shorter ones count as
  // silence at their end. With 100 samples already in `out` and fifos of 480 and 320, it grows to
  // 580: 100 to 419 hold both streams, 420 to 579 just the longer one. With no taps `out` stays as
  // it was.
  void take(std::vector<float>& out) override {
    PulseConnection::Lock lock(*conn_);
    std::size_t longest = 0;
    for (auto& [index, tap] : taps_) longest = std::max(longest, tap->fifo.size());
    const std::size_t base = out.size();
    out.resize(base + longest, 0.0f);
    for (auto it = taps_.begin(); it != taps_.end();) {
      auto& tap = *it->second;
      std::size_t i = base;
      for (float x : tap.fifo) out[i++] += x;
      tap.fifo.clear();
      // Closing waits until here so that the last samples of a finished stream still reach the
      // mix.
      if (tap.ended) {
        close_tap(tap);
        it = taps_.erase(it);
      } else {
        ++it;
      }
    }
    // Limiting comes after the full sum, because a later tap can bring a peak back: 0.8 + 0.7 -
    // 0.6 is 0.9, but clamping after two taps would give 0.4. Samples before `base` belong to the
    // caller and are left alone.
    for (std::size_t i = base; i < out.size(); ++i) out[i] = std::clamp(out[i], -1.0f, 1.0f);
  }

 private:
  // With the loop locked.
  std::expected<Tap*, std::string> open_tap(std::uint32_t input, const std::string& monitor) {
    // Every tap asks for the same mono float format and the server converts to it, which lets
    // `take` add the fifos sample by sample.
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kPlaybackRate, 1};
    auto tap = std::make_unique<Tap>();
    tap->input = input;
    tap->stream = pa_stream_new(conn_->context(), "Far end", &spec, nullptr);
    if (tap->stream == nullptr) {
      return std::unexpected(
          fmt::format("record playback stream {}: {}", input, conn_->error_text()));
    }
    Tap* raw = tap.get();
    // Stored before the steps that can fail, so the map owns the stream whatever happens next.
    // After a failure the caller leaves it to the destructor or marks it as ended for `take` to
    // close.
    taps_[input] = std::move(tap);
    // The binding to one playback stream must be made before connecting; without it the record
    // stream would carry the full mix of the output.
    if (pa_stream_set_monitor_stream(raw->stream, input) < 0) {
      return std::unexpected(
          fmt::format("record playback stream {}: {}", input, conn_->error_text()));
    }
    pa_stream_set_read_callback(raw->stream, &PulsePlaybackCapture::on_read, raw);
    // The state callback gets the capture and not the tap, since it also has to signal the
    // connection.
    pa_stream_set_state_callback(raw->stream, &PulsePlaybackCapture::on_state, this);
    pa_buffer_attr attr;
    // The value -1 leaves a setting to the server. `fragsize` is the one that matters for
    // recording: it sets how much audio arrives at a time, in bytes. A fragment of 10 ms at 16000
    // Hz, for example, would be 160 samples of 4 bytes, so 640.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
    if (pa_stream_connect_record(raw->stream, monitor.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) <
        0) {
      return std::unexpected(
          fmt::format("record playback stream {}: {}", input, conn_->error_text()));
    }
    return raw;
  }

  // Needs the loop lock. The null check makes a second call harmless.
  static void close_tap(Tap& tap) {
    if (tap.stream == nullptr) return;
    // The callbacks go first: disconnecting changes the stream's state, and neither callback may
    // run for a Tap that is about to be freed.
    pa_stream_set_read_callback(tap.stream, nullptr, nullptr);
    pa_stream_set_state_callback(tap.stream, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(tap.stream))) pa_stream_disconnect(tap.stream);
    pa_stream_unref(tap.stream);
    tap.stream = nullptr;
  }

  static void on_read(pa_stream* s, std::size_t, void* data) {
    auto* tap = static_cast<Tap*>(data);
    const void* bytes = nullptr;
    std::size_t n = 0;
    while (pa_stream_readable_size(s) > 0) {
      // A length of 0 means the buffer is empty, and then there is nothing to drop.
      if (pa_stream_peek(s, &bytes, &n) < 0 || n == 0) return;
      // Null data with a length above 0 is a hole in the recording. It adds no samples, but it
      // must be dropped like a normal fragment or the next peek would return it again.
      if (bytes != nullptr) {
        const auto* samples = static_cast<const float*>(bytes);
        tap->fifo.insert(tap->fifo.end(), samples, samples + n / sizeof(float));
      }
      pa_stream_drop(s);
    }
    // Cuts from the front, so the newest samples stay: a fifo 300 over the limit loses its 300
    // oldest.
    if (tap->fifo.size() > kMaxTapSamples) {
      tap->fifo.erase(tap->fifo.begin(),
                      tap->fifo.end() - static_cast<std::ptrdiff_t>(kMaxTapSamples));
    }
  }

  static void on_state(pa_stream* s, void* data) {
    auto* self = static_cast<PulsePlaybackCapture*>(data);
    const auto state = pa_stream_get_state(s);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
      for (auto& [index, tap] : self->taps_) {
        if (tap->stream == s) tap->ended = true;
      }
    }
    // Sent for good states too, because `start` sleeps until the stream becomes ready.
    self->conn_->signal();
  }

  // A playback stream came or went. A new one is looked up first: its process and its output.
  static void on_event(pa_context* c, pa_subscription_event_type_t type, std::uint32_t index,
                       void* data) {
    auto* self = static_cast<PulsePlaybackCapture*>(data);
    if (self->closing_) return;
    // The event type packs the kind of object and what happened to it into one number, so each
    // part is masked out before comparing. Change events match neither branch below.
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
    if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
      if (auto it = self->taps_.find(index); it != self->taps_.end()) it->second->ended = true;
    } else if (kind == PA_SUBSCRIPTION_EVENT_NEW) {
      // A callback runs on the loop's thread and must not wait for an answer there, as the loop
      // could then never deliver it. The lookups are chained instead: `on_new_input`, then
      // `on_sink_of_new`. Releasing the operation gives up this reference and does not cancel the
      // request.
      if (auto* op =
              pa_context_get_sink_input_info(c, index, &PulsePlaybackCapture::on_new_input, self)) {
        pa_operation_unref(op);
      }
    }
  }

  static void on_new_input(pa_context* c, const pa_sink_input_info* info, int eol, void* data) {
    auto* self = static_cast<PulsePlaybackCapture*>(data);
    if (eol != 0 || info == nullptr || self->closing_) return;
    if (self->taps_.contains(info->index) || !self->keep_(process_id(info->proplist))) return;
    // Remembers the output because the next reply describes a sink and says nothing about the
    // stream that led to it.
    self->waiting_[info->index] = info->sink;
    if (auto* op = pa_context_get_sink_info_by_index(c, info->sink,
                                                     &PulsePlaybackCapture::on_sink_of_new, self)) {
      pa_operation_unref(op);
    }
  }

  static void on_sink_of_new(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* self = static_cast<PulsePlaybackCapture*>(data);
    if (eol != 0 || info == nullptr || self->closing_) return;
    // One reply serves all streams waiting for that output. If streams 7 and 9 both wait for
    // output 1, the first reply taps both and the second finds nothing left.
    for (auto it = self->waiting_.begin(); it != self->waiting_.end();) {
      if (it->second != info->index) {
        ++it;
        continue;
      }
      const std::uint32_t input = it->first;
      it = self->waiting_.erase(it);
      if (self->taps_.contains(input) || info->monitor_source_name == nullptr) continue;
      // Unlike `start`, this does not wait for the stream to become ready; a later failure arrives
      // through `on_state`.
      if (auto tapped = self->open_tap(input, info->monitor_source_name); !tapped) {
        log::warn(kLog, "Process-loopback could not record a new playback stream: {}",
                  tapped.error());
        // `open_tap` may have stored the tap before it failed. Marking it lets the next `take`
        // close and remove it.
        if (auto t = self->taps_.find(input); t != self->taps_.end()) t->second->ended = true;
      }
    }
  }

  std::unique_ptr<PulseConnection> conn_;
  PlaybackFilter keep_;
  std::map<std::uint32_t, std::unique_ptr<Tap>> taps_;
  std::map<std::uint32_t, std::uint32_t> waiting_;  // new playback stream → its output
  bool closing_ = false;
};

// Serves two requests in a row: the first fills `index`, which the second then uses as its filter.
// A record stream names its source by index, while the server info gives the default source by
// name.
struct OutputQuery {
  PulseConnection* conn;
  std::uint32_t index = PA_INVALID_INDEX;
  std::vector<RecordStreamInfo> rows;
};

void collect_source_index(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* q = static_cast<OutputQuery*>(data);
  if (eol == 0 && info != nullptr) q->index = info->index;
  q->conn->signal();
}

void collect_source_output(pa_context*, const pa_source_output_info* info, int eol, void* data) {
  auto* q = static_cast<OutputQuery*>(data);
  if (eol == 0 && info != nullptr && info->source == q->index) {
    // A corked stream is a paused one; it is reported with that flag and not left out.
    q->rows.push_back({process_id(info->proplist), info->corked != 0});
  }
  q->conn->signal();
}

}  // namespace

// An empty optional means that the server answered but has no default output, or none with a
// monitor. An error means that the server could not be asked.
std::expected<std::optional<OutputMonitor>, std::string> default_output_monitor() {
  auto conn = PulseConnection::open();
  if (!conn) return std::unexpected(conn.error());
  // Declared after `conn`, so it is released before the connection is destroyed. The other
  // functions that open a connection and lock it keep the same order.
  PulseConnection::Lock lock(**conn);
  auto names = server_names(**conn);
  if (!names) return std::unexpected(names.error());
  if (!names->default_sink) return std::optional<OutputMonitor>{};
  auto sinks = all_sinks(**conn);
  if (!sinks) return std::unexpected(sinks.error());
  for (const auto& sink : *sinks) {
    if (sink.name == *names->default_sink && !sink.monitor.empty()) {
      return std::optional<OutputMonitor>(OutputMonitor{{sink.monitor, sink.monitor}, sink.format});
    }
  }
  return std::optional<OutputMonitor>{};
}

std::expected<std::unique_ptr<PlaybackCapture>, std::string> open_playback_capture(
    PlaybackFilter keep) {
  auto conn = PulseConnection::open();
  if (!conn) return std::unexpected(fmt::format("connect to the sound server: {}", conn.error()));
  auto capture = std::make_unique<PulsePlaybackCapture>(std::move(*conn), std::move(keep));
  // On a failed start the unique_ptr destroys the capture, which closes the taps opened so far.
  if (auto started = capture->start(); !started) return std::unexpected(started.error());
  return std::unique_ptr<PlaybackCapture>(std::move(capture));
}

std::expected<std::vector<RecordStreamInfo>, std::string> default_source_record_streams() {
  auto conn = PulseConnection::open();
  if (!conn) return std::unexpected(fmt::format("connect to the sound server: {}", conn.error()));
  PulseConnection::Lock lock(**conn);
  auto names = server_names(**conn);
  if (!names) return std::unexpected(fmt::format("get_server_info: {}", names.error()));
  if (!names->default_source) {
    return std::unexpected(std::string("default source: the server has no default capture device"));
  }
  // The index starts as invalid so that a request that completes without a matching source can be
  // told from one that found it.
  OutputQuery q{conn->get(), PA_INVALID_INDEX, {}};
  if (!(*conn)->wait(pa_context_get_source_info_by_name(
          (*conn)->context(), names->default_source->c_str(), collect_source_index, &q)) ||
      q.index == PA_INVALID_INDEX) {
    return std::unexpected(fmt::format("default source: {}", (*conn)->error_text()));
  }
  if (!(*conn)->wait(
          pa_context_get_source_output_info_list((*conn)->context(), collect_source_output, &q))) {
    return std::unexpected(fmt::format("get_source_output_info_list: {}", (*conn)->error_text()));
  }
  return std::move(q.rows);
}

}  // namespace tess::platform::pulse
