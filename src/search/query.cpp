#include "search/query.hpp"

#include "search/analyzer.hpp"
#include "text/case_mapping.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <optional>

namespace quillop::search {

namespace {

struct Lexeme {
  enum class Kind { open, close, and_op, or_op, not_op, plus, minus, word, end };
  Kind kind = Kind::end;
  std::string field{};  // a word's field prefix, empty for none
  std::string text{};
  bool quoted = false;
};

bool is_identifier(std::string_view name) {
  if (name.empty()) return false;
  auto const first = static_cast<unsigned char>(name.front());
  if (!(std::isalpha(first) || first == '_')) return false;
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '_')) return false;
  return true;
}

class Lexer {
 public:
  Lexer(std::string_view text, Schema const& schema) : text_(text), schema_(schema) {}

  std::expected<std::vector<Lexeme>, std::string> run() {
    find_groups();
    std::vector<Lexeme> out;
    while (true) {
      skip_blanks();
      if (pos_ >= text_.size()) break;
      char const c = text_[pos_];
      if (c == '(' && grouping_[pos_]) {
        ++pos_;
        out.push_back({.kind = Lexeme::Kind::open});
      } else if (c == ')' && grouping_[pos_]) {
        ++pos_;
        out.push_back({.kind = Lexeme::Kind::close});
      } else if ((c == '+' || c == '-') && sign_applies(pos_ + 1)) {
        ++pos_;
        out.push_back({.kind = c == '+' ? Lexeme::Kind::plus : Lexeme::Kind::minus});
      } else if (c == '"') {
        auto phrase = quoted();
        if (!phrase) return std::unexpected(std::move(phrase.error()));
        out.push_back({.kind = Lexeme::Kind::word, .text = std::move(*phrase), .quoted = true});
      } else {
        auto word = plain_word();
        if (!word) return std::unexpected(std::move(word.error()));
        out.push_back(std::move(*word));
      }
    }
    out.push_back({.kind = Lexeme::Kind::end});
    place_operators(out);
    return out;
  }

 private:
  bool blank_at(std::size_t at) const {
    if (at >= text_.size()) return false;
    auto const decoded = text::decode_first_char(text_.substr(at));
    return text::is_white_space(decoded.code_point);
  }
  // Whether the character that ends just before `at` is a blank; the start counts as one.
  bool blank_before(std::size_t at) const {
    if (at == 0) return true;
    std::size_t begin = at - 1;
    while (begin > 0 && (static_cast<unsigned char>(text_[begin]) & 0xC0) == 0x80) --begin;
    return blank_at(begin);
  }
  std::size_t char_length(std::size_t at) const {
    auto const decoded = text::decode_first_char(text_.substr(at));
    return decoded.length == 0 ? 1 : decoded.length;
  }
  void skip_blanks() {
    while (pos_ < text_.size() && blank_at(pos_)) pos_ += char_length(pos_);
  }
  // Whether an item (not a blank, a closing parenthesis or the end) starts at `at`.
  bool item_follows(std::size_t at) const {
    return at < text_.size() && !blank_at(at) && !(text_[at] == ')' && grouping_[at]);
  }
  bool ends_word(std::size_t at) const {
    return at >= text_.size() || blank_at(at) || text_[at] == '"' || ((text_[at] == '(' || text_[at] == ')') && grouping_[at]);
  }

  // Marks the parentheses that group: an opening one at a word's start, a closing one at a
  // word's end, paired with each other around more than blanks, outside phrases. Every other
  // parenthesis is a character of its word.
  void find_groups() {
    grouping_.assign(text_.size(), false);
    std::vector<std::size_t> open;
    bool in_phrase = false;
    for (std::size_t i = 0; i < text_.size(); ++i) {
      char const c = text_[i];
      if (c == '"') in_phrase = !in_phrase;
      if (in_phrase || (c != '(' && c != ')')) continue;
      if (c == '(') {
        char const before = i == 0 ? ' ' : text_[i - 1];
        if (blank_before(i) || before == '(' || before == '+' || before == '-') open.push_back(i);
        continue;
      }
      bool const at_end = i + 1 >= text_.size() || blank_at(i + 1) || text_[i + 1] == ')';
      if (!at_end || open.empty()) continue;
      std::size_t const opened = open.back();
      open.pop_back();
      bool only_blanks = true;
      for (std::size_t k = opened + 1; k < i && only_blanks;) {
        only_blanks = blank_at(k);
        k += char_length(k);
      }
      if (!only_blanks) grouping_[opened] = grouping_[i] = true;
    }
  }

