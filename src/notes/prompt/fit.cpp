#include "notes/prompt/fit.hpp"

#include <algorithm>
#include <cmath>

#include "util/utf8.hpp"

namespace tess {
namespace {

// Counts and cuts before the fit gives up; each round cuts at the bytes per token just measured,
// so two or three are the rule.
constexpr int kFitRounds = 8;

// The bytes of `text` from its front up to the first word that begins at or after `bytes`: a
// cut there keeps whole words and whole characters.
std::size_t cut_point(std::string_view text, std::size_t bytes) {
  if (bytes >= text.size()) return text.size();
  const std::size_t space = text.find_first_of(" \n\t", bytes);
  if (space != std::string_view::npos) return space + 1;
  return utf8_boundary_at_or_after(text, bytes);
}

}  // namespace

std::uint64_t prompt_room(NotesModel tier, std::optional<std::uint64_t> context,
                          std::uint32_t answer_tokens) {
  const std::uint64_t served =
      std::min<std::uint64_t>(context.value_or(tier_context_size(tier)), tier_context_size(tier));
  const std::uint64_t reserved = std::uint64_t{answer_tokens} + kContextMargin;
  return served > reserved ? served - reserved : 1;
}

std::uint64_t count_prompt_tokens(const LlmCallConfig& config, std::string_view text) {
  if (auto counted = tokenize(config, text)) return *counted;
  return words(text) * kTokensPerWordEstimate;
}

std::vector<std::string> fit_pieces_to_room(const LlmCallConfig& config, std::uint64_t room,
                                            std::vector<std::string> pieces,
                                            const PromptComposer& compose) {
  std::size_t first = 0;
  for (int round = 0; round < kFitRounds && first < pieces.size(); ++round) {
    if (config.stop.stop_requested()) break;
    const std::string text = compose(std::span(pieces).subspan(first));
    const std::uint64_t tokens = count_prompt_tokens(config, text);
    if (tokens <= room) break;
    // The excess in bytes at this text's own bytes per token; a count still outside the room
    // takes another round.
    const double bytes_per_token = static_cast<double>(text.size()) / static_cast<double>(tokens);
    auto excess = static_cast<std::size_t>(
        std::ceil(static_cast<double>(tokens - room) * bytes_per_token));
    while (excess > 0 && pieces.size() - first > 1) {
      excess -= std::min(excess, pieces[first].size());
      ++first;
    }
    if (excess > 0) {
      std::string& last = pieces.back();
      if (last.empty()) break;  // nothing is left to cut
      last.erase(0, cut_point(last, excess));
    }
  }
  return {std::make_move_iterator(pieces.begin() + static_cast<std::ptrdiff_t>(first)),
          std::make_move_iterator(pieces.end())};
}

}  // namespace tess
