#pragma once

// The analyzer "chinese": the one text analysis of every full-text field, at indexing and at
// query time alike, so a query word meets the index's terms. ICU's word break (with its
// Chinese and Japanese dictionary) cuts the text; segments without a word status (blanks,
// punctuation) are no tokens; tokens of 40 bytes or more are dropped, the rest lower-cased
// (full case mapping). Positions count the kept tokens from 0.
//
// Thread-safety: the functions are safe to call from any thread (each thread has its own
// break iterator).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillop::search::analyzer {

inline constexpr std::string_view kAnalyzerName = "chinese";
// A token of this many bytes or more is dropped.
inline constexpr std::size_t kMaxTokenBytes = 40;

// The tokens of `text`, in order. Invalid UTF-8 is read with replacement characters.
std::vector<std::string> analyze(std::string_view text);

}  // namespace quillop::search::analyzer
