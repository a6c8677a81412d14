// Audio devices: the capture devices for the settings' choice, the stored choice, and the device
// a recording starts with. A device is known by the description the sound server gives it
// ("Blue Yeti Analog Stereo"), which is what the user recognises in the list; the same
// description comes back for the same hardware across restarts.
#include "recording/devices.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "db/db.hpp"
#include "lib/log.hpp"

namespace tess {
namespace {

// Lists usable capture devices, stores the user's choice under one configuration key and resolves
// that choice when a recording starts. Only the name is stored, so each start enumerates the
// devices again to find a match, and an unplugged device leads to the default one. An empty stored
// name means the same as none, which lets clearing the choice reuse the ordinary write.
constexpr std::string_view kDeviceKey = "audio_device";

}  // namespace

Json to_json(const AudioDeviceInfo& info) {
  Json j = Json::object();
  j["name"] = info.name;
  j["is_default"] = info.is_default;
  return j;
}

// A format that cannot be read counts as unusable, as does one with a zero rate or no channels.
bool device_has_input_config(platform::AudioBackend& backend, const platform::AudioSource& device) {
  auto format = backend.default_input_config(device);
  return format && format->sample_rate > 0 && format->channels > 0;
}

std::expected<std::vector<AudioDeviceInfo>, std::string> list_audio_devices(
    platform::AudioBackend& backend) {
  std::optional<std::string> default_name;
  // Failing to find the default does not fail the listing; the devices are then returned with none
  // marked as default.
  if (auto def = backend.default_input_device(); def && *def) default_name = (*def)->name;
  auto devices = backend.input_devices();
  if (!devices) {
    return std::unexpected(fmt::format("Cannot enumerate audio devices: {}", devices.error()));
  }
  std::vector<AudioDeviceInfo> out;
  for (const auto& device : *devices) {
    if (!device_has_input_config(backend, device)) continue;
    // Compared by name, so two devices sharing the default's name would both be marked.
    out.push_back({device.name, default_name && *default_name == device.name});
  }
  return out;
}

std::expected<platform::AudioSource, std::string> select_input_device(
    platform::AudioBackend& backend, AppDb& db) {
  auto stored = get_config_value(db, kDeviceKey);
  // A failed read of the setting is treated like no choice, so a configuration error does not
  // prevent recording.
  if (stored && *stored && !(*stored)->empty()) {
    auto devices = backend.input_devices();
    if (!devices) {
      return std::unexpected(fmt::format("Cannot enumerate audio devices: {}", devices.error()));
    }
    for (const auto& device : *devices) {
      // The first device with the stored name and a usable format wins; a match without one is
      // passed over, and the default is tried after the loop.
      if (device.name == **stored && device_has_input_config(backend, device)) return device;
    }
  }
  auto def = backend.default_input_device();
  if (!def || !*def) {
    return std::unexpected(std::string("No microphone found. Connect a microphone and try again."));
  }
  return **def;
}

// Unlike select_input_device, this passes a failed read on to the caller, keeping it distinct from
// no choice.
std::expected<std::optional<std::string>, std::string> get_audio_device(AppDb& db) {
  auto stored = get_config_value(db, kDeviceKey);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored || (*stored)->empty()) return std::optional<std::string>{};
  return *stored;
}

std::expected<void, std::string> set_audio_device(AppDb& db,
                                                  const std::optional<std::string>& name) {
  return set_config_value(db, kDeviceKey, name.value_or(""));
}

std::string_view loopback_status_text(LoopbackStatus status) {
  switch (status) {
    case LoopbackStatus::Active:
      return "active";
    case LoopbackStatus::NotTelehealth:
      return "not-telehealth";
    case LoopbackStatus::SettingOff:
      return "setting-off";
    case LoopbackStatus::VirtualMic:
      return "virtual-mic";
    case LoopbackStatus::PermissionDenied:
      return "permission-denied";
    case LoopbackStatus::StartFailed:
      return "start-failed";
    case LoopbackStatus::SpeakersFallback:
      return "speakers-fallback";
  }
  // Reached only by a value outside the cases above, which is reported as a failed start.
  return "start-failed";
}

}  // namespace tess
