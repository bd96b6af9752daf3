#pragma once

// The fields of an index and the stored form of its documents. An index's files are ours:
// a raw field is one boolean term (exact, case-sensitive value); a text field is its
// analyzer's tokens as terms with positions; every stored field goes, in field order, into
// one length-prefixed record that is the document's data.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillop::search {

enum class FieldKind {
  raw,       // one term holding the whole value; exact match
  text,      // analyzer "chinese", terms with positions, ranked
  stored,    // an unsigned number kept with the document, not indexed
};

struct FieldSpec {
  std::string name;
  FieldKind kind = FieldKind::raw;
  // The term prefix; no field's prefix is a prefix of another's. Prefixes are upper-case
  // letters, so one text field may go without: its tokens are lower-cased and never begin
  // with one.
  std::string prefix;
};

class Schema {
 public:
  explicit Schema(std::vector<FieldSpec> fields);

  std::vector<FieldSpec> const& fields() const { return fields_; }
  FieldSpec const& field(std::size_t number) const { return fields_.at(number); }
  std::optional<std::size_t> find(std::string_view name) const;

 private:
  std::vector<FieldSpec> fields_;
};

// The term of a raw value or of a token in `field`. A raw value too long for one engine term
// becomes its beginning and a digest of the whole, so equal values still meet.
std::string field_term(FieldSpec const& field, std::string_view value);

// One document's stored values by field number; an absent value reads as empty text or 0.
// A field may hold a list of texts: a raw field then has one term per item, and a text field
// the items' tokens, each item's positions apart from the next one's so that no phrase runs
// from one item into the next.
class StoredDocument {
 public:
  using Value = std::variant<std::monostate, std::string, std::uint64_t, std::vector<std::string>>;

  explicit StoredDocument(std::size_t field_count = 0) : values_(field_count) {}

  void set_text(std::size_t field, std::string value);
  void set_number(std::size_t field, std::uint64_t value);
  void set_texts(std::size_t field, std::vector<std::string> values);
  // The field's text (the first item of a list), or empty when absent or not text.
  std::string_view text(std::size_t field) const;
  // Every text of the field: a list's items, a single text alone, none when absent or not text.
  std::vector<std::string_view> texts(std::size_t field) const;
  // The field's number, or 0 when absent or not a number.
  std::uint64_t number(std::size_t field) const;
  bool has(std::size_t field) const;
  std::size_t size() const { return values_.size(); }

  // The record of the document data, and its reading; a damaged record reads as none.
  std::string encode() const;
  static std::optional<StoredDocument> decode(std::string_view data, std::size_t field_count);

  friend bool operator==(StoredDocument const&, StoredDocument const&) = default;

 private:
  std::vector<Value> values_;
};

}  // namespace quillop::search
