#pragma once

// Our own query language over an index's schema, since the engine's parser can neither run
// our analyzer per field nor refuse a field the schema does not have:
//   words            foo bar          joined by the default operator (OR)
//   phrases          "foo bar"        the tokens in order, next to each other
//   required         +foo             the document must match
//   excluded         -foo             the document must not match
//   operators        a AND b, a OR b, a NOT b   (upper case only; lower case are words)
//   groups           (a OR b) AND c
//   fields           title:foo, session_id:"abc 1"   names of the schema only
// Juxtaposed items bind tighter than AND, AND tighter than OR; NOT binds like AND (a NOT b
// is a AND NOT b). A word that the analyzer cuts into several tokens becomes the phrase of
// its tokens (analyzer.hpp); a word that yields none (punctuation) is dropped. A raw (exact)
// field takes its value whole, case kept. A query of excluded items alone matches nothing;
// joined by AND or OR to others, excluded items only exclude (a AND -b and a OR -b are a NOT b).
//
// Code and paths are searched as typed, so syntax counts only where it can be placed, and
// everything else is literal text of a word:
// - `name:` is a field prefix only when the schema has that field (`http://x`, `a::b` are words);
// - a parenthesis groups only at a word's edge and with a partner around something
//   (`fetch()`, `f(x)`, `()` are words);
// - AND and OR need an operand on both sides, NOT one after it (`a AND`, `OR b` are words);
// - `+` and `-` are signs only in front of a word of two characters or more, a phrase or a
//   group (`-v`, `--verbose` are words).
// What stays refused: a phrase without its closing quote, and a field that is not indexed.
//
// The parser analyses words itself, so the tree it answers holds final terms, ready for the
// index (store.hpp) to run.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "search/schema.hpp"

namespace quillop::search {

// Every refusal starts with this text.
inline constexpr std::string_view kQueryParseErrorPrefix = "Query parse error: ";
// Groups inside groups beyond this many levels are refused.
inline constexpr std::size_t kMaxGroupDepth = 32;

struct QueryNode {
  enum class Kind {
    nothing,   // matches no document
    term,      // one token (or a raw value) in `field`
    prefix,    // any token in `field` that begins with tokens[0]
    phrase,    // `tokens` in order in `field`
    any_of,    // OR over children
    all_of,    // AND over children
    but_not,   // children[0] AND NOT children[1]
    maybe,     // children[0], ranked higher by children[1] (required items with optional ones)
  };
  Kind kind = Kind::nothing;
  // For term and phrase: the schema's field number and the weight multiplier of the field
  // (the default fields' boosts; 1 for a named field).
  std::size_t field = 0;
  double boost = 1.0;
  std::vector<std::string> tokens{};
  std::vector<QueryNode> children{};

  friend bool operator==(QueryNode const&, QueryNode const&) = default;
};

// A field searched by words that name no field, with its boost.
struct DefaultField {
  std::string_view name;
  double boost = 1.0;
};

// Parses `text` against `schema`. Unprefixed words search every default field (any_of of
// each field's term, boosted). Refusals: "Query parse error: " followed by the reason (an
// unknown field, an unterminated phrase, unbalanced parentheses, an operator without its
// operand, groups nested more than `kMaxGroupDepth` deep). A chain of AND and NOT becomes
// one node of each kind, however long. Requires: every default field is a text field of `schema`.
std::expected<QueryNode, std::string> parse_query(std::string_view text, Schema const& schema,
                                                  std::vector<DefaultField> const& default_fields);

// The texts a query asks to find, lower-cased, for snippets and highlights: each word as
// typed, each quoted phrase whole; the syntax around them (signs, field names, parentheses,
// operators) left out, and excluded items and phrases of blanks or nothing too. `syntax` says whether the query had any, so
// that a plain query keeps its own text. A query the parser refuses answers its
// blank-separated pieces.
struct QueryLiterals {
  std::vector<std::string> pieces;
  bool syntax = false;
  // The values the query asks of raw (exact) fields, by field number, as typed
  // (`path:src/main.rs`), excluded ones left out: a document found by one holds no text of it.
  std::vector<std::pair<std::size_t, std::string>> exact_values;
};
QueryLiterals query_literals(std::string_view text, Schema const& schema);

}  // namespace quillop::search