  // A sign is an operator in front of a phrase, a group, or a word of two characters or
  // more that does not begin with another sign: `-v` and `--verbose` are command-line text.
  bool sign_applies(std::size_t at) const {
    if (!item_follows(at)) return false;
    char const next = text_[at];
    if (next == '"' || (next == '(' && grouping_[at])) return true;
    if (next == '+' || next == '-') return false;
    std::size_t characters = 0;
    for (std::size_t k = at; !ends_word(k) && characters < 2; k += char_length(k)) ++characters;
    return characters >= 2;
  }

  std::expected<std::string, std::string> quoted() {
    std::size_t const close = text_.find('"', pos_ + 1);
    if (close == std::string_view::npos) return std::unexpected(std::string("unterminated phrase (missing closing quote)"));
    std::string phrase(text_.substr(pos_ + 1, close - pos_ - 1));
    pos_ = close + 1;
    return phrase;
  }

  std::expected<Lexeme, std::string> plain_word() {
    std::size_t const start = pos_;
    while (!ends_word(pos_)) {
      if (text_[pos_] == ':') {
        std::string_view const name = text_.substr(start, pos_ - start);
        if (is_identifier(name) && schema_.find(name) && item_follows(pos_ + 1) && text_[pos_ + 1] != '(') {
          ++pos_;
          if (text_[pos_] == '"') {
            auto phrase = quoted();
            if (!phrase) return std::unexpected(std::move(phrase.error()));
            return Lexeme{.kind = Lexeme::Kind::word, .field = std::string(name), .text = std::move(*phrase), .quoted = true};
          }
          std::size_t const value_start = pos_;
          while (!ends_word(pos_)) pos_ += char_length(pos_);
          return Lexeme{.kind = Lexeme::Kind::word, .field = std::string(name),
                        .text = std::string(text_.substr(value_start, pos_ - value_start))};
        }
      }
      pos_ += char_length(pos_);
    }
    std::string word(text_.substr(start, pos_ - start));
    if (word == "AND") return Lexeme{.kind = Lexeme::Kind::and_op, .text = std::move(word)};
    if (word == "OR") return Lexeme{.kind = Lexeme::Kind::or_op, .text = std::move(word)};
    if (word == "NOT") return Lexeme{.kind = Lexeme::Kind::not_op, .text = std::move(word)};
    return Lexeme{.kind = Lexeme::Kind::word, .text = std::move(word)};
  }

  // An operator without its operands is the word it spells. NOT needs a word or group after it;
  // AND and OR a word or group before and an item after.
  static void place_operators(std::vector<Lexeme>& lexemes) {
    using Kind = Lexeme::Kind;
    auto const as_word = [](Lexeme& lexeme) { lexeme.kind = Kind::word; };
    auto const starts_item = [](Kind kind) { return kind == Kind::word || kind == Kind::open || kind == Kind::plus || kind == Kind::minus; };
    for (std::size_t i = lexemes.size() - 1; i-- > 0;) {
      if (lexemes[i].kind != Kind::not_op) continue;
      bool const signed_before = i > 0 && (lexemes[i - 1].kind == Kind::plus || lexemes[i - 1].kind == Kind::minus);
      auto const next = lexemes[i + 1].kind;
      if (signed_before || (next != Kind::word && next != Kind::open)) as_word(lexemes[i]);
    }
    for (std::size_t i = 0; i + 1 < lexemes.size(); ++i) {
      auto const kind = lexemes[i].kind;
      if (kind != Kind::and_op && kind != Kind::or_op) continue;
      bool const before = i > 0 && (lexemes[i - 1].kind == Kind::word || lexemes[i - 1].kind == Kind::close);
      bool const after = starts_item(lexemes[i + 1].kind) || lexemes[i + 1].kind == Kind::not_op;
      if (!before || !after) as_word(lexemes[i]);
    }
  }

  std::string_view text_;
  Schema const& schema_;
  std::vector<bool> grouping_;
  std::size_t pos_ = 0;
};

