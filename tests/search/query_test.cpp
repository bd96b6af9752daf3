/*
 * Query strings are parsed against the session schema, and each resulting tree is rendered as one
 * line of text that a table can hold. The tables cover operators, the splitting of text into
 * tokens, syntax that is taken literally, and refusals with their exact message. Further tests
 * bound the height of the tree and the nesting of groups, since long pasted text goes through the
 * same parser. The last one checks query_literals, which draws the plain pieces out of a query
 * without building a tree.
 */
#include "search/query.hpp"

#include "search/session_index.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quillop::search {
namespace {

// A compact form of a query tree: field:token^boost, field:"a b", OR(..), AND(..),
// NOT(kept, dropped), MAYBE(required, optional), NONE.
std::string render(QueryNode const& node, Schema const& schema) {
  // Children are written in their stored order, so the expected strings fix that order too. Boosts
  // are written on leaves only, not on groups.
  auto joined = [&](char const* op) {
    std::string out = fmt::format("{}(", op);
    for (std::size_t i = 0; i < node.children.size(); ++i) out += (i ? " " : "") + render(node.children[i], schema);
    return out + ")";
  };
  // A boost of 1 is left out, which is why the content terms appear bare beside title terms marked
  // ^3.
  std::string const boost = node.boost == 1.0 ? "" : fmt::format("^{}", node.boost);
  switch (node.kind) {
    case QueryNode::Kind::nothing: return "NONE";
    // at() throws on a leaf without tokens, so a malformed tree fails the test instead of reading
    // past the end.
    case QueryNode::Kind::term: return fmt::format("{}:{}{}", schema.field(node.field).name, node.tokens.at(0), boost);
    case QueryNode::Kind::prefix: return fmt::format("{}:{}*{}", schema.field(node.field).name, node.tokens.at(0), boost);
    case QueryNode::Kind::phrase:
      return fmt::format("{}:\"{}\"{}", schema.field(node.field).name, fmt::join(node.tokens, " "), boost);
    case QueryNode::Kind::any_of: return joined("OR");
    case QueryNode::Kind::all_of: return joined("AND");
    case QueryNode::Kind::but_not: return joined("NOT");
    case QueryNode::Kind::maybe: return joined("MAYBE");
  }
  return "?";
}

// A word without a field is looked up in both of these, with title weighing three times content. A
// word that names its field, as in title:Foo, gets neither the second field nor the boost.
std::vector<DefaultField> const kDefaults{{"title", 3.0}, {"content", 1.0}};

// word("foo") gives "OR(title:foo^3 content:foo)", the tree of one bare word.
std::string word(std::string const& token) { return fmt::format("OR(title:{0}^3 content:{0})", token); }

// Text that splits into several tokens becomes a phrase: Foo-Bar is "foo bar". A run of Chinese
// characters is cut into overlapping pairs, so 服务器 gives 服务 and 务器. A lone character at the end,
// as in GPU加, becomes a prefix beside the term gpu. A dotted name such as config.yaml is tried
// both as a phrase and as one whole token. session_id and role keep their value in one piece, and
// session_id keeps its capitals as well.
TEST(ParseQuery, Trees) {
  struct Case {
    char const* query;
    std::string tree;
  };
  // A plus makes a word required and leaves plain neighbours optional, hence MAYBE for "+foo bar".
  // Excluded items only take away from kept ones, so a query made of nothing else is NONE. "!!!"
  // holds no token: in a plain list it is dropped and "foo !!!" equals foo, but as an operand of
  // AND it can match nothing and makes the result NONE. Operators count only in capitals; "and or
  // not" is three words.
  Case const cases[] = {
      {"foo", word("foo")},
      {"Foo bar", fmt::format("OR({} {})", word("foo"), word("bar"))},
      {"Foo-Bar", "OR(title:\"foo bar\"^3 content:\"foo bar\")"},
      {"\"hello World\"", "OR(title:\"hello world\"^3 content:\"hello world\")"},
      {"\"one\"", word("one")},
      {"+foo bar", fmt::format("MAYBE({} {})", word("foo"), word("bar"))},
      {"+foo +bar", fmt::format("AND({} {})", word("foo"), word("bar"))},
      {"foo -bar", fmt::format("NOT({} {})", word("foo"), word("bar"))},
      {"-bar", "NONE"},
      {"NOT bar", "NONE"},
      {"a AND b", fmt::format("AND({} {})", word("a"), word("b"))},
      {"a OR b", fmt::format("OR({} {})", word("a"), word("b"))},
      {"a NOT b", fmt::format("NOT({} {})", word("a"), word("b"))},
      {"a AND NOT b", fmt::format("NOT({} {})", word("a"), word("b"))},
      // A chain of AND and NOT is one set of kept items and one of dropped ones.
      {"a AND b AND c", fmt::format("AND({} {} {})", word("a"), word("b"), word("c"))},
      {"a NOT b AND c", fmt::format("NOT(AND({} {}) {})", word("a"), word("c"), word("b"))},
      {"a NOT b NOT c", fmt::format("NOT({} OR({} {}))", word("a"), word("b"), word("c"))},
      // An operand of excluded items only asks that they be absent, like NOT before them.
      {"apple AND -banana", fmt::format("NOT({} {})", word("apple"), word("banana"))},
      {"-banana AND apple", fmt::format("NOT({} {})", word("apple"), word("banana"))},
      {"NOT banana AND apple", fmt::format("NOT({} {})", word("apple"), word("banana"))},
      {"apple AND -banana -cherry", fmt::format("NOT({} OR({} {}))", word("apple"), word("banana"), word("cherry"))},
      {"apple AND -banana AND cherry", fmt::format("NOT(AND({} {}) {})", word("apple"), word("cherry"), word("banana"))},
      {"-banana AND -cherry", "NONE"},
      {"apple AND -banana AND !!!", "NONE"},
      // Words are joined by OR when the query names no operator: naming it changes nothing.
      {"apple OR -banana", fmt::format("NOT({} {})", word("apple"), word("banana"))},
      {"-banana OR apple OR cherry", fmt::format("NOT(OR({} {}) {})", word("apple"), word("cherry"), word("banana"))},
      {"-banana OR -cherry", "NONE"},
      {"a NOT b AND !!!", "NONE"},
      {"!!! NOT a AND b", "NONE"},
      {"a b AND c", fmt::format("AND(OR({} {}) {})", word("a"), word("b"), word("c"))},
      {"(a OR b) AND c", fmt::format("AND(OR({} {}) {})", word("a"), word("b"), word("c"))},
      {"and or not", fmt::format("OR({} {} {})", word("and"), word("or"), word("not"))},
      {"title:Foo", "title:foo"},
      {"content:\"big cat\"", "content:\"big cat\""},
      {"session_id:AbC-1", "session_id:AbC-1"},
      {"role:\"user x\"", "role:user x"},
      {"!!!", "NONE"},
      {"foo !!!", word("foo")},
      {"a AND !!!", "NONE"},
      {"索引", word("索引")},
      {"数据库索引", "OR(title:\"数据 据库 库索 索引\"^3 content:\"数据 据库 库索 索引\")"},
      {"服务器", "OR(title:\"服务 务器\"^3 content:\"服务 务器\")"},
      {"\"用GPU加速\"", "OR(title:\"用 gpu 加速\"^3 content:\"用 gpu 加速\")"},
      {"GPU加", "OR(AND(title:gpu^3 title:加*^3) AND(content:gpu content:加*))"},
      {"config.yaml", "OR(OR(title:\"config yaml\"^3 title:config.yaml^3) OR(content:\"config yaml\" content:config.yaml))"},
      {"12:30", "OR(title:\"12 30\"^3 content:\"12 30\")"},
  };
  for (auto const& c : cases) {
    auto parsed = parse_query(c.query, session_schema(), kDefaults);
    // An ASSERT is needed because the next line dereferences the result. The error is read only
    // when the assertion fails, that is, when there is one.
    ASSERT_TRUE(parsed.has_value()) << c.query << ": " << parsed.error();
    EXPECT_EQ(render(*parsed, session_schema()), c.tree) << c.query;
  }
}

// Code, paths and command lines are searched as the text they are: syntax the parser cannot
// place is a character of its word.
TEST(ParseQuery, UnplaceableSyntaxIsLiteral) {
  struct Case {
    char const* query;
    std::string tree;
  };
  // In "a OR OR b" the first OR is the operator and the second its operand, the word "or"; b then
  // joins that group as a neighbour. Brackets glued to a word do not group, so f(x) is the phrase
  // "f x". An unknown field such as nosuch: is searched as text, and "()" is NONE because no token
  // is left.
  Case const cases[] = {
      {"fetch()", word("fetch")},
      {"f(x)", "OR(title:\"f x\"^3 content:\"f x\")"},
      {"()", "NONE"},
      {"(a", word("a")},
      {"a)", word("a")},
      {"(a OR b) c", fmt::format("OR(OR({} {}) {})", word("a"), word("b"), word("c"))},
      {"foo::bar::baz()", "OR(title:\"foo bar baz\"^3 content:\"foo bar baz\")"},
      {"http://example.org", "OR(title:\"http example org\"^3 content:\"http example org\")"},
      {"nosuch:x", "OR(title:\"nosuch x\"^3 content:\"nosuch x\")"},
      {"-v --verbose flag", fmt::format("OR({} {} {})", word("v"), word("verbose"), word("flag"))},
      {"c++ -x", fmt::format("OR({} {})", word("c"), word("x"))},
      {"a AND", fmt::format("OR({} {})", word("a"), word("and"))},
      {"AND a", fmt::format("OR({} {})", word("and"), word("a"))},
      {"a OR OR b", fmt::format("OR(OR({} {}) {})", word("a"), word("or"), word("b"))},
      {"a NOT", fmt::format("OR({} {})", word("a"), word("not"))},
      {"-NOT a", fmt::format("NOT({} {})", word("a"), word("not"))},
      {"\"(a OR b)\"", "OR(title:\"a or b\"^3 content:\"a or b\")"},
  };
  for (auto const& c : cases) {
    auto parsed = parse_query(c.query, session_schema(), kDefaults);
    ASSERT_TRUE(parsed.has_value()) << c.query << ": " << parsed.error();
    EXPECT_EQ(render(*parsed, session_schema()), c.tree) << c.query;
  }
}

TEST(ParseQuery, RefusalsCarryThePrefix) {
  struct Case {
    char const* query;
    char const* reason;
  };
  // An open quote is refused, unlike an open bracket, which is taken as text. message_count is
  // refused as a field that is not indexed, whereas an unknown name is searched literally.
  Case const cases[] = {
      {"\"abc", "unterminated phrase (missing closing quote)"},
      {"foo \"abc", "unterminated phrase (missing closing quote)"},
      {"message_count:3", "Field is not indexed: 'message_count'"},
  };
  for (auto const& c : cases) {
    auto parsed = parse_query(c.query, session_schema(), kDefaults);
    ASSERT_FALSE(parsed.has_value()) << c.query;
    EXPECT_EQ(parsed.error(), std::string(kQueryParseErrorPrefix) + c.reason) << c.query;
  }
}

// The height of a query tree; a leaf is 1.
std::size_t height(QueryNode const& node) {
  std::size_t below = 0;
  // This helper recurses once per level as well, so its own stack use depends on the trees staying
  // shallow.
  for (auto const& child : node.children) below = std::max(below, height(child));
  return below + 1;
}

// Pasted text can hold operators and brackets by the thousand: the parser neither recurses
// without bound nor builds a tree as deep as the query is long (the engine's query and the
// tree's own destruction recurse over it too).
TEST(ParseQuery, LongOperatorChainsStayShallow) {
  auto repeated = [](std::string_view head, std::string_view step, int times) {
    std::string out(head);
    for (int i = 0; i < times; ++i) out += step;
    return out;
  };
  std::string const chains[] = {
      repeated("a", " AND b", 2000),
      repeated("a", " NOT b", 2000),
      repeated("a", " AND b NOT c", 1000),
      repeated("(a OR b)", " AND (c NOT d)", 1000),
  };
  for (auto const& query : chains) {
    auto parsed = parse_query(query, session_schema(), kDefaults);
    ASSERT_TRUE(parsed.has_value()) << query.substr(0, 40) << ": " << parsed.error();
    // The bound does not grow with the chain. By the shapes in the first table, 2000 ANDs make one
    // AND over the OR of each word over its terms, three levels; 2000 NOTs add one OR around the
    // dropped words, four levels.
    EXPECT_LE(height(*parsed), 6u) << query.substr(0, 40);
  }
}

TEST(ParseQuery, GroupsNestedPastTheBoundAreRefused) {
  // nested(2) gives "((a))".
  auto nested = [](std::size_t levels) { return std::string(levels, '(') + "a" + std::string(levels, ')'); };
  // The bound itself is still allowed. Brackets around a single word leave no node behind, so the
  // tree equals that of the bare word.
  auto within = parse_query(nested(kMaxGroupDepth), session_schema(), kDefaults);
  ASSERT_TRUE(within.has_value()) << within.error();
  EXPECT_EQ(render(*within, session_schema()), word("a"));
  std::string const refusal = fmt::format("{}groups nested too deeply (more than {} levels)", kQueryParseErrorPrefix,
                                          kMaxGroupDepth);
  // One level past the bound checks the edge; 20000 levels check that the refusal comes before
  // deep recursion can use up the stack.
  for (std::size_t levels : {kMaxGroupDepth + 1, std::size_t{20000}}) {
    auto parsed = parse_query(nested(levels), session_schema(), kDefaults);
    ASSERT_FALSE(parsed.has_value()) << levels;
    EXPECT_EQ(parsed.error(), refusal) << levels;
  }
  // Siblings are no nesting.
  std::string siblings;
  // The depth has to fall again when a group closes. If it only rose, these groups, twice as many
  // as the bound, would be refused.
  for (std::size_t i = 0; i < 2 * kMaxGroupDepth; ++i) siblings += "(a OR b) ";
  EXPECT_TRUE(parse_query(siblings, session_schema(), kDefaults).has_value());
}

TEST(QueryLiterals, SyntaxLeftOut) {
  struct Case {
    char const* query;
    std::vector<std::string> pieces;
    bool syntax;
  };
  // Pieces are lower-cased but not split into tokens, so a quoted phrase stays whole with its
  // blanks. Excluded parts are left out, be it -bar or the group after NOT, and so is the field
  // name in title:Foo. The flag tells whether something was read as syntax: it is false for "-v
  // --verbose", whose dashes stay in the pieces. An unclosed quote, which parse_query refuses,
  // comes back here as typed.
  Case const cases[] = {
      {"Foo  bar", {"foo", "bar"}, false},
      {"\"Zephyrine Lattice\"", {"zephyrine lattice"}, true},
      {"\"用GPU加速训练\"", {"用gpu加速训练"}, true},
      {"+foo -bar baz", {"foo", "baz"}, true},
      {"a NOT (b c) d", {"a", "d"}, true},
      {"title:Foo (x OR y)", {"foo", "x", "y"}, true},
      {"-v --verbose", {"-v", "--verbose"}, false},
      {"fetch()", {"fetch()"}, false},
      {"\"abc", {"\"abc"}, false},
  };
  for (auto const& c : cases) {
    auto const literals = query_literals(c.query, session_schema());
    EXPECT_EQ(literals.pieces, c.pieces) << c.query;
    EXPECT_EQ(literals.syntax, c.syntax) << c.query;
  }
}

}  // namespace
}  // namespace quillop::search
