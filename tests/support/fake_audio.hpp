// An in-process sound server for tests: devices with chosen formats, and record streams that the
// test feeds block by block on its own thread (as the server's thread would) or makes fail.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/audio_backend.hpp"

namespace tess::testing {

// Plays the sound server in memory, so code written against platform::AudioBackend runs without
// sound hardware. open_input puts the callbacks in a StreamCore shared by the backend and the
// returned Stream; after start, deliver passes blocks to on_data on the caller's thread until the
// stream is destroyed or its device removed. The backend's mutex guards the lists and preset
// errors, each core's mutex its flags and callbacks, and the backend's is released before a core's
// is taken.
class FakeAudioBackend : public platform::AudioBackend {
 public:
  struct Device {
    platform::AudioSource source;
    std::optional<platform::AudioFormat> format;  // none: the format cannot be read
  };

  // The live side of one stream; shared with the stream object so a block and the stream's end
  // never overlap.
  struct StreamCore {
    std::mutex mutex;
    std::string device_id;
    platform::AudioFormat format;
    platform::CaptureCallbacks callbacks;
    bool started = false;
    // Goes from true to false once, when the stream is destroyed or its device removed, and never
    // back.
    bool alive = true;
  };

  void add_device(std::string id, std::string name, std::uint32_t rate, std::uint16_t channels) {
    std::lock_guard<std::mutex> lock(mutex_);
    devices_.push_back({{std::move(id), std::move(name)}, platform::AudioFormat{rate, channels}});
  }
  // The device is listed and can be opened, but default_input_config fails for it.
  void add_device_without_format(std::string id, std::string name) {
    std::lock_guard<std::mutex> lock(mutex_);
    devices_.push_back({{std::move(id), std::move(name)}, std::nullopt});
  }
  // An id that matches no device counts as no default.
  void set_default(std::optional<std::string> id) {
    std::lock_guard<std::mutex> lock(mutex_);
    default_id_ = std::move(id);
  }
  // The text becomes the error of input_devices until nullopt clears it; default_input_device is
  // not affected.
  void fail_enumeration(std::optional<std::string> text) {
    std::lock_guard<std::mutex> lock(mutex_);
    enumerate_error_ = std::move(text);
  }
  // Affects later open_input calls only; streams already open keep running.
  void fail_open(std::optional<std::string> text) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_error_ = std::move(text);
  }
  // The device goes away: its live streams report the error and deliver nothing more.
  void remove_device(const std::string& id) {
    std::vector<std::shared_ptr<StreamCore>> cores;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::erase_if(devices_, [&](const Device& d) { return d.source.id == id; });
      if (default_id_ == id) default_id_.reset();
      // Copied so that mutex_ is free while on_error runs and the callback can query the backend's
      // devices without deadlock.
      cores = streams_;
    }
    for (auto& core : cores) {
      std::lock_guard<std::mutex> lock(core->mutex);
      if (core->device_id != id || !core->alive) continue;
      core->alive = false;
      if (core->callbacks.on_error) core->callbacks.on_error("Entity killed");
    }
  }

  // Feeds one block to the newest live stream; false when none is running.
  bool deliver(std::span<const float> block) {
    auto core = newest();
    if (!core) return false;
    std::lock_guard<std::mutex> lock(core->mutex);
    if (!core->alive || !core->started) return false;
    // Runs under the core's lock, so on_data must not destroy its own stream or call streaming():
    // the mutex is not recursive.
    core->callbacks.on_data(block);
    return true;
  }
  // Whether a stream is open and started now.
  bool streaming() {
    auto core = newest();
    if (!core) return false;
    std::lock_guard<std::mutex> lock(core->mutex);
    return core->alive && core->started;
  }
  std::optional<platform::AudioFormat> opened_format() {
    auto core = newest();
    if (!core) return std::nullopt;
    // Needs no core lock: the format is set before the core enters streams_ and does not change
    // afterwards.
    return core->format;
  }

  std::expected<std::optional<platform::AudioSource>, std::string> default_input_device() override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& d : devices_) {
      if (default_id_ && d.source.id == *default_id_) return std::optional(d.source);
    }
    // Having no default is a success with an empty value, not an error.
    return std::optional<platform::AudioSource>{};
  }
  std::expected<std::vector<platform::AudioSource>, std::string> input_devices() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (enumerate_error_) return std::unexpected(*enumerate_error_);
    std::vector<platform::AudioSource> out;
    for (const auto& d : devices_) out.push_back(d.source);
    return out;
  }
  std::expected<platform::AudioFormat, std::string> default_input_config(
      const platform::AudioSource& device) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& d : devices_) {
      if (d.source.id == device.id && d.format) return *d.format;
    }
    // An unknown device and one without a format give the same error.
    return std::unexpected(std::string("No such entity"));
  }
  std::expected<std::unique_ptr<platform::CaptureStream>, std::string> open_input(
      const platform::AudioSource& device, platform::AudioFormat format,
      platform::CaptureCallbacks callbacks) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_error_) return std::unexpected(*open_error_);
    auto core = std::make_shared<StreamCore>();
    core->device_id = device.id;
    core->format = format;
    core->callbacks = std::move(callbacks);
    // The core is listed before it is started, so deliver returns false until start() is called.
    streams_.push_back(core);
    return std::unique_ptr<platform::CaptureStream>(new Stream(core));
  }

 private:
  class Stream : public platform::CaptureStream {
   public:
    explicit Stream(std::shared_ptr<StreamCore> core) : core_(std::move(core)) {}
    ~Stream() override {
      // Waits for a block being delivered; once the destructor returns, no callback runs. Clearing
      // the callbacks releases what they captured, although streams_ still holds the core.
      std::lock_guard<std::mutex> lock(core_->mutex);
      core_->alive = false;
      core_->callbacks = {};
    }
    std::expected<void, std::string> start() override {
      std::lock_guard<std::mutex> lock(core_->mutex);
      core_->started = true;
      return {};
    }

   private:
    std::shared_ptr<StreamCore> core_;
  };

  // Gives the last stream opened, even if it has ended, so callers check `alive` themselves.
  std::shared_ptr<StreamCore> newest() {
    std::lock_guard<std::mutex> lock(mutex_);
    return streams_.empty() ? nullptr : streams_.back();
  }

  std::mutex mutex_;
  std::vector<Device> devices_;
  std::optional<std::string> default_id_;
  std::optional<std::string> enumerate_error_;
  std::optional<std::string> open_error_;
  // In opening order; ended streams stay, which keeps opened_format() answering after a stream is
  // gone.
  std::vector<std::shared_ptr<StreamCore>> streams_;
};

}  // namespace tess::testing
