// The enrollment recording: the default microphone into a private temporary WAV file, metered
// to the interface, turned into one embedding when the therapist stops.
#include "speaker_id/enrollment.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "audio_io/audio_io.hpp"
#include "db/db.hpp"
#include "lib/app.hpp"
#include "lib/log.hpp"
#include "platform/audio_backend.hpp"
#include "recording/capture.hpp"
#include "recording/channels.hpp"
#include "speaker_id/internal.hpp"
#include "speaker_id/sherpa_onnx.hpp"
#include "util/fd.hpp"

namespace tess {

using speaker_id::kTarget;

std::vector<float> mix_to_mono(std::span<const float> interleaved, std::uint32_t channels) {
  // Zero channels takes the copy path too, since the loop below would never advance with a step of
  // 0. With two channels, {0.2, 0.4, 0.6} gives 0.6 / 2 = 0.3 for the full frame and again 0.6 / 2
  // = 0.3 for the lone last sample.
  if (channels <= 1) return {interleaved.begin(), interleaved.end()};
  std::vector<float> mono;
  mono.reserve(interleaved.size() / channels + 1);
  for (std::size_t start = 0; start < interleaved.size(); start += channels) {
    float sum = 0.0f;
    for (std::size_t i = start; i < std::min<std::size_t>(start + channels, interleaved.size());
         ++i) {
      sum += interleaved[i];
    }
    mono.push_back(sum / static_cast<float>(channels));
  }
  return mono;
}

namespace {

// The file writer shared by the audio callback, the capture job and finish or cancel. An empty
// `writer` means the recording is over: the callback then drops its buffers.
struct SharedWav {
  std::mutex mutex;
  std::optional<WavWriter> writer;
};

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// The file exists with mode 0600 before the writer opens it: it holds the therapist's voice.
std::expected<void, std::string> create_private_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(std::string(std::strerror(errno)));
  // The mode given to open() counts only when the file is new, so a leftover file gets its mode
  // set here.
  if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

}  // namespace

// One recording, from a successful start until finish or cancel takes it out of the recorder. The
// job holds its own copies of what it uses and never touches this object.
class ActiveEnrollment {
 public:
  SignalSender stop;
  std::filesystem::path temp_path;
  std::shared_ptr<SharedWav> wav;
  std::mutex done_mutex;
  SignalReceiver done;
  std::shared_ptr<std::atomic<bool>> timed_out = std::make_shared<std::atomic<bool>>(false);
  Job capture;

  // The stop goes first, or the join would last until the time limit or the quit. Whoever drops
  // the object waits here for the job to end, even when the wait in finish_enrollment ran out.
  ~ActiveEnrollment() {
    stop.send();
    capture.join();
  }
};

EnrollmentRecorder::EnrollmentRecorder(std::chrono::milliseconds max_duration)
    : max_duration_(max_duration) {}
// Defined here because the header only declares ActiveEnrollment, and unique_ptr needs the
// complete type to delete it.
EnrollmentRecorder::~EnrollmentRecorder() = default;

std::expected<void, std::string> start_enrollment_recording(AppHandle& app,
                                                            EnrollmentRecorder& recorder) {
  // Held to the end, so two starts at once cannot both find the recorder free and write the same
  // file.
  std::lock_guard lock(recorder.mutex_);
  // A recording that ran into its time limit still counts as active until finish or cancel
  // collects it.
  if (recorder.active_)
    return std::unexpected(std::string("Enrollment recording already in progress"));
  auto* audio = app.state().get<platform::AudioBackendState>();
  if (audio == nullptr || !audio->backend)
    return std::unexpected(std::string("No microphone found"));
  auto& backend = *audio->backend;
  auto device = backend.default_input_device();
  if (!device || !*device) return std::unexpected(std::string("No microphone found"));
  auto format = backend.default_input_config(**device);
  if (!format) return std::unexpected(fmt::format("Cannot access microphone: {}", format.error()));

  auto app_data = app.app_data_dir();
  if (!app_data) return std::unexpected(std::move(app_data.error()));
  const auto temp_path = *app_data / kEnrollmentTempFile;
  if (auto created = create_private_file(temp_path); !created)
    return std::unexpected(created.error());
  // One channel at the device's own rate: the callback mixes each buffer down before it writes.
  auto writer = WavWriter::create(temp_path, format->sample_rate, 1);
  if (!writer) {
    remove_quietly(temp_path);
    return std::unexpected(std::move(writer.error()));
  }
  auto wav = std::make_shared<SharedWav>();
  wav->writer.emplace(std::move(*writer));

  const std::uint32_t channels = format->channels;
  platform::CaptureCallbacks callbacks;
  // It holds `wav` by shared pointer, so the mutex outlives this function, but `app` by reference,
  // so the application must outlive the stream. The lock ends before the event is sent, so finish
  // and cancel never wait for the emit.
  callbacks.on_data = [&app, wav, channels](std::span<const float> buffer) {
    {
      std::lock_guard writer_lock(wav->mutex);
      if (wav->writer) (void)wav->writer->write(mix_to_mono(buffer, channels));
    }
    // A level that moves with speech: the root mean square on the meter's scale.
    (void)app.emit("enrollment-level", Json(display_level(buffer)));
  };
  callbacks.on_error = [](const std::string& error) {
    log::error(kTarget, "Enrollment audio error: {}", error);
  };
  auto stream = backend.open_input(**device, *format, std::move(callbacks));
  if (!stream) {
    remove_quietly(temp_path);
    return std::unexpected(fmt::format("Failed to open microphone: {}", stream.error()));
  }
  if (auto started = (*stream)->start(); !started) {
    stream->reset();
    remove_quietly(temp_path);
    return std::unexpected(std::move(started.error()));
  }

  auto active = std::make_unique<ActiveEnrollment>();
  auto [stop_sender, stop_receiver] = make_signal();
  auto [done_sender, done_receiver] = make_signal();
  active->stop = std::move(stop_sender);
  active->done = std::move(done_receiver);
  active->temp_path = temp_path;
  active->wav = wav;
  auto capture = app.jobs().start(
      "enrollment",
      [stream = std::move(*stream), stop = std::move(stop_receiver), done = std::move(done_sender),
       wav, temp_path, timed_out = active->timed_out,
       limit = recorder.max_duration_](std::stop_token quit) mutable {
        // The wait is cut in short steps so the application's quit ends it too.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        bool expired = false;
        while (!quit.stop_requested()) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
              deadline - std::chrono::steady_clock::now());
          if (left.count() <= 0) {
            expired = true;
            break;
          }
          // With 250 ms left the waits are 100, 100 and about 50 ms. Any answer but TimedOut ends
          // the loop with `expired` false, so the file is left for finish or cancel to deal with.
          if (stop.wait_for(std::min(left, std::chrono::milliseconds(100))) !=
              SignalWait::TimedOut) {
            break;
          }
        }
        stream.reset();
        if (expired) {
          // Nobody came back for it: the voice recorded so far is not kept.
          timed_out->store(true);
          {
            std::lock_guard writer_lock(wav->mutex);
            wav->writer.reset();
          }
          remove_quietly(temp_path);
          log::warn(kTarget, "Enrollment recording timed out after {} s",
                    std::chrono::duration_cast<std::chrono::seconds>(limit).count());
        }
        // Sent last: finish_enrollment reads `timed_out` right after this signal, and by then the
        // stream is closed and an expired file has been removed.
        done.send();
      });
  if (!capture) {
    remove_quietly(temp_path);
    return std::unexpected(capture.error());
  }
  active->capture = std::move(*capture);
  recorder.active_ = std::move(active);
  return {};
}

