#include "search/query.hpp"

#include "search/analyzer.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

#include <fmt/format.h>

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
  explicit Lexer(std::string_view text) : text_(text) {}

  std::expected<std::vector<Lexeme>, std::string> run() {
    std::vector<Lexeme> out;
    while (true) {
      skip_blanks();
      if (pos_ >= text_.size()) break;
      char const c = text_[pos_];
      if (c == '(') {
        ++pos_;
        out.push_back({.kind = Lexeme::Kind::open});
      } else if (c == ')') {
        ++pos_;
        out.push_back({.kind = Lexeme::Kind::close});
      } else if ((c == '+' || c == '-') && item_follows(pos_ + 1)) {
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
    return out;
  }

 private:
  bool blank_at(std::size_t at) const {
    if (at >= text_.size()) return false;
    auto const decoded = text::decode_first_char(text_.substr(at));
    return text::is_white_space(decoded.code_point);
  }
  std::size_t char_length(std::size_t at) const {
    auto const decoded = text::decode_first_char(text_.substr(at));
    return decoded.length == 0 ? 1 : decoded.length;
  }
  void skip_blanks() {
    while (pos_ < text_.size() && blank_at(pos_)) pos_ += char_length(pos_);
  }
  // Whether an item (not a blank, a closing parenthesis or the end) starts at `at`.
  bool item_follows(std::size_t at) const { return at < text_.size() && !blank_at(at) && text_[at] != ')'; }

  std::expected<std::string, std::string> quoted() {
    std::size_t const close = text_.find('"', pos_ + 1);
    if (close == std::string_view::npos) return std::unexpected(std::string("unterminated phrase (missing closing quote)"));
    std::string phrase(text_.substr(pos_ + 1, close - pos_ - 1));
    pos_ = close + 1;
    return phrase;
  }

  std::expected<Lexeme, std::string> plain_word() {
    std::size_t const start = pos_;
    while (pos_ < text_.size() && !blank_at(pos_) && text_[pos_] != '(' && text_[pos_] != ')' && text_[pos_] != '"') {
      if (text_[pos_] == ':') {
        std::string_view const name = text_.substr(start, pos_ - start);
        if (is_identifier(name) && item_follows(pos_ + 1) && text_[pos_ + 1] != '(') {
          ++pos_;
          if (text_[pos_] == '"') {
            auto phrase = quoted();
            if (!phrase) return std::unexpected(std::move(phrase.error()));
            return Lexeme{.kind = Lexeme::Kind::word, .field = std::string(name), .text = std::move(*phrase), .quoted = true};
          }
          std::size_t const value_start = pos_;
          while (pos_ < text_.size() && !blank_at(pos_) && text_[pos_] != '(' && text_[pos_] != ')' && text_[pos_] != '"')
            pos_ += char_length(pos_);
          return Lexeme{.kind = Lexeme::Kind::word, .field = std::string(name),
                        .text = std::string(text_.substr(value_start, pos_ - value_start))};
        }
      }
      pos_ += char_length(pos_);
    }
    std::string word(text_.substr(start, pos_ - start));
    if (word == "AND") return Lexeme{.kind = Lexeme::Kind::and_op};
    if (word == "OR") return Lexeme{.kind = Lexeme::Kind::or_op};
    if (word == "NOT") return Lexeme{.kind = Lexeme::Kind::not_op};
    return Lexeme{.kind = Lexeme::Kind::word, .text = std::move(word)};
  }

  std::string_view text_;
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

  std::expected<QueryNode, std::string> parse_or() {
    auto left = parse_and();
    if (!left) return left;
    std::vector<QueryNode> alternatives{std::move(*left)};
    while (peek().kind == Lexeme::Kind::or_op) {
      take();
      auto right = parse_and();
      if (!right) return right;
      alternatives.push_back(std::move(*right));
    }
    std::erase_if(alternatives, [](QueryNode const& n) { return n.kind == QueryNode::Kind::nothing; });
    if (alternatives.empty()) return nothing();
    return combine(QueryNode::Kind::any_of, std::move(alternatives));
  }

  std::expected<QueryNode, std::string> parse_and() {
    auto left = parse_sequence();
    if (!left) return left;
    QueryNode node = std::move(*left);
    while (peek().kind == Lexeme::Kind::and_op || peek().kind == Lexeme::Kind::not_op) {
      bool is_not = take().kind == Lexeme::Kind::not_op;
      // "a AND NOT b" is "a NOT b".
      if (!is_not && peek().kind == Lexeme::Kind::not_op) {
        take();
        is_not = true;
      }
      auto right = parse_sequence();
      if (!right) return right;
      if (is_not) {
        if (node.kind == QueryNode::Kind::nothing || right->kind == QueryNode::Kind::nothing) continue;
        node = combine(QueryNode::Kind::but_not, {std::move(node), std::move(*right)});
      } else if (node.kind == QueryNode::Kind::nothing || right->kind == QueryNode::Kind::nothing) {
        node = nothing();
      } else {
        node = combine(QueryNode::Kind::all_of, {std::move(node), std::move(*right)});
      }
    }
    return node;
  }

  // Juxtaposed items with their signs; a leading NOT excludes the item after it.
  std::expected<QueryNode, std::string> parse_sequence() {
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
      take();
      auto inner = parse_or();
      if (!inner) return inner;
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
    node.tokens = analyzer::analyze(text);
    if (node.tokens.empty()) return nothing();
    node.kind = node.tokens.size() == 1 ? QueryNode::Kind::term : QueryNode::Kind::phrase;
    return node;
  }

  std::vector<Lexeme> lexemes_;
  std::size_t at_ = 0;
  Schema const& schema_;
  std::vector<DefaultField> const& defaults_;
};

}  // namespace

std::expected<QueryNode, std::string> parse_query(std::string_view text, Schema const& schema,
                                                  std::vector<DefaultField> const& default_fields) {
  auto refuse = [](std::string reason) { return std::unexpected(fmt::format("{}{}", kQueryParseErrorPrefix, reason)); };
  auto lexemes = Lexer(text).run();
  if (!lexemes) return refuse(std::move(lexemes.error()));
  auto parsed = Parser(std::move(*lexemes), schema, default_fields).run();
  if (!parsed) return refuse(std::move(parsed.error()));
  return parsed;
}

}  // namespace quillop::search
