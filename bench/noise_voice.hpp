// What the speaker-embedding benchmarks share: the engines set-up's embedding model, and audio
// that costs the extractor what speech does. Its cost does not depend on what is said, so noise
// with a speech-like envelope (loud and quiet quarter seconds) stands in for a voice.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <random>
#include <vector>

namespace tess::bench {

inline constexpr std::uint32_t kVoiceRate = 16000;

inline const std::filesystem::path& embedding_model() {
  static const std::filesystem::path path =
      std::filesystem::path(TESSARINE_ENGINES_DIR) / "models" / "campplus_cn_en_common.onnx";
  return path;
}

// False, with the reason on standard error, when the set-up has not provided the model.
inline bool embedding_model_present() {
  if (std::filesystem::exists(embedding_model())) return true;
  std::cerr << embedding_model() << " is missing: run scripts/engines.sh\n";
  return false;
}

// 1 for the loud quarter seconds, 0.2 for the quiet ones.
inline float speech_envelope(std::size_t sample) {
  return (sample / (kVoiceRate / 4)) % 2 == 0 ? 1.0f : 0.2f;
}

// `seconds` of white noise (deviation 0.1) under the speech envelope.
inline std::vector<float> noise_voice(double seconds, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> out(static_cast<std::size_t>(seconds * kVoiceRate));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = speech_envelope(i) * noise(rng);
  return out;
}

}  // namespace tess::bench
