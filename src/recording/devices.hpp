// Capture devices: listing, the stored choice and the device a recording starts with.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "lib/app.hpp"
#include "platform/audio_backend.hpp"
#include "recording/capture.hpp"

namespace tess {

class AppDb;

struct AudioDeviceInfo {
  std::string name;
  bool is_default = false;
};
Json to_json(const AudioDeviceInfo& info);

// True when the device's format can be read and is usable.
bool device_has_input_config(platform::AudioBackend& backend, const platform::AudioSource& device);
std::expected<std::vector<AudioDeviceInfo>, std::string> list_audio_devices(
    platform::AudioBackend& backend);
// The stored device when it is present, else the default one.
std::expected<platform::AudioSource, std::string> select_input_device(
    platform::AudioBackend& backend, AppDb& db);
std::expected<std::optional<std::string>, std::string> get_audio_device(AppDb& db);
// Nothing or an empty name selects the default device.
std::expected<void, std::string> set_audio_device(AppDb& db,
                                                  const std::optional<std::string>& name);

}  // namespace tess
