#pragma once

// The analyzer "chinese": the one text analysis of every full-text field, at indexing and at
// query time alike, so a query word meets the index's terms. ICU's word break (with its
// Chinese and Japanese dictionary) cuts the text; segments without a word status (blanks,
// punctuation) are no tokens; tokens of 40 bytes or more are dropped, the rest lower-cased
// (full case mapping).
//
// What the index holds goes beyond those words, so that a text is found by any part a
// reader would search for:
// - A word glued by punctuation (`config.yaml`, `a:b`, `foo_bar`, `Xapian’s`, `8080,8081`) is
//   kept whole and also as its parts, cut at each punctuation character, one position each;
//   the whole shares the first part's position. So `yaml` finds `config.yaml`, `xapian` finds
//   `Xapian’s`, and the phrase "zephyrine lattice" finds `window.zephyrine lattice`.
// - A run of Han characters takes one position per character. Each character but the last
//   gives the bigram it starts; the last gives itself (the run's tail); the run's ICU words
//   stand at the position of their first character. Any stretch of a run is then the phrase
//   of its bigrams, whatever segmentation its neighbours caused.
//
// A query asks for the same positions: a compound by its parts, a Han run by its bigrams
// (and its tail when something follows it in the query). A lone Han character at the end of
// the query text cannot be a phrase slot (the engine takes exact terms only), so it is asked
// for as a prefix of any term, beside the phrase.
//
// Thread-safety: the functions are safe to call from any thread (each thread has its own
// break iterator).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillop::search::analyzer {

inline constexpr std::string_view kAnalyzerName = "chinese";
// A token of this many bytes or more is dropped.
inline constexpr std::size_t kMaxTokenBytes = 40;

// The ICU word tokens of `text`, in order. Invalid UTF-8 is read with replacement characters.
std::vector<std::string> analyze(std::string_view text);

// One term of the index at its position (from 1).
struct Posting {
  std::string term;
  std::uint32_t position = 0;
  friend bool operator==(Posting const&, Posting const&) = default;
};

// The terms the index keeps for `text`, in position order.
std::vector<Posting> index_terms(std::string_view text);

// What a query text asks for: `phrase` at consecutive positions, and, when the text ends in
// a lone Han character after other tokens (or is one), `prefix`: some term beginning with
// it, its position unchecked.
struct QueryTerms {
  std::vector<std::string> phrase;
  std::optional<std::string> prefix;
  friend bool operator==(QueryTerms const&, QueryTerms const&) = default;
};

QueryTerms query_terms(std::string_view text);

// A posting with the byte range [start, end) of `text` it was read from (of its lossy
// decoding when `text` is not valid UTF-8).
struct LocatedPosting {
  Posting posting;
  std::size_t start = 0;
  std::size_t end = 0;
};
std::vector<LocatedPosting> located_index_terms(std::string_view text);

// The byte ranges of `text` where what `phrase` asks for stands, as a phrase query of those
// terms finds it: its terms at consecutive positions (followed by a term that begins with
// its prefix, when there is one there), a final and an inner sigma taken as one letter. In
// order of start; ranges may overlap.
std::vector<std::pair<std::size_t, std::size_t>> phrase_ranges(std::string_view text, QueryTerms const& phrase);

}  // namespace quillop::search::analyzer
