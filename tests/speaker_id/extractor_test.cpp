// The extractor's answer when the engine gives no embedding. The real extractor reports itself
// ready for any input and always gives a vector, so a table of entry points plays the three ways
// the engine can fail; each must reach the caller as its own reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "speaker_id/sherpa_onnx.hpp"

namespace tess::speaker_id {
namespace {

// What the played engine does on the next call; one test at a time uses it.
struct PlayedEngine {
  bool stream_made = true;
  bool ready = true;
  bool computed = true;
  int streams_open = 0;
  int embeddings_out = 0;
  int handles_destroyed = 0;
  std::vector<float> vector = {0.25f, -0.5f, 1.0f};
};
PlayedEngine played;

const void* played_create_stream(const void*) {
  if (!played.stream_made) return nullptr;
  played.streams_open++;
  return &played;
}
void played_destroy_stream(const void*) { played.streams_open--; }
void played_accept(const void*, std::int32_t, const float*, std::int32_t) {}
void played_finished(const void*) {}
std::int32_t played_is_ready(const void*, const void*) { return played.ready ? 1 : 0; }
const float* played_compute(const void*, const void*) {
  if (!played.computed) return nullptr;
  played.embeddings_out++;
  return played.vector.data();
}
void played_destroy_embedding(const float*) { played.embeddings_out--; }
void played_destroy_extractor(const void*) { played.handles_destroyed++; }

SherpaApi played_api() {
  SherpaApi api;
  api.destroy_extractor = played_destroy_extractor;
  api.create_stream = played_create_stream;
  api.accept_waveform = played_accept;
  api.input_finished = played_finished;
  api.is_ready = played_is_ready;
  api.compute_embedding = played_compute;
  api.destroy_embedding = played_destroy_embedding;
  api.destroy_stream = played_destroy_stream;
  return api;
}

TEST(ExtractorReasons, EachFailureOfTheEngineIsNamedAndNothingIsLeftOpen) {
  struct Case {
    const char* what;
    bool stream_made, ready, computed;
    const char* reason;  // empty: the embedding comes back
  };
  const Case cases[] = {
      {"the stream is not made", false, true, true, "Failed to create SherpaOnnxOnlineStream"},
      {"the stream is never ready", true, false, true, "Embedding extractor is not ready"},
      {"the embedding is not computed", true, true, false, "Failed to compute speaker embedding"},
      {"all goes well", true, true, true, ""},
  };
  const SherpaApi api = played_api();
  const std::vector<float> samples(16000, 0.1f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    played = PlayedEngine{};
    played.stream_made = c.stream_made;
    played.ready = c.ready;
    played.computed = c.computed;
    {
      const auto extractor = EmbeddingExtractor::over(&api, &played, 3);
      const auto embedding = extractor.compute(samples, 16000);
      if (c.reason[0] == '\0') {
        ASSERT_TRUE(embedding.has_value()) << embedding.error();
        EXPECT_EQ(*embedding, played.vector);
      } else {
        ASSERT_FALSE(embedding.has_value());
        EXPECT_EQ(embedding.error(), c.reason);
      }
      EXPECT_EQ(played.streams_open, 0);
      EXPECT_EQ(played.embeddings_out, 0);
    }
    EXPECT_EQ(played.handles_destroyed, 1);
  }
}

}  // namespace
}  // namespace tess::speaker_id
