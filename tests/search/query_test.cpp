#include "search/query.hpp"

#include "search/session_index.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillop::search {
namespace {

// A compact form of a query tree: field:token^boost, field:"a b", OR(..), AND(..),
// NOT(kept, dropped), MAYBE(required, optional), NONE.
std::string render(QueryNode const& node, Schema const& schema) {
  auto joined = [&](char const* op) {
    std::string out = fmt::format("{}(", op);
    for (std::size_t i = 0; i < node.children.size(); ++i) out += (i ? " " : "") + render(node.children[i], schema);
    return out + ")";
  };
  std::string const boost = node.boost == 1.0 ? "" : fmt::format("^{}", node.boost);
  switch (node.kind) {
    case QueryNode::Kind::nothing: return "NONE";
    case QueryNode::Kind::term: return fmt::format("{}:{}{}", schema.field(node.field).name, node.tokens.at(0), boost);
    case QueryNode::Kind::phrase:
      return fmt::format("{}:\"{}\"{}", schema.field(node.field).name, fmt::join(node.tokens, " "), boost);
    case QueryNode::Kind::any_of: return joined("OR");
    case QueryNode::Kind::all_of: return joined("AND");
    case QueryNode::Kind::but_not: return joined("NOT");
    case QueryNode::Kind::maybe: return joined("MAYBE");
  }
  return "?";
}

std::vector<DefaultField> const kDefaults{{"title", 3.0}, {"content", 1.0}};

std::string word(std::string const& token) { return fmt::format("OR(title:{0}^3 content:{0})", token); }

TEST(ParseQuery, Trees) {
  struct Case {
    char const* query;
    std::string tree;
  };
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
      {"数据库索引", "OR(title:\"数据 库 索引\"^3 content:\"数据 库 索引\")"},
      {"12:30", "OR(title:\"12 30\"^3 content:\"12 30\")"},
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
  Case const cases[] = {
      {"nosuch:x", "Field does not exist: 'nosuch'"},
      {"http://example.org", "Field does not exist: 'http'"},
      {"\"abc", "unterminated phrase (missing closing quote)"},
      {"foo \"abc", "unterminated phrase (missing closing quote)"},
      {"(a", "unbalanced parenthesis: '(' without ')'"},
      {"a)", "unbalanced parenthesis: ')' without '('"},
      {"()", "expected a word before ')'"},
      {"a AND", "expected a word at the end of the query"},
      {"AND a", "expected a word before AND"},
      {"a OR OR b", "expected a word before OR"},
      {"message_count:3", "Field is not indexed: 'message_count'"},
  };
  for (auto const& c : cases) {
    auto parsed = parse_query(c.query, session_schema(), kDefaults);
    ASSERT_FALSE(parsed.has_value()) << c.query;
    EXPECT_EQ(parsed.error(), std::string(kQueryParseErrorPrefix) + c.reason) << c.query;
  }
}

}  // namespace
}  // namespace quillop::search
