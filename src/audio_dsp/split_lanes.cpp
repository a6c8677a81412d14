#include "audio_dsp/split_lanes.hpp"

#include "audio_dsp/channel_align.hpp"
#include "audio_dsp/echo_cancel.hpp"

namespace tess {

void clean_split_lanes(std::vector<float>& mic, std::vector<float>& far, bool cancel_echo,
                       const EchoProgress& progress) {
  constexpr std::uint32_t kRate = 16000;
  // Alignment first: the canceller's filter spans half a second of echo path, and a far-end
  // lane whose clock runs a percent fast slides out of that span within a minute.
  (void)align_loopback_to_mic(mic, far, kRate);
  if (cancel_echo) mic = cancel_echo_offline(mic, far, progress);
}

}  // namespace tess