std::expected<EnrollmentStatus, std::string> finish_enrollment(AppHandle& app, AppDb& db,
                                                               EnrollmentRecorder& recorder) {
  std::unique_ptr<ActiveEnrollment> active;
  {
    std::lock_guard lock(recorder.mutex_);
    // Moving it out under the lock makes this call the sole owner: a second finish or a cancel
    // finds nothing.
    active = std::move(recorder.active_);
  }
  if (!active) return std::unexpected(std::string("No enrollment recording in progress"));
  const auto temp_path = active->temp_path;
  active->stop.send();
  {
    std::lock_guard done_lock(active->done_mutex);
    (void)active->done.wait_for(std::chrono::seconds(3));
  }
  // This return comes before the remover because the job does the deleting when the time limit
  // ends a recording.
  if (active->timed_out->load()) return std::unexpected(std::string(kEnrollmentTimedOut));

  // Every way out of here leaves no copy of the voice on disk.
  struct TempRemover {
    std::filesystem::path path;
    ~TempRemover() { remove_quietly(path); }
  } remover{temp_path};

  std::optional<WavWriter> writer;
  {
    std::lock_guard writer_lock(active->wav->mutex);
    writer = std::move(active->wav->writer);
    // A moved-from optional still counts as holding a value; the reset makes a late callback see
    // no writer.
    active->wav->writer.reset();
  }
  if (writer) {
    if (auto finalized = writer->finalize(); !finalized) return std::unexpected(finalized.error());
  }

  auto app_data = app.app_data_dir();
  if (!app_data) return std::unexpected(std::move(app_data.error()));
  const auto model = speaker_models_dir(*app_data) / kEmbeddingModelFile;
  std::error_code ec;
  if (!std::filesystem::exists(model, ec))
    return std::unexpected(std::string(kEmbeddingModelMissing));

  auto audio = read_wav_file(temp_path);
  if (!audio) return std::unexpected(fmt::format("Cannot read enrollment WAV: {}", audio.error()));
  // Deleted as soon as the samples are in memory, before the model is loaded; the remover's later
  // attempt on the missing file does nothing.
  remove_quietly(temp_path);
  // The file is mono, so its sample count measures time directly: at 48000 Hz, 25 seconds are
  // 1200000 samples. The 64-bit cast keeps the product from wrapping.
  const auto needed = static_cast<std::uint64_t>(audio->sample_rate) * 25;
  if (audio->samples.size() < needed) return std::unexpected(std::string(kEnrollmentTooShort));

  auto extractor = speaker_id::EmbeddingExtractor::create(model, kEmbeddingModelSha256, "cpu", 1);
  if (!extractor) {
    return std::unexpected(fmt::format("Failed to load embedding model: {}", extractor.error()));
  }
  auto embedding = extractor->compute(audio->samples, audio->sample_rate);
  if (!embedding) {
    return std::unexpected(fmt::format("Failed to extract voice embedding: {}", embedding.error()));
  }
  if (auto saved = save_enrollment(db, *embedding); !saved) return std::unexpected(saved.error());
  return get_enrollment_status(app, db);
}

std::expected<void, std::string> cancel_enrollment_recording(EnrollmentRecorder& recorder) {
  std::unique_ptr<ActiveEnrollment> active;
  {
    std::lock_guard lock(recorder.mutex_);
    active = std::move(recorder.active_);
  }
  if (!active) return {};
  active->stop.send();
  {
    // Emptied before the file is deleted, so a buffer still arriving is not written. The job
    // itself is waited for when `active` goes out of scope.
    std::lock_guard writer_lock(active->wav->mutex);
    active->wav->writer.reset();
  }
  remove_quietly(active->temp_path);
  return {};
}

}  // namespace tess
