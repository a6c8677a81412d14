// A typed session for note runs against the model server, shared by the tests and the
// benchmarks.
#pragma once

#include <string>

namespace tess::testing {

// About two minutes of a typed session: ten turns, no time stamps.
inline const std::string kTwoMinuteTranscript =
    "Therapist: Welcome back. How has the week been since we last met?\n"
    "Patient: Honestly it was rough. Work deadlines piled up and I was sleeping maybe five hours "
    "a night, lying awake going over everything I had not finished.\n"
    "Therapist: That sounds exhausting. When you were lying awake, what were the thoughts?\n"
    "Patient: Mostly that I am going to get fired, that everyone can see I am behind. My chest "
    "gets tight and I cannot switch it off.\n"
    "Therapist: Last time we practised noticing those thoughts and checking the evidence. Did "
    "you try the thought record?\n"
    "Patient: Twice. Once it helped, I wrote that my manager actually praised the last report. "
    "The second time I was too tired to bother.\n"
    "Therapist: Doing it twice in a hard week is real progress. Let us look at the sleep too. "
    "What happens in the hour before bed?\n"
    "Patient: I answer emails in bed until midnight, then scroll on my phone.\n"
    "Therapist: For this week, would you be willing to stop email by ten and leave the phone "
    "outside the bedroom, and do one thought record on a hard night?\n"
    "Patient: Yes, I can try that. I want to feel less on edge before the review next month.\n";

}  // namespace tess::testing
