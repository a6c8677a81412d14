// Reading an encrypted recording back in a test: decrypted in memory and decoded, as the
// loaders do.
#pragma once

#include <expected>
#include <span>
#include <vector>
#include <filesystem>
#include <string>
#include <string_view>

#include "audio_io/audio_io.hpp"
#include "recording/recording.hpp"
#include "support/audio_fixtures.hpp"

namespace tess::testing {

inline constexpr std::string_view kAuthError =
    "Audio decryption failed — file may be corrupt or key mismatch";

// A fixed key made from `seed`, different for every seed.
inline AudioKey key_of(std::uint8_t seed) {
  AudioKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + 7 * i);
  return key;
}

inline std::expected<DecodedAudio, std::string> decode_encrypted(
    const std::filesystem::path& path, AudioKeyView key) {
  auto opened = open_encrypted_audio(path, key);
  if (!opened) return std::unexpected(opened.error());
  const std::string extension = path.extension().string();
  return read_audio_source(*opened->plain, extension.empty() ? "" : extension.substr(1),
                           path.filename().string());
}

// Byte strings whose presence in a file means plain audio lies on the disk: the boxes of an
// MPEG-4 file, the chunks of a WAV file, and a run of the 16-bit samples that were recorded.
inline std::vector<std::string> plain_markers(std::span<const float> recorded) {
  std::vector<std::string> markers = {"ftyp", "moov", "moof", "mdat", "RIFF", "WAVE"};
  std::string pcm;
  for (std::size_t i = 4000; i < 4016 && i < recorded.size(); ++i) {
    const auto v = static_cast<std::uint16_t>(float_to_pcm16(recorded[i]));
    pcm.push_back(static_cast<char>(v & 0xFF));
    pcm.push_back(static_cast<char>(v >> 8));
  }
  markers.push_back(pcm);
  return markers;
}

// Every regular file under the folders that holds one of the markers.
inline std::vector<std::string> files_with_plain_audio(
    const std::vector<std::filesystem::path>& folders, const std::vector<std::string>& markers) {
  std::vector<std::string> found;
  for (const auto& folder : folders) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      const std::string bytes = read_bytes(it->path());
      for (const auto& m : markers) {
        if (bytes.find(m) != std::string::npos) {
          found.push_back(it->path().filename().string() + " holds \"" +
                          (m.size() == 4 ? m : "PCM") + "\"");
        }
      }
    }
  }
  return found;
}

}  // namespace tess::testing
