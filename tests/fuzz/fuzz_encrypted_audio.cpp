// The encrypted recording reader: a damaged or forged file opens to its last chunk that
// authenticates or is refused; reading it, from the start or from anywhere in it, hands on
// nothing that did not authenticate and never reads out of bounds.
#include <algorithm>
#include <array>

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
  auto opened = tess::open_encrypted_audio(file.path(), kKey);
  if (!opened || !opened->plain) return 0;
  auto& plain = *opened->plain;
  // Through the whole content in uneven pieces, as the decoder's reads come, then once from
  // the middle, as a seek lands.
  std::array<std::uint8_t, 4099> buffer{};
  const std::uint64_t total = plain.size();
  std::uint64_t offset = 0;
  for (std::size_t step = 1; offset < total; step = step * 3 % buffer.size() + 1) {
    auto got = plain.read_at(offset, std::span(buffer).first(step));
    if (!got || *got == 0) break;
    offset += *got;
  }
  (void)plain.read_at(total / 2, buffer);
  (void)plain.read_at(total, buffer);
  return 0;
}
