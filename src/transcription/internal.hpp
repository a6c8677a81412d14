// What the files of the transcription module share and nothing else sees.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "sessions/sessions.hpp"
#include "transcription/transcription.hpp"

namespace tess {

// Speaker labelling, reached through speaker identification's operations. Each failure is a
// text the caller logs before it keeps the plain transcript.
bool speaker_models_present(AppHandle& app);
std::expected<std::vector<TranscriptTurn>, std::string> label_lane_turns(
    AppHandle& app, const std::filesystem::path& recording, std::span<const TimedSegment> mic,
    std::span<const TimedSegment> far, std::span<const std::vector<TimedSegment>> mic_pieces,
    std::span<const std::vector<TimedSegment>> far_pieces, std::string_view session_type);
std::expected<std::vector<TranscriptTurn>, std::string> label_split_recording(
    AppHandle& app, const std::filesystem::path& recording, std::span<const TimedSegment> segments,
    std::optional<std::span<const std::vector<TimedSegment>>> pieces, std::string_view text,
    std::string_view session_type, bool cancel_echo);
std::expected<std::vector<TranscriptTurn>, std::string> label_mixed_recording(
    AppHandle& app, AppDb& db, std::span<const float> samples_16k,
    std::span<const TimedSegment> segments, std::string_view text, std::uint32_t num_speakers,
    std::string_view session_type);

// The data key of an app-data folder, for the recording loaders.
std::expected<std::array<std::uint8_t, 32>, std::string> recording_key(
    const std::filesystem::path& app_data);

// Deletes the recording after a stored transcript when the retention setting says so; whether
// it was deleted.
bool apply_transcription_retention(AppHandle& app, AppDb& db, std::string_view session_id);

// Emits an event with a payload of string fields in the given order; a failure is ignored.
void emit_fields(AppHandle& app, std::string_view event,
                 std::initializer_list<std::pair<std::string_view, Json>> fields);

}  // namespace tess