QueryNode nothing() { return QueryNode{}; }

QueryNode combine(QueryNode::Kind kind, std::vector<QueryNode> children) {
  if (children.size() == 1) return std::move(children.front());
  QueryNode node;
  node.kind = kind;
  node.children = std::move(children);
  return node;
}

class Parser {
 public:
  Parser(std::vector<Lexeme> lexemes, Schema const& schema, std::vector<DefaultField> const& defaults)
      : lexemes_(std::move(lexemes)), schema_(schema), defaults_(defaults) {}

  std::expected<QueryNode, std::string> run() {
    auto node = parse_or();
    if (!node) return node;
    if (peek().kind == Lexeme::Kind::close) return std::unexpected(std::string("unbalanced parenthesis: ')' without '('"));
    return node;
  }

 private:
  Lexeme const& peek() const { return lexemes_[at_]; }
  Lexeme const& take() { return lexemes_[at_++]; }

  // An alternative of excluded items only ("a OR -b") excludes them from the others, as the
  // same words juxtaposed do (OR is the default operator).
  std::expected<QueryNode, std::string> parse_or() {
    std::vector<QueryNode> alternatives, dropped;
    while (true) {
      std::vector<QueryNode> excluded_only;
      auto alternative = parse_and(&excluded_only);
      if (!alternative) return alternative;
      alternatives.push_back(std::move(*alternative));
      std::ranges::move(excluded_only, std::back_inserter(dropped));
      if (peek().kind != Lexeme::Kind::or_op) break;
      take();
    }
    std::erase_if(alternatives, [](QueryNode const& n) { return n.kind == QueryNode::Kind::nothing; });
    if (alternatives.empty()) return nothing();
    QueryNode node = combine(QueryNode::Kind::any_of, std::move(alternatives));
    if (dropped.empty()) return node;
    return combine(QueryNode::Kind::but_not, {std::move(node), combine(QueryNode::Kind::any_of, std::move(dropped))});
  }

  // A chain of AND and NOT is taken as one set: ((a AND b) NOT c) AND d finds what
  // (a AND b AND d) NOT c finds, with the same weights (only kept items score). Nesting each
  // operator instead would make a tree as deep as the chain is long, which a long query
  // (pasted text full of operators) would overflow the stack with.
  // An operand of excluded items only ("a AND -b", "NOT b AND a") asks that they be absent,
  // as a NOT before them would: it adds them to the dropped set and nothing to the kept one.
  // When the chain keeps no item but drops some, they go to `excluded_only`.
  std::expected<QueryNode, std::string> parse_and(std::vector<QueryNode>* excluded_only) {
    std::vector<QueryNode> kept, dropped;
    bool matches_nothing = false;
    auto const join = [&](QueryNode operand, std::vector<QueryNode>& operand_excluded) {
      if (!operand_excluded.empty()) {
        std::ranges::move(operand_excluded, std::back_inserter(dropped));
      } else if (operand.kind == QueryNode::Kind::nothing) {
        matches_nothing = true;
      } else {
        kept.push_back(std::move(operand));
      }
    };
    std::vector<QueryNode> left_excluded;
    auto left = parse_sequence(&left_excluded);
    if (!left) return left;
    join(std::move(*left), left_excluded);
    while (peek().kind == Lexeme::Kind::and_op || peek().kind == Lexeme::Kind::not_op) {
      bool is_not = take().kind == Lexeme::Kind::not_op;
      // "a AND NOT b" is "a NOT b".
      if (!is_not && peek().kind == Lexeme::Kind::not_op) {
        take();
        is_not = true;
      }
      std::vector<QueryNode> right_excluded;
      auto right = parse_sequence(&right_excluded);
      if (!right) return right;
      if (matches_nothing) continue;
      if (is_not) {
        if (right->kind != QueryNode::Kind::nothing) dropped.push_back(std::move(*right));
      } else {
        join(std::move(*right), right_excluded);
      }
    }
    if (matches_nothing) return nothing();
    if (kept.empty()) {
      *excluded_only = std::move(dropped);
      return nothing();
    }
    QueryNode node = combine(QueryNode::Kind::all_of, std::move(kept));
    if (dropped.empty()) return node;
    std::vector<QueryNode> parts;
    parts.push_back(std::move(node));
    parts.push_back(combine(QueryNode::Kind::any_of, std::move(dropped)));
    return combine(QueryNode::Kind::but_not, std::move(parts));
  }

