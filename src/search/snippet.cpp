#include "search/snippet.hpp"

#include "search/literal_match.hpp"
#include "text/case_mapping.hpp"
#include "text/utf16_offsets.hpp"
#include "text/utf8_prefix.hpp"

namespace quillop::search {

std::string make_snippet(std::string_view text, std::string_view query, std::size_t max) {
  if (query.empty() || text.empty()) return std::string(text::utf8_prefix(text, max));
  text::LowerCased const lower_cased(text);
  // A final and an inner sigma count as one letter (literal_match.hpp).
  auto const at = fold_sigma(lower_cased.text()).find(fold_sigma(query));
  if (at == std::string::npos) return std::string(text::utf8_prefix(text, max));
  // Where lower-casing changed a character's length, the found position is shifted in `text`:
  // the window is placed around where the match came from.
  auto const [found, found_end] = lower_cased.source_range(at, at + query.size());
  std::size_t const half = max / 2;
  std::size_t const a = found < half ? 0 : found - half;
  std::size_t const z = std::min(found_end + half, text.size());
  // Both ends are moved to character boundaries of `text`.
  std::size_t const s = text::floor_char_boundary(text, std::min(a, text.size()));
  std::size_t e = text.size();
  if (z < text.size()) {
    std::size_t const begin = text::floor_char_boundary(text, z);
    e = text::ceil_char_boundary(text, begin + 1);
  }
  std::string snippet;
  if (s > 0) snippet += "\u2026";
  snippet.append(text.substr(s, e - s));
  if (e < text.size()) snippet += "\u2026";
  return snippet;
}

}  // namespace quillop::search
