/*
 * Checks how a name and a description are taken from the front matter of a text, and how the first
 * heading of its body is found. Three of the tables send each text through both parse_yaml_block,
 * which has a shortcut for simple lines and a bound on nesting, and parse_yaml_block_with_reader;
 * both must give the expected answer. Front matter that cannot be read yields no name and no
 * description instead of an error. The heading search has its own rule for where the body starts,
 * which differs from the YAML rule in one case.
 */
#include "skills/slash.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quillop::skills::slash {
namespace {

using Text = std::optional<std::string>;

// An expected value of nullopt means the key gave no string at all, which is not the same as an
// empty string: `name:` gives nullopt, while `name: ""` gives "".
struct FrontmatterCase {
  char const* label;
  std::string text;
  Text name;
  Text description;
};

TEST(ParseYamlBlock, opens_and_closes_only_on_exact_lines) {
  // White space may stand before the opening hyphens, but a blank after either line of hyphens
  // spoils it; only carriage returns and line feeds may follow. In "closed at once" the second
  // line already closes the block, so the `name: a` below it is body text and is not read.
  FrontmatterCase const cases[] = {
      {"plain", "---\nname: review\ndescription: Check it\n---\nbody", "review", "Check it"},
      {"leading white space", " \n\t---\nname: a\n---\n", "a", std::nullopt},
      {"CRLF lines", "---\r\nname: a\r\ndescription: b\r\n---\r\nbody", "a", "b"},
      {"closing line with extra line ends", "---\nname: a\n---\r\r\n", "a", std::nullopt},
      {"closing line at the end without a line feed", "---\nname: a\n---", "a", std::nullopt},
      {"three hyphens and a blank open nothing", "--- \nname: a\n---\n", std::nullopt, std::nullopt},
      {"four hyphens open nothing", "----\nname: a\n---\n", std::nullopt, std::nullopt},
      {"never closed", "---\nname: a\n", std::nullopt, std::nullopt},
      {"a closing line with a blank does not close", "---\nname: a\n--- \n", std::nullopt, std::nullopt},
      {"closed at once: empty YAML", "---\n---\nname: a\n---\n", std::nullopt, std::nullopt},
      {"no front matter", "# Title\nname: a\n", std::nullopt, std::nullopt},
      {"empty text", "", std::nullopt, std::nullopt},
  };
  for (auto const& c : cases) {
    auto const parsed = parse_yaml_block(c.text);
    EXPECT_EQ(parsed.name, c.name) << c.label;
    EXPECT_EQ(parsed.description, c.description) << c.label;
  }
}

TEST(ParseYamlBlock, takes_only_yaml_strings) {
  struct Case {
    char const* value;
    Text expected;
  };
  // What counts is the type YAML gives the value, not how it looks: plain 123 is a number and
  // gives nothing, while quotes or the !!str tag make the same digits a string. An empty value is
  // null, but a bare !!str turns it into an empty string.
  Case const cases[] = {
      {"review", "review"},
      {"\"123\"", "123"},
      {"'true'", "true"},
      {"!!str 123", "123"},
      {"!!str", ""},
      {"\"\"", ""},
      {"|\n  block text", "block text\n"},
      {"123", std::nullopt},
      {"-12", std::nullopt},
      {"0x1F", std::nullopt},
      {"0o17", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {".5", std::nullopt},
      {"-.inf", std::nullopt},
      {".NaN", std::nullopt},
      {"true", std::nullopt},
      {"False", std::nullopt},
      {"~", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
      {"[a, b]", std::nullopt},
      {"{a: b}", std::nullopt},
      // Words of other schemas stay text in the core schema.
      {"yes", "yes"},
      {"off", "off"},
      {"0b101", "0b101"},
      {"1_000", "1_000"},
      {"12abc", "12abc"},
      {"1.2.3", "1.2.3"},
      {".", "."},
      {"+", "+"},
      // Another tag is looked through to the scalar.
      {"!custom plain", "plain"},
      {"!custom 42", std::nullopt},
  };
  for (auto const& c : cases) {
    // The value is pasted right after "name: ", so the block row becomes `name: |` with an
    // indented line below it. The line feed added here ends that line and is the one kept in
    // "block text\n".
    std::string const text = std::string("---\nname: ") + c.value + "\n---\n";
    EXPECT_EQ(parse_yaml_block(text).name, c.expected) << c.value;
    EXPECT_EQ(parse_yaml_block_with_reader(text).name, c.expected) << c.value;
  }
}

// Front matter of plain "key: value" lines is read without the YAML reader; both readings
// must agree on every such text and on the texts just beyond what the shortcut takes.
TEST(ParseYamlBlock, the_shortcut_for_simple_lines_answers_as_the_reader_does) {
  // A repeated key spoils the whole block, not just that key: name, description, name again gives
  // no description either. `name:a` is one plain scalar rather than a key with a value, so there
  // is no mapping to read from. In `a # note` the blank before the hash starts a comment, and the
  // value is "a".
  FrontmatterCase const cases[] = {
      {"two keys", "---\nname: review\ndescription: Review the change\n---\n", "review", "Review the change"},
      {"comments and blank lines", "---\n# about\n\nname: a\n\ndescription: b\n---\n", "a", "b"},
      {"CRLF", "---\r\nname: a\r\ndescription: b\r\n---\r\n", "a", "b"},
      {"blanks around values", "---\nname:    spaced  out   \n---\n", "spaced  out", std::nullopt},
      {"quotes", "---\nname: \"a b\"\ndescription: 'c d'\n---\n", "a b", "c d"},
      {"text of other scripts", "---\nname: 审查\ndescription: 对代码进行审查, 快速\n---\n", "审查", "对代码进行审查, 快速"},
      {"an apostrophe inside", "---\nname: it's mine\n---\n", "it's mine", std::nullopt},
      {"an empty value", "---\nname:\ndescription: d\n---\n", std::nullopt, "d"},
      {"a repeated key", "---\nname: a\ndescription: b\nname: c\n---\n", std::nullopt, std::nullopt},
      {"other keys", "---\nversion: 2\nname: a\nallowed-tools: Bash\n---\n", "a", std::nullopt},
      {"a colon inside a value", "---\nname: a:b\ndescription: see http://x\n---\n", "a:b", "see http://x"},
      {"a comment after a value", "---\nname: a # note\n---\n", "a", std::nullopt},
      {"an escape in double quotes", "---\nname: \"a\\tb\"\n---\n", "a\tb", std::nullopt},
      {"a doubled single quote", "---\nname: 'it''s'\n---\n", "it's", std::nullopt},
      {"a value on the next line", "---\nname:\n  a\n---\n", "a", std::nullopt},
      {"a list value", "---\nname:\n- a\n---\n", std::nullopt, std::nullopt},
      {"a key without a blank after the colon", "---\nname:a\n---\n", std::nullopt, std::nullopt},
      {"an indented key", "---\n name: a\n---\n", "a", std::nullopt},
      {"a blank before the colon", "---\nname : a\n---\n", "a", std::nullopt},
      {"only comments", "---\n# nothing\n---\n", std::nullopt, std::nullopt},
      // Null keys are one key however they are spelled.
      {"null keys repeated", "---\nname: a\nnull: 1\nNULL: 2\n---\n", std::nullopt, std::nullopt},
      {"null keys spelled apart", "---\nname: a\nnull: 1\n~: 2\n---\n", std::nullopt, std::nullopt},
  };
  for (auto const& c : cases) {
    // Each result is held against the written expectation rather than against the other, so a
    // mistake that both readings share still fails.
    for (auto const& parsed : {parse_yaml_block(c.text), parse_yaml_block_with_reader(c.text)}) {
      EXPECT_EQ(parsed.name, c.name) << c.label;
      EXPECT_EQ(parsed.description, c.description) << c.label;
    }
  }
  // Characters whose reading is the reader's business: the shortcut leaves them to it.
  for (std::string const& text : {std::string("---\n#\x01\nname: a\n---\n"), std::string("---\nname: caf\xE9\n---\n"),
                                 std::string("---\nname: a\xC2\x85" "b\n---\n"), std::string("---\nname: a\rb\n---\n")}) {
    // No expected value is written for these texts; the two readings only have to give the same
    // name. The third literal above is split before its "b" because a hex escape takes in every
    // hex digit that follows it, and "b" is one.
    auto const shortcut = parse_yaml_block(text);
    auto const reader = parse_yaml_block_with_reader(text);
    EXPECT_EQ(shortcut.name, reader.name) << text;
  }
}

TEST(ParseYamlBlock, malformed_or_non_mapping_yaml_reads_as_none) {
  // A fault anywhere loses the whole block, even a name that stood before it, as in "bad
  // indentation". In "two documents" the line "--- " ends in a blank and so does not close the
  // front matter; the block runs on to the last line and holds two documents, which is refused.
  // Aliases are followed first and typed afterwards, so one that leads to 12 gives nothing.
  FrontmatterCase const cases[] = {
      {"a list", "---\n- name: a\n---\n", std::nullopt, std::nullopt},
      {"a scalar", "---\nname\n---\n", std::nullopt, std::nullopt},
      {"unclosed flow", "---\nname: [a\n---\n", std::nullopt, std::nullopt},
      {"bad indentation", "---\nname: a\n  description: b\n---\n", std::nullopt, std::nullopt},
      {"a repeated key", "---\nname: a\nname: b\n---\n", std::nullopt, std::nullopt},
      {"two documents", "---\nname: a\n...\n--- \nname: b\n---\n", std::nullopt, std::nullopt},
      // yaml-cpp 0.7 reads these as endless empty documents.
      {"a leading comma", "---\n, a\n---\n", std::nullopt, std::nullopt},
      {"a leading comma before a name", "---\n,; - - - a\nname: b\n---\n", std::nullopt, std::nullopt},
      {"an unknown alias", "---\nname: *nothing\n---\n", std::nullopt, std::nullopt},
      {"a tab as indentation", "---\nname:\n\t- a\n---\n", std::nullopt, std::nullopt},
      {"a tagged mapping is looked through", "---\n!thing\nname: a\n---\n", "a", std::nullopt},
      {"other keys ignored", "---\nx: [1, {y: 2}]\ndescription: d\n---\n", std::nullopt, "d"},
      {"an alias to a string", "---\nbase: &b shared\nname: *b\n---\n", "shared", std::nullopt},
      {"an alias to a number", "---\nbase: &b 12\nname: *b\n---\n", std::nullopt, std::nullopt},
      {"an alias to a list", "---\nbase: &b [x]\nname: *b\n---\n", std::nullopt, std::nullopt},
      {"a complex key before the name", "---\n? [k]\n: v\nname: a\n---\n", "a", std::nullopt},
      {"nested names do not count", "---\nmeta:\n  name: inner\ndescription: d\n---\n", std::nullopt, "d"},
      {"a mapping value", "---\nname: {first: a}\n---\n", std::nullopt, std::nullopt},
  };
  for (auto const& c : cases) {
    for (auto const& parsed : {parse_yaml_block(c.text), parse_yaml_block_with_reader(c.text)}) {
      EXPECT_EQ(parsed.name, c.name) << c.label;
      EXPECT_EQ(parsed.description, c.description) << c.label;
    }
  }
}

// The YAML reader recurses once per level; text this deep must be refused before it runs.
TEST(ParseYamlBlock, deep_nesting_reads_as_none_without_reaching_the_reader) {
  // The brackets are never closed, so an ordinary parse error would give the same nullopt. What
  // matters is that the call returns at all instead of using up the stack.
  std::string const deep_flow = "---\nname: " + std::string(100'000, '[') + "\n---\n";
  EXPECT_EQ(parse_yaml_block(deep_flow).name, std::nullopt);

  // The same depth built from list dashes, with no bracket in the text, so a bound that counted
  // brackets alone would not see it.
  std::string deep_block = "---\nname: a\nx: ";
  for (int level = 0; level < 100'000; ++level) deep_block += "- ";
  deep_block += "z\n---\n";
  EXPECT_EQ(parse_yaml_block(deep_block).name, std::nullopt);

  // Valid YAML reads up to the bound and not beyond it.
  auto const nested = [](std::size_t depth) {
    // A depth of 3 gives `x: [[[]]]`. The name stands outside the nesting, so reading "a" shows
    // that the block was accepted, and nullopt shows that all of it was refused, not only x.
    return "---\nname: a\nx: " + std::string(depth, '[') + std::string(depth, ']') + "\n---\n";
  };
  // The bound is inclusive: exactly kMaxFrontmatterNesting brackets still pass, and the mapping
  // that holds x does not use up a level.
  EXPECT_EQ(parse_yaml_block(nested(kMaxFrontmatterNesting)).name, "a");
  EXPECT_EQ(parse_yaml_block(nested(kMaxFrontmatterNesting + 1)).name, std::nullopt);
}

TEST(FirstHeading, finds_the_first_level_one_heading_of_the_body) {
  struct Case {
    char const* label;
    std::string text;
    Text expected;
  };
  // A heading needs one hash and a blank; the title is trimmed at both ends but keeps its inner
  // blanks. "# " with nothing after it is a heading with an empty title, so it gives "" rather
  // than nullopt. Front matter that is never closed is not cut off, and its lines are searched
  // like any others.
  Case const cases[] = {
      {"plain", "intro\n# Title\n# Later\n", "Title"},
      {"blanks around the title", "  #   Spaced  Title  \n", "Spaced  Title"},
      {"CRLF", "# Title\r\nmore\r\n", "Title"},
      {"level two does not match", "## Two\n# One\n", "One"},
      {"no blank after the hash", "#Tight\n", std::nullopt},
      {"an empty heading", "# \nx", ""},
      {"none", "text only", std::nullopt},
      {"after front matter", "---\nname: 1\n---\n# Body title\n", "Body title"},
      {"a heading inside the front matter is not the body's", "---\n# yaml comment\n---\n# Real\n", "Real"},
      {"unclosed front matter: the whole text", "---\n# Inside\n", "Inside"},
      // The body rule passes over a closing line directly after the opening one.
      {"closing line first", "---\n---\n# Hidden\n---\n# Shown\n", "Shown"},
  };
  // In the last row the second "---" does not end the front matter, as it would for
  // parse_yaml_block. The third one does, so "# Hidden" is skipped and "# Shown" is the first
  // heading of the body.
  for (auto const& c : cases) EXPECT_EQ(first_heading(c.text), c.expected) << c.label;
}

}  // namespace
}  // namespace quillop::skills::slash