  // Juxtaposed items with their signs; a leading NOT excludes the item after it. A sequence
  // of excluded items only matches nothing; its items then go to `excluded_only`.
  std::expected<QueryNode, std::string> parse_sequence(std::vector<QueryNode>* excluded_only) {
    std::vector<QueryNode> required, optional, excluded;
    bool any = false;
    while (true) {
      auto const kind = peek().kind;
      enum class Sign { none, plus, minus } sign = Sign::none;
      if (kind == Lexeme::Kind::plus || kind == Lexeme::Kind::minus) {
        sign = take().kind == Lexeme::Kind::plus ? Sign::plus : Sign::minus;
      } else if (kind == Lexeme::Kind::not_op && !any) {
        take();
        sign = Sign::minus;
      } else if (kind != Lexeme::Kind::word && kind != Lexeme::Kind::open) {
        break;
      }
      auto item = parse_item();
      if (!item) return item;
      any = true;
      if (sign == Sign::plus) required.push_back(std::move(*item));
      else if (sign == Sign::minus) excluded.push_back(std::move(*item));
      else optional.push_back(std::move(*item));
    }
    if (!any) return std::unexpected(operand_missing());
    auto const is_nothing = [](QueryNode const& n) { return n.kind == QueryNode::Kind::nothing; };
    std::erase_if(optional, is_nothing);
    std::erase_if(excluded, is_nothing);
    // A word that yields no token (punctuation) asks for nothing: a required one is dropped.
    std::erase_if(required, is_nothing);
    QueryNode base;
    if (!required.empty()) {
      base = combine(QueryNode::Kind::all_of, std::move(required));
      if (!optional.empty()) base = combine(QueryNode::Kind::maybe, {std::move(base), combine(QueryNode::Kind::any_of, std::move(optional))});
    } else if (!optional.empty()) {
      base = combine(QueryNode::Kind::any_of, std::move(optional));
    } else {
      // Excluded items alone find nothing.
      *excluded_only = std::move(excluded);
      return nothing();
    }
    if (!excluded.empty()) base = combine(QueryNode::Kind::but_not, {std::move(base), combine(QueryNode::Kind::any_of, std::move(excluded))});
    return base;
  }

  std::string operand_missing() const {
    switch (peek().kind) {
      case Lexeme::Kind::end: return "expected a word at the end of the query";
      case Lexeme::Kind::close: return "expected a word before ')'";
      case Lexeme::Kind::and_op: return "expected a word before AND";
      case Lexeme::Kind::or_op: return "expected a word before OR";
      case Lexeme::Kind::not_op: return "expected a word before NOT";
      default: return "expected a word";
    }
  }

  std::expected<QueryNode, std::string> parse_item() {
    if (peek().kind == Lexeme::Kind::open) {
      // Each group is a recursion of the parser: past a bound, a query of nested brackets
      // would overflow the stack.
      if (groups_open_ >= kMaxGroupDepth)
        return std::unexpected(fmt::format("groups nested too deeply (more than {} levels)", kMaxGroupDepth));
      take();
      ++groups_open_;
      auto inner = parse_or();
      if (!inner) return inner;
      --groups_open_;
      if (peek().kind != Lexeme::Kind::close) return std::unexpected(std::string("unbalanced parenthesis: '(' without ')'"));
      take();
      return inner;
    }
    Lexeme const& word = take();
    if (!word.field.empty()) {
      auto const field = schema_.find(word.field);
      if (!field) return std::unexpected(fmt::format("Field does not exist: '{}'", word.field));
      return leaf(*field, 1.0, word.text);
    }
    std::vector<QueryNode> per_field;
    for (auto const& fallback : defaults_) {
      auto const field = schema_.find(fallback.name);
      if (!field) continue;
      auto node = leaf(*field, fallback.boost, word.text);
      if (!node) return node;
      if (node->kind != QueryNode::Kind::nothing) per_field.push_back(std::move(*node));
    }
    if (per_field.empty()) return nothing();
    return combine(QueryNode::Kind::any_of, std::move(per_field));
  }

