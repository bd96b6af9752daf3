#pragma once

// Where one of a query's literal texts (query_literals) stands in a text, for the snippets,
// highlights and matching lines that show a hit: everywhere the lower-cased text holds it.
//
// A capital sigma lower-cases to a final or an inner one by what follows it, so the same word
// can come out with either; both count as one letter here.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/case_mapping.hpp"

namespace quillop::search {

class LiteralMatch {
 public:
  // `lowered_literal`: the literal text, lower-cased.
  explicit LiteralMatch(std::string_view lowered_literal);

  // The ranges of `lowered.text()` (the lower-cased form of `text`) where the literal stands,
  // left to right, none overlapping the one before. None for an empty literal.
  std::vector<std::pair<std::size_t, std::size_t>> ranges(std::string_view text,
                                                          text::LowerCased const& lowered) const;
  // Whether the literal stands anywhere in `text`.
  bool occurs_in(std::string_view text, text::LowerCased const& lowered) const;

 private:
  std::string folded_;
};

// `lowered` with every final sigma taken as the inner one (the same length).
std::string fold_sigma(std::string_view lowered);

}  // namespace quillop::search
