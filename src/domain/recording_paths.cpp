/*
 * Matches the two paths component by component, not as strings, so `/data/app2/x.wav` is not taken
 * to lie inside `/data/app`.
 */
#include "domain/recording_paths.hpp"

namespace tess {

std::optional<std::string> relative_audio_path(const std::filesystem::path& audio,
                                               const std::filesystem::path& app_data) {
  // Textual only, without disk access; it makes `/app/../x.wav` fail as outside `/app`.
  auto a = audio.lexically_normal();
  auto base = app_data.lexically_normal();
  auto ai = a.begin();
  for (auto bi = base.begin(); bi != base.end(); ++bi) {
    if (bi->empty()) continue;  // a trailing separator: no component of the audio path
    if (ai == a.end() || *ai != *bi) return std::nullopt;
    ++ai;
  }
  std::filesystem::path rest;
  for (; ai != a.end(); ++ai) rest /= *ai;
  if (rest.empty()) return std::nullopt;
  return rest.string();
}

}  // namespace tess
