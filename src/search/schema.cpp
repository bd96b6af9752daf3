/*
 * Builds the index term of a field's value and keeps a document's field values in a compact byte
 * form. A field is known everywhere by its position in the schema's list, which is also its slot
 * in a document. Values go in through the setters, out as bytes through `encode`, back through
 * `decode`, and are read by getters that answer an empty value for a missing field. Encoder and
 * decoder share one variable-length number format and one set of tags, so they must change
 * together.
 */
#include "search/schema.hpp"

#include <fmt/format.h>

namespace quillop::search {

namespace {

// The engine refuses terms longer than 245 bytes.
constexpr std::size_t kMaxTermBytes = 245;
// What a long raw value keeps of its beginning: the rest of the room holds the digest.
constexpr std::size_t kDigestBytes = 17;  // "#" and 16 hex digits

// The result depends on the bytes alone, so a value gets the same digest in every run, which
// `std::hash` does not promise. The loop takes `unsigned char` because a signed char of 0x80 or
// more would be sign-extended and change the hash. The multiplication is meant to wrap at 64 bits.
std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// Writes seven bits per byte, lowest first, with the high bit set on all but the last. 300 becomes
// AC 02; 0 still takes one byte; a full 64-bit value takes ten.
void put_length(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// Reads one number and moves `in` past it: AC 02 gives 44 + (2 << 7) = 300. Input that ends early,
// or ten bytes that all announce another, gives nullopt. The view has then already advanced, so
// the caller must give up.
std::optional<std::uint64_t> take_length(std::string_view& in) {
  std::uint64_t value = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (in.empty()) return std::nullopt;
    auto const byte = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return value;
  }
  return std::nullopt;
}

// These values are written into the encoded bytes, so renumbering them would make existing data
// unreadable or misread.
enum Tag : char { absent = 0, text_value = 1, number_value = 2, list_value = 3 };

}  // namespace

Schema::Schema(std::vector<FieldSpec> fields) : fields_(std::move(fields)) {}

// The position returned is the field number used by queries and documents, so reordering the
// schema changes the meaning of both. If two fields share a name, the first wins.
std::optional<std::size_t> Schema::find(std::string_view name) const {
  for (std::size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i].name == name) return i;
  return std::nullopt;
}

// Whoever looks up a value must build its term here too, or long values will not match. The limit
// covers prefix and value together: a 1-byte prefix and a 300-byte value keep 245 - 1 - 17 = 227
// bytes of the value, then the digest. The prefix must not exceed 228 bytes, as that subtraction
// is unsigned.
std::string field_term(FieldSpec const& field, std::string_view value) {
  std::string term = field.prefix;
  if (term.size() + value.size() <= kMaxTermBytes) {
    term.append(value);
    return term;
  }
  // Cut on a byte: the term is only compared, never shown.
  term.append(value.substr(0, kMaxTermBytes - term.size() - kDigestBytes));
  // The digest covers the whole value, so long values with the same beginning still get different
  // terms. Zero padding keeps it at 17 bytes.
  term += fmt::format("#{:016x}", fnv1a(value));
  return term;
}

// Replaces whatever the field held, of any kind. The setters throw `std::out_of_range` for a field
// beyond the document, whereas the getters answer empty.
void StoredDocument::set_text(std::size_t field, std::string value) { values_.at(field) = std::move(value); }

void StoredDocument::set_number(std::size_t field, std::uint64_t value) { values_.at(field) = value; }

void StoredDocument::set_texts(std::size_t field, std::vector<std::string> values) {
  values_.at(field) = std::move(values);
}

// A list answers its first item. The view points into this document, so it must not outlive it or
// a new value set in that field.
std::string_view StoredDocument::text(std::size_t field) const {
  if (field >= values_.size()) return {};
  if (auto const* value = std::get_if<std::string>(&values_[field])) return *value;
  if (auto const* list = std::get_if<std::vector<std::string>>(&values_[field]); list && !list->empty())
    return list->front();
  return {};
}

std::vector<std::string_view> StoredDocument::texts(std::size_t field) const {
  std::vector<std::string_view> out;
  if (field >= values_.size()) return out;
  if (auto const* value = std::get_if<std::string>(&values_[field])) out.emplace_back(*value);
  if (auto const* list = std::get_if<std::vector<std::string>>(&values_[field]))
    out.assign(list->begin(), list->end());
  return out;
}

// 0 can be a stored zero, a missing field or a value of another kind; `has` tells a missing field
// from the others.
std::uint64_t StoredDocument::number(std::size_t field) const {
  if (field >= values_.size()) return 0;
  if (auto const* value = std::get_if<std::uint64_t>(&values_[field])) return *value;
  return 0;
}

// An empty string or empty list that was set counts as present.
bool StoredDocument::has(std::size_t field) const {
  return field < values_.size() && !std::holds_alternative<std::monostate>(values_[field]);
}

// Writes the field count, then a tag and its content for each field. Two fields, "ab" and an
// absent one, give 02 01 02 61 62 00.
std::string StoredDocument::encode() const {
  std::string out;
  put_length(out, values_.size());
  for (auto const& value : values_) {
    if (auto const* text = std::get_if<std::string>(&value)) {
      out.push_back(text_value);
      put_length(out, text->size());
      out.append(*text);
    } else if (auto const* number = std::get_if<std::uint64_t>(&value)) {
      out.push_back(number_value);
      put_length(out, *number);
    } else if (auto const* list = std::get_if<std::vector<std::string>>(&value)) {
      out.push_back(list_value);
      put_length(out, list->size());
      for (auto const& item : *list) {
        put_length(out, item.size());
        out.append(item);
      }
    } else {
      // An absent field still takes its byte, since fields are recognised by position alone.
      out.push_back(absent);
    }
  }
  return out;
}

// The count in the data may differ from `field_count`: missing fields stay absent, surplus ones
// are read and dropped. Damaged data gives nullopt, not a partial document. Strings are copied, so
// the result does not depend on `data`.
std::optional<StoredDocument> StoredDocument::decode(std::string_view data, std::size_t field_count) {
  StoredDocument document(field_count);
  auto const count = take_length(data);
  if (!count) return std::nullopt;
  for (std::uint64_t i = 0; i < *count; ++i) {
    if (data.empty()) return std::nullopt;
    char const tag = data.front();
    data.remove_prefix(1);
    Value value;
    if (tag == text_value) {
      auto const length = take_length(data);
      // The length comes from the data, so it is checked before use: `remove_prefix` past the end
      // is undefined.
      if (!length || *length > data.size()) return std::nullopt;
      value = std::string(data.substr(0, *length));
      data.remove_prefix(*length);
    } else if (tag == number_value) {
      auto const number = take_length(data);
      if (!number) return std::nullopt;
      value = *number;
    } else if (tag == list_value) {
      auto const items = take_length(data);
      // Each item takes at least its length byte: a larger count is damage, not a list.
      if (!items || *items > data.size()) return std::nullopt;
      std::vector<std::string> list;
      list.reserve(static_cast<std::size_t>(*items));
      for (std::uint64_t k = 0; k < *items; ++k) {
        auto const length = take_length(data);
        if (!length || *length > data.size()) return std::nullopt;
        list.emplace_back(data.substr(0, *length));
        data.remove_prefix(*length);
      }
      value = std::move(list);
    } else if (tag != absent) {
      // An unknown tag ends the decoding, because the size of its content cannot be known.
      return std::nullopt;
    }
    if (i < field_count) document.values_[i] = std::move(value);
  }
  // Bytes left over mean the data does not have this layout.
  if (!data.empty()) return std::nullopt;
  return document;
}

}  // namespace quillop::search
