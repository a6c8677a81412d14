// Prompts cut to the context the served model gives a request: how many tokens a prompt may
// take beside its answer, and the prompt that keeps the newest material that fits.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "llama_sidecar/llama_sidecar.hpp"
#include "notes/prompt.hpp"

namespace tess {

// Tokens of a request's context kept free for the chat template's own tokens.
inline constexpr std::uint64_t kContextMargin = 512;
// Tokens a word is taken to cost when the server cannot count them.
inline constexpr std::uint64_t kTokensPerWordEstimate = 2;

// Tokens a prompt may take beside an answer of `answer_tokens` in a context of `context` tokens:
// the tier's context when the served one is unknown or larger. At least one.
std::uint64_t prompt_room(NotesModel tier, std::optional<std::uint64_t> context,
                          std::uint32_t answer_tokens);

// The tokens of a text by the server's count, or estimated from its words when it cannot count.
std::uint64_t count_prompt_tokens(const LlmCallConfig& config, std::string_view text);

// Makes the whole prompt (system and user message) from the pieces of material kept.
using PromptComposer = std::function<std::string(std::span<const std::string>)>;

// The pieces, oldest or least important first, that keep `compose` within `room` tokens: whole
// pieces are dropped from the front, then the front of the last one is cut at a word. All of
// them when they fit; what the last count allowed when the server's counts do not settle.
std::vector<std::string> fit_pieces_to_room(const LlmCallConfig& config, std::uint64_t room,
                                            std::vector<std::string> pieces,
                                            const PromptComposer& compose);

}  // namespace tess
