#include "workspace_files/fuzzy_match.hpp"

#include "text/case_mapping.hpp"
#include "text/utf8.hpp"

#include <algorithm>
#include <limits>

namespace quillop::workspace_files {

namespace {

// Far below any reachable score, with room to add to it without overflow.
constexpr std::int64_t kUnreachable = std::numeric_limits<std::int64_t>::min() / 4;

enum class CharClass { separator, lower, upper, digit };

CharClass class_of(char32_t c) {
  if (c < 0x80) {
    if (c >= U'a' && c <= U'z') return CharClass::lower;
    if (c >= U'A' && c <= U'Z') return CharClass::upper;
    if (c >= U'0' && c <= U'9') return CharClass::digit;
    return CharClass::separator;
  }
  // Beyond ASCII every character counts as a letter; only its case tells humps apart.
  return text::is_uppercase(c) ? CharClass::upper : CharClass::lower;
}

void decode_into(std::string_view bytes, std::u32string& out) {
  out.clear();
  while (!bytes.empty()) {
    auto const c = static_cast<unsigned char>(bytes.front());
    if (c < 0x80) {
      out.push_back(c);
      bytes.remove_prefix(1);
      continue;
    }
    auto const decoded = text::decode_first_char(bytes);
    out.push_back(decoded.code_point);
    bytes.remove_prefix(decoded.length);
  }
}

}  // namespace

FuzzyMatcher::FuzzyMatcher(std::string_view query, FuzzyWeights weights) : weights_(weights) {
  decode_into(query, query_);
  case_sensitive_ = std::any_of(query_.begin(), query_.end(), text::is_uppercase);
  compared_query_ = query_;
  if (!case_sensitive_)
    for (char32_t& c : compared_query_) c = text::to_lower_simple(c);
}

std::optional<std::int64_t> FuzzyMatcher::score(std::string_view name) {
  if (query_.empty()) return 0;
  decode_into(name, name_);
  std::size_t const n = name_.size();
  std::size_t const m = query_.size();
  if (m > n) return std::nullopt;

  compared_name_ = name_;
  if (!case_sensitive_)
    for (char32_t& c : compared_name_) c = text::to_lower_simple(c);

  // Most names do not hold the query at all; one pass says so before any scoring.
  {
    std::size_t next = 0;
    for (std::size_t j = 0; j < n && next < m; ++j)
      if (compared_name_[j] == compared_query_[next]) ++next;
    if (next < m) return std::nullopt;
  }

  bonus_.assign(n, 0);
  for (std::size_t j = 0; j < n; ++j) {
    if (j == 0) {
      bonus_[j] = weights_.head;
      continue;
    }
    CharClass const before = class_of(name_[j - 1]);
    CharClass const here = class_of(name_[j]);
    if (before == CharClass::separator && here != CharClass::separator)
      bonus_[j] = weights_.word_break;
    else if (before == CharClass::lower && here == CharClass::upper)
      bonus_[j] = weights_.camel_case;
    else if ((before == CharClass::lower || before == CharClass::upper) && here == CharClass::digit)
      bonus_[j] = weights_.camel_case;
  }

  auto placed = [&](std::size_t i, std::size_t j) {
    std::int64_t value = weights_.match + bonus_[j] * (i == 0 ? weights_.first_char_multiplier : 1);
    if (name_[j] != query_[i]) value += weights_.case_mismatch;
    return value;
  };

  // row[j]: the best score of the first i + 1 query characters with the last placed at j.
  previous_row_.assign(n, kUnreachable);
  current_row_.assign(n, kUnreachable);
  for (std::size_t j = 0; j < n; ++j)
    if (compared_name_[j] == compared_query_[0]) current_row_[j] = placed(0, j);

  for (std::size_t i = 1; i < m; ++i) {
    std::swap(previous_row_, current_row_);
    // The best predecessor at least two places back, with the gap's length-dependent part
    // folded in: previous[k] - k * gap_extension, so that the cost for a gap ending before j
    // is added once the position is known.
    std::int64_t best_behind = kUnreachable;
    for (std::size_t j = 0; j < n; ++j) {
      std::int64_t value = kUnreachable;
      if (j >= i && compared_name_[j] == compared_query_[i]) {
        std::int64_t const adjacent = previous_row_[j - 1];
        std::int64_t best = kUnreachable;
        if (adjacent > kUnreachable) best = adjacent + weights_.consecutive;
        if (best_behind > kUnreachable) {
          auto const skipped_extra = static_cast<std::int64_t>(j) - 2;
          best = std::max(best, best_behind + weights_.gap_start + skipped_extra * weights_.gap_extension);
        }
        if (best > kUnreachable) value = best + placed(i, j);
      }
      current_row_[j] = value;
      if (j >= 1 && previous_row_[j - 1] > kUnreachable)
        best_behind = std::max(best_behind, previous_row_[j - 1] -
                                                static_cast<std::int64_t>(j - 1) * weights_.gap_extension);
    }
  }

  std::int64_t const best = *std::max_element(current_row_.begin(), current_row_.end());
  if (best <= kUnreachable) return std::nullopt;
  return best;
}

}  // namespace quillop::workspace_files
