#pragma once

// Where one of a query's literal texts (query_literals) stands in a text, for the snippets,
// highlights and matching lines that show a hit: everywhere the lower-cased text holds it, and
// everywhere the analyzer's terms of the text spell its terms in a row, as the index matched
// them. So a phrase shows the text that stands for it however that text is spaced, cased or
// glued by punctuation ("alpha beta" in "Alpha, beta", "alpha\nbeta", "alpha.beta").
//
// A literal of one term written with more than the term (`fetch()` for `fetch`, `-v` for `v`)
// is found by the index wherever the term stands, also where the text does not spell the
// literal ("fetch ()", "fetch(url)"): a text that spells it nowhere shows it where its term
// stands.
//
// A capital sigma lower-cases to a final or an inner one by what follows it, so the same word
// can come out with either; both count as one letter here. Text that is not valid UTF-8 is
// matched by its lower-cased form only.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "search/analyzer.hpp"
#include "text/case_mapping.hpp"

namespace quillop::search {

class LiteralMatch {
 public:
  // `lowered_literal`: the literal text, lower-cased.
  explicit LiteralMatch(std::string_view lowered_literal);

  // The ranges of `lowered.text()` (the lower-cased form of `text`) where the literal stands,
  // left to right, none overlapping the one before. None for an empty literal. A lone term
  // written apart from its term stands where its term does when `text` spells it nowhere,
  // unless `term_if_absent` is false.
  std::vector<std::pair<std::size_t, std::size_t>> ranges(std::string_view text, text::LowerCased const& lowered,
                                                          bool term_if_absent = true) const;
  // Whether the literal stands anywhere in `text`.
  bool occurs_in(std::string_view text, text::LowerCased const& lowered) const;
  // Whether it is also looked for by the analyzer's terms, so that it can stand across blanks
  // and line ends the literal does not hold.
  bool by_terms() const { return by_terms_; }
  // Whether it is one term written with more than the term, so that a text may hold the term
  // where it does not spell the literal.
  bool term_apart() const { return term_apart_; }
  // Whether `lowered` (a lower-cased text) holds the text of every term the literal is looked
  // for by: without it, the terms stand nowhere in the text.
  bool holds_terms(std::string_view lowered) const;

 private:
  std::string folded_;
  // The terms to look for by the analyzer when they are more than the text itself finds.
  analyzer::QueryTerms terms_;
  bool by_terms_ = false;
  bool term_apart_ = false;
  // What the text must hold for the terms to stand in it.
  std::vector<std::string> folded_terms_;
};

// `lowered` with every final sigma taken as the inner one (the same length).
std::string fold_sigma(std::string_view lowered);

}  // namespace quillop::search
