#include "search/literal_match.hpp"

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

LiteralMatch::LiteralMatch(std::string_view lowered_literal) : folded_(fold_sigma(lowered_literal)) {}

std::vector<std::pair<std::size_t, std::size_t>> LiteralMatch::ranges(std::string_view,
                                                                      text::LowerCased const& lowered) const {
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
  return found;
}

bool LiteralMatch::occurs_in(std::string_view text, text::LowerCased const& lowered) const {
  return !ranges(text, lowered).empty();
}

}  // namespace quillop::search
