// CPU or GPU for a speech-model load, and the crash marker that carries a GPU driver fault into
// the next run: armed before GPU work, cleared by every run that completes.
#include <cstdlib>
#include <system_error>

#include "lib/log.hpp"
#include "platform/machine.hpp"
#include "transcription/transcription.hpp"
#include "util/tuning.hpp"

namespace tess {
namespace {

constexpr std::string_view kMarkerName = ".whisper-gpu-crashed";

std::optional<std::pair<int, std::string>> known_device(AppHandle& app) {
  if (auto* devices = app.state().get<WhisperGpuDevices>(); devices && devices->source) {
    return devices->source(app);
  }
  return std::nullopt;
}

void use_cpu(EngineChoice& choice) {
  log::warn(kTranscriptionLog, "Whisper: running on CPU");
  choice.use_gpu = false;
}

void use_gpu(AppHandle& app, EngineChoice& choice, int device) {
  // Written before the model loads: a driver fault that ends the process leaves it behind.
  if (auto marker = gpu_crash_marker_path(app)) {
    (void)write_file_bytes(*marker, "armed");
  }
  choice.use_gpu = true;
  choice.gpu_device = device;
}

}  // namespace

std::optional<std::filesystem::path> gpu_crash_marker_path(AppHandle& app) {
  auto data = app.app_data_dir();
  if (!data) return std::nullopt;
  return *data / kMarkerName;
}

void clear_gpu_crash_marker(AppHandle& app) {
  if (auto marker = gpu_crash_marker_path(app)) {
    std::error_code ec;
    std::filesystem::remove(*marker, ec);
  }
}

void choose_whisper_engine(AppHandle& app, EngineChoice& choice) {
  const std::optional<char> override_value = process_tuning().whisper_gpu;
  const auto device = known_device(app);
  bool marker = false;
  if (auto path = gpu_crash_marker_path(app)) {
    std::error_code ec;
    marker = std::filesystem::exists(*path, ec);
  }
  if (override_value) {
    if (!device || *override_value == '0') return use_cpu(choice);
    if (*override_value == '1') return use_gpu(app, choice, device->first);
  }
  if (!device) return use_cpu(choice);
  if (marker) {
    log::warn(kTranscriptionLog,
              "Whisper: a previous GPU transcription attempt crashed the app (graphics driver "
              "fault) — running on CPU. Update the graphics driver, then delete "
              ".whisper-gpu-crashed in app data or set TESSARINE_WHISPER_GPU=1 to retry the GPU.");
    return use_cpu(choice);
  }
  if (is_integrated_gpu_name(device->second)) {
    log::warn(kTranscriptionLog,
              "Whisper: iGPU-only machine ({}) — CPU engine selected (measured 2.6x faster than "
              "the best stable GPU path on this hardware class, and Vulkan crashes the driver)",
              device->second);
    return use_cpu(choice);
  }
  use_gpu(app, choice, device->first);
}

}  // namespace tess
