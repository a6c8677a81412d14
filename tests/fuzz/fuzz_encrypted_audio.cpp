// The encrypted recording reader: a damaged or forged file is refused whole; nothing of a file
// that does not authenticate is handed on.
#include "fuzz_support.hpp"
#include "recording/recording.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tess::AudioKey kKey = [] {
    tess::AudioKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return key;
  }();
  tess::fuzz::MemoryFile file(tess::fuzz::bytes(data, size));
  if (!file.ok()) return 0;
  if (!tess::is_encrypted_audio_file(file.path())) return 0;
  auto plain = tess::decrypt_audio_to_temp(file.path(), kKey);
  (void)plain;
  return 0;
}
