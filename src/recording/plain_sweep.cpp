// The start-up pass that finishes what a stop could not: recordings left plain because the key
// or the encryption failed are encrypted before anything reads them.
#include "db/db.hpp"
#include "lib/log.hpp"
#include "recording/recording.hpp"
#include "recording/session_recording.hpp"

namespace tess {
namespace {

std::expected<std::vector<std::string>, std::string> stored_audio_paths(AppDb& db) {
  static constexpr std::string_view kSql = R"sql(
SELECT audio_path FROM sessions WHERE audio_path IS NOT NULL AND status <> 'recording';)sql";
  return db.with([&](SqlConnection& c) {
    return c.query_map(kSql, [](const SqlStatement& s) { return s.get<std::string>(0); });
  });
}

// Only files inside the recordings folder are touched, whatever a row says.
std::optional<std::filesystem::path> inside_recordings(const std::filesystem::path& app_data,
                                                       std::string_view stored) {
  const auto folder = recordings_folder(app_data).lexically_normal();
  const auto path = (app_data / std::filesystem::path(stored)).lexically_normal();
  if (path.parent_path() != folder) return std::nullopt;
  return path;
}

}  // namespace

std::expected<std::size_t, std::string> encrypt_plain_recordings(
    AppDb& db, const std::filesystem::path& app_data) {
  auto paths = stored_audio_paths(db);
  if (!paths) return std::unexpected(std::move(paths.error()));
  std::optional<std::expected<AudioKey, std::string>> key;
  std::size_t encrypted = 0;
  for (const auto& stored : *paths) {
    auto path = inside_recordings(app_data, stored);
    std::error_code ec;
    if (!path || !std::filesystem::is_regular_file(*path, ec) || is_encrypted_audio_file(*path)) {
      continue;
    }
    if (!key) key = load_encryption_key(app_data);
    if (!*key)
      return std::unexpected(
          fmt::format("Could not read encryption key for audio: {}", key->error()));
    if (auto sealed = encrypt_audio_file(*path, **key); !sealed) {
      log::error(kRecordingLog, "Failed to encrypt audio file: {}", sealed.error());
      continue;
    }
    ++encrypted;
  }
  return encrypted;
}

}  // namespace tess
