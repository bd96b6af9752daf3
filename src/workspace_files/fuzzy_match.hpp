#pragma once

// Scores an entry name against what the user typed, for file references in the chat input.
// A name matches when the query's characters occur in it in order; among all the ways to
// place them, the best-scoring one counts:
//
//   query "cmpnt", name "MyComponent.tsx"
//              placed:  ..C.mp.n.t.....   each placed character earns `match` and the bonus
//                                         of its position; a run of skipped characters
//                                         between two placed ones costs `gap_start` plus
//                                         `gap_extension` for each skipped one after the
//                                         first; a placed character right after the
//                                         previous one earns `consecutive` instead.
//
// Position bonuses: `head` at the name's first character, `word_break` after a character that
// is neither letter nor digit ("_", "-", ".", " "), `camel_case` at a lower-to-upper or
// letter-to-digit step; the first placed character's bonus counts `first_char_multiplier`
// times. Skipped characters before the first and after the last placed one cost nothing.
//
// Case is smart: the match ignores case unless the query holds an upper-case letter, and
// then case must match. Ignoring case, a placed character whose case differs from the
// query's costs `case_mismatch`, so "readme" ranks readme.txt above README.md.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillop::workspace_files {

struct FuzzyWeights {
  std::int64_t match = 16;
  std::int64_t gap_start = -3;
  std::int64_t gap_extension = -1;
  std::int64_t first_char_multiplier = 2;
  std::int64_t head = 8;
  std::int64_t word_break = 7;
  std::int64_t camel_case = 6;
  std::int64_t consecutive = 4;
  std::int64_t case_mismatch = -2;
};

// One matcher per query. Not thread-safe (it keeps scratch rows between calls); each search
// makes its own.
class FuzzyMatcher {
 public:
  // `query` is used as given: blanks in it must be matched too. Ill-formed UTF-8 in the query
  // or in a name reads as U+FFFD.
  explicit FuzzyMatcher(std::string_view query, FuzzyWeights weights = {});

  // The score of the best placement of the query in `name` (higher is better), or nothing
  // when the query is not a subsequence of the name. An empty query matches every name with
  // score 0.
  std::optional<std::int64_t> score(std::string_view name);

  bool case_sensitive() const { return case_sensitive_; }

 private:
  FuzzyWeights weights_;
  std::u32string query_;
  // The query as compared: lower-cased when case is ignored.
  std::u32string compared_query_;
  bool case_sensitive_ = false;

  // Scratch, reused across names.
  std::u32string name_;
  std::u32string compared_name_;
  std::vector<std::int64_t> bonus_;
  std::vector<std::int64_t> previous_row_;
  std::vector<std::int64_t> current_row_;
};

}  // namespace quillop::workspace_files