  std::expected<QueryNode, std::string> leaf(std::size_t field, double boost, std::string const& text) {
    auto const& def = schema_.field(field);
    QueryNode node;
    node.field = field;
    node.boost = boost;
    if (def.kind == FieldKind::stored) return std::unexpected(fmt::format("Field is not indexed: '{}'", def.name));
    if (def.kind == FieldKind::raw) {
      node.kind = QueryNode::Kind::term;
      node.tokens = {text};
      return node;
    }
    auto terms = analyzer::query_terms(text);
    if (terms.phrase.empty() && !terms.prefix) return nothing();
    QueryNode prefix;
    if (terms.prefix) {
      prefix = node;
      prefix.kind = QueryNode::Kind::prefix;
      prefix.tokens = {std::move(*terms.prefix)};
      if (terms.phrase.empty()) return prefix;
    }
    node.kind = terms.phrase.size() == 1 ? QueryNode::Kind::term : QueryNode::Kind::phrase;
    node.tokens = terms.phrase;
    // A word ICU keeps as one token (a Chinese word, `config.yaml`) is also indexed whole:
    // asking for it too ranks the exact word above the mere sequence of its pieces.
    auto const words = analyzer::analyze(text);
    if (words.size() == 1 && terms.phrase != words && !terms.prefix) {
      QueryNode whole = node;
      whole.kind = QueryNode::Kind::term;
      whole.tokens = words;
      node = combine(QueryNode::Kind::any_of, {std::move(node), std::move(whole)});
    }
    if (terms.prefix) node = combine(QueryNode::Kind::all_of, {std::move(node), std::move(prefix)});
    return node;
  }

  std::vector<Lexeme> lexemes_;
  std::size_t at_ = 0;
  std::size_t groups_open_ = 0;
  Schema const& schema_;
  std::vector<DefaultField> const& defaults_;
};

}  // namespace

std::expected<QueryNode, std::string> parse_query(std::string_view text, Schema const& schema,
                                                  std::vector<DefaultField> const& default_fields) {
  auto refuse = [](std::string reason) { return std::unexpected(fmt::format("{}{}", kQueryParseErrorPrefix, reason)); };
  auto lexemes = Lexer(text, schema).run();
  if (!lexemes) return refuse(std::move(lexemes.error()));
  auto parsed = Parser(std::move(*lexemes), schema, default_fields).run();
  if (!parsed) return refuse(std::move(parsed.error()));
  return parsed;
}

QueryLiterals query_literals(std::string_view text, Schema const& schema) {
  QueryLiterals out;
  auto lexemes = Lexer(text, schema).run();
  if (!lexemes) {
    for (auto const piece : text::split_white_space(text)) out.pieces.push_back(text::to_lower(piece));
    return out;
  }
  using Kind = Lexeme::Kind;
  // An excluded item is not looked for: after a minus sign or a NOT, the next word, or the
  // whole group that opens there.
  bool excluding = false;
  int excluded_depth = 0;
  for (auto const& lexeme : *lexemes) {
    switch (lexeme.kind) {
      case Kind::end: break;
      case Kind::word:
        if (lexeme.quoted || !lexeme.field.empty()) out.syntax = true;
        // A phrase of blanks, or an empty one, asks to find nothing.
        if (excluded_depth == 0 && !excluding && !text::is_blank(lexeme.text)) {
          out.pieces.push_back(text::to_lower(lexeme.text));
          auto const field = lexeme.field.empty() ? std::nullopt : schema.find(lexeme.field);
          if (field && schema.field(*field).kind == FieldKind::raw) out.exact_values.emplace_back(*field, lexeme.text);
        }
        excluding = false;
        break;
      case Kind::open:
        out.syntax = true;
        if (excluding || excluded_depth > 0) ++excluded_depth;
        excluding = false;
        break;
      case Kind::close:
        out.syntax = true;
        if (excluded_depth > 0) --excluded_depth;
        break;
      case Kind::minus:
      case Kind::not_op:
        out.syntax = true;
        excluding = true;
        break;
      case Kind::plus:
      case Kind::and_op:
      case Kind::or_op: out.syntax = true; break;
    }
  }
  return out;
}

}  // namespace quillop::search
