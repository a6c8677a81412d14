// The two lanes of a finished split recording made ready for whole-recording work: the far-end
// lane put onto the microphone's time line, then its echo removed from the microphone lane.
// Transcription and speaker identification both start from these lanes, so they hear the same
// microphone.
#pragma once

#include <vector>

#include "audio_dsp/echo_cancel.hpp"

namespace tess {

// Both lanes mono at 16000 Hz. The far-end lane is aligned in place (or left as it was when no
// confident estimate exists); with `cancel_echo` the microphone lane is replaced by its
// echo-cancelled copy, as long as the shorter lane, and `progress` hears how far the
// cancelling is.
void clean_split_lanes(std::vector<float>& mic, std::vector<float>& far, bool cancel_echo = true,
                       const EchoProgress& progress = {});

}  // namespace tess
