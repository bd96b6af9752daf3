#include "search/literal_match.hpp"

#include "text/utf8.hpp"

#include <algorithm>

namespace quillop::search {

namespace {
constexpr std::string_view kFinalSigma = "\xCF\x82";  // ς
constexpr char kInnerSigmaLast = '\x83';               // σ is CF 83
}  // namespace

std::string fold_sigma(std::string_view lowered) {
  std::string out(lowered);
  for (auto at = out.find(kFinalSigma); at != std::string::npos; at = out.find(kFinalSigma, at + 2))
    out[at + 1] = kInnerSigmaLast;
  return out;
}

LiteralMatch::LiteralMatch(std::string_view lowered_literal) : folded_(fold_sigma(lowered_literal)) {
  if (folded_.empty()) return;
  terms_ = analyzer::query_terms(lowered_literal);
  // One term, or none, is found by the text itself when it is the literal: the analyzer's
  // terms are lower-cased pieces of the text, equal to the lower-cased text up to the sigma.
  // A term that is less than the literal (its punctuation dropped) is looked for apart.
  auto const count = terms_.phrase.size() + (terms_.prefix ? 1 : 0);
  by_terms_ = count > 1;
  if (count == 1) {
    std::string const& term = terms_.prefix ? *terms_.prefix : terms_.phrase.front();
    term_apart_ = fold_sigma(term) != folded_;
  }
  if (!by_terms_ && !term_apart_) return;
  for (auto const& term : terms_.phrase) folded_terms_.push_back(fold_sigma(term));
  if (terms_.prefix) folded_terms_.push_back(*terms_.prefix);
}

std::vector<std::pair<std::size_t, std::size_t>> LiteralMatch::ranges(std::string_view text,
                                                                      text::LowerCased const& lowered,
                                                                      bool term_if_absent) const {
  std::vector<std::pair<std::size_t, std::size_t>> found;
  if (folded_.empty()) return found;
  std::string folded_text;
  std::string_view haystack = lowered.text();
  if (haystack.find(kFinalSigma) != std::string_view::npos) {
    folded_text = fold_sigma(haystack);
    haystack = folded_text;
  }
  for (auto at = haystack.find(folded_); at != std::string_view::npos; at = haystack.find(folded_, at + folded_.size()))
    found.emplace_back(at, at + folded_.size());
  // Each term is a piece of the lower-cased text: without them all there, no phrase of them.
  // The analyzer reads text that is not UTF-8 through its lossy decoding, whose offsets are
  // not the text's: such text is matched by its lower-cased form alone.
  bool const looked_for = by_terms_ || (term_apart_ && term_if_absent && found.empty());
  bool const all_terms = looked_for && text::is_valid_utf8(text) && std::ranges::all_of(folded_terms_, [&](std::string const& term) {
                           return haystack.find(term) != std::string_view::npos;
                         });
  if (all_terms) {
    for (auto const& [start, end] : analyzer::phrase_ranges(text, terms_)) {
      auto const range = lowered.lowered_range(start, end);
      found.emplace_back(std::min(range.first, haystack.size()), std::min(range.second, haystack.size()));
    }
    std::ranges::sort(found);
    std::vector<std::pair<std::size_t, std::size_t>> kept;
    for (auto const& range : found)
      if (kept.empty() || range.first >= kept.back().second) kept.push_back(range);
    found = std::move(kept);
  }
  return found;
}

bool LiteralMatch::holds_terms(std::string_view lowered) const {
  if (folded_terms_.empty()) return false;
  std::string folded_text;
  if (lowered.find(kFinalSigma) != std::string_view::npos) {
    folded_text = fold_sigma(lowered);
    lowered = folded_text;
  }
  return std::ranges::all_of(folded_terms_,
                             [&](std::string const& term) { return lowered.find(term) != std::string_view::npos; });
}

bool LiteralMatch::occurs_in(std::string_view text, text::LowerCased const& lowered) const {
  return !ranges(text, lowered).empty();
}

}  // namespace quillop::search
