// The therapist's enrolled voice: the stored embedding, and the recording that makes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app.hpp"
#include "speaker_id/diarize.hpp"

namespace tess {

class AppHandle;
class AppDb;

inline constexpr std::string_view kEnrollmentTempFile = "enrollment_temp.wav";
inline constexpr std::string_view kEnrollmentTooShort =
    "Recording too short — speak for at least 25 seconds";
inline constexpr std::string_view kEnrollmentTimedOut =
    "The enrollment recording ran too long and was stopped; start it again.";
inline constexpr std::string_view kEmbeddingModelMissing =
    "Speaker embedding model not downloaded. Download it in Settings first.";

// ---- The stored voice -------------------------------------------------------------------------

// The one stored voice, or none.
std::expected<std::optional<EnrolledVoice>, std::string> load_enrollment(AppDb& db);
// Replaces the stored voice by `embedding`, labelled "Therapist", in one transaction: a failed
// insert keeps the earlier voice.
std::expected<void, std::string> save_enrollment(AppDb& db, std::span<const float> embedding);
std::expected<void, std::string> clear_enrollment(AppDb& db);

// The embedding's floats as 4 little-endian bytes each, and back (trailing bytes dropped).
std::string encode_embedding(std::span<const float> embedding);
std::vector<float> decode_embedding(std::string_view bytes);

struct EnrollmentStatus {
  bool enrolled = false;
  std::optional<std::string> label;
  std::optional<std::string> created_at;
  bool models_ready = false;
};
Json to_json(const EnrollmentStatus& status);

std::expected<EnrollmentStatus, std::string> get_enrollment_status(AppHandle& app, AppDb& db);

// ---- The recording ----------------------------------------------------------------------------

// One mono sample per frame: the mean of the frame's channels (a shorter last frame is still
// divided by the full channel count).
std::vector<float> mix_to_mono(std::span<const float> interleaved, std::uint32_t channels);

class ActiveEnrollment;

// The application-wide enrollment state: at most one recording at a time.
class EnrollmentRecorder {
 public:
  // A recording nobody stops or cancels ends by itself after `max_duration`.
  explicit EnrollmentRecorder(std::chrono::milliseconds max_duration = std::chrono::minutes(5));
  ~EnrollmentRecorder();
  EnrollmentRecorder(const EnrollmentRecorder&) = delete;
  EnrollmentRecorder& operator=(const EnrollmentRecorder&) = delete;

 private:
  friend std::expected<void, std::string> start_enrollment_recording(AppHandle&,
                                                                     EnrollmentRecorder&);
  friend std::expected<EnrollmentStatus, std::string> finish_enrollment(AppHandle&, AppDb&,
                                                                        EnrollmentRecorder&);
  friend std::expected<void, std::string> cancel_enrollment_recording(EnrollmentRecorder&);
  std::chrono::milliseconds max_duration_;
  std::mutex mutex_;
  std::unique_ptr<ActiveEnrollment> active_;
};

std::expected<void, std::string> start_enrollment_recording(AppHandle& app,
                                                            EnrollmentRecorder& recorder);
std::expected<EnrollmentStatus, std::string> finish_enrollment(AppHandle& app, AppDb& db,
                                                               EnrollmentRecorder& recorder);
std::expected<void, std::string> cancel_enrollment_recording(EnrollmentRecorder& recorder);

}  // namespace tess
