/*
 * Reads and writes objects through typeless descriptions: a list of entries, each with a key, a
 * presence rule and a Field that reaches the member. `read` checks the width, opens the container
 * and hands over to the object or the array reader; `read_members` applies the object rules to
 * members already buffered. Both object paths mark entries in a `seen` bitset and end in
 * `finish_object`. A failure met inside an open container leaves through `fail_container`;
 * otherwise `end_container` closes it.
 */
#include "json/record.hpp"

#include <fmt/format.h>

#include <boost/json/value.hpp>

#include "base/try.hpp"
#include "json/value_decoder.hpp"

namespace quillop::json {

RecordCore::RecordCore(std::string_view type_name, UnknownKeys unknown_keys)
    : type_name_(type_name), wanted_(fmt::format("struct {}", type_name)), unknown_keys_(unknown_keys) {
  array_wanted_ = fmt::format("struct {} with 0 elements", type_name_);
}

void RecordCore::add(std::string_view key, Presence presence, std::shared_ptr<Field const> field) {
  // Kept even past max_fields: writing has no limit, and `read` refuses such a record.
  entries_.push_back(Entry{std::string(key), presence, std::move(field)});
  array_wanted_ = fmt::format("struct {} with {} element{}", type_name_, entries_.size(), entries_.size() == 1 ? "" : "s");
  // `names_list` gets views of the keys held in `entries_`. They are gathered afresh for each
  // call, since growing the vector can move the strings.
  std::vector<std::string_view> keys;
  for (auto const& entry : entries_) keys.push_back(entry.key);
  expected_keys_ = names_list(keys.data(), keys.size());
}

std::optional<std::size_t> RecordCore::find(std::string_view key) const {
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].key == key) return i;
  return std::nullopt;
}

Result<void> RecordCore::check_width() const {
  // Descriptions are built on first use, wherever that happens, so a description too wide
  // for the seen-set of read_object is answered here, in every build, as a failed read.
  if (entries_.size() > max_fields)
    return std::unexpected(custom_data_error(fmt::format(
        "struct {} describes {} fields, more than the {} a record may have", type_name_, entries_.size(), max_fields)));
  return {};
}

// The width is checked before anything is consumed. A failure of `begin_container` is returned as
// it is, because no container was opened that would have to be left.
Result<void> RecordCore::read(Decoder& in, void* object) const {
  if (auto width = check_width(); !width) return std::unexpected(in.at_path(std::move(width).error()));
  auto const accept = forms_ == RecordForms::object_only ? Accept::object : Accept::object_or_array;
  QUILLOP_TRY(auto kind, in.begin_container(accept, wanted_));
  return kind == ContainerKind::object ? read_object(in, object) : read_array(in, object);
}

// Relies on `check_width` having passed: the bitset's operator[] does not check its index.
Result<void> RecordCore::read_object(Decoder& in, void* object) const {
  std::bitset<max_fields> seen;
  for (;;) {
    auto key = in.next_key();
    if (!key) return std::unexpected(in.fail_container(std::move(key).error()));
    if (!*key) break;
    auto const index = find(**key);
    if (!index) {
      if (unknown_keys_ == UnknownKeys::refuse)
        return std::unexpected(in.fail_container(unknown_field(**key, expected_keys_)));
      // A copy, because the key may be a view into the decoder's own buffer, which `skip` can
      // overwrite when it parses a string.
      in.push_key_copy(**key);
      auto skipped = in.skip();
      in.pop_path();
      if (!skipped) return std::unexpected(in.fail_container(std::move(skipped).error()));
      continue;
    }
    auto const& entry = entries_[*index];
    // Refused before the value is read, so the member keeps what the first occurrence gave it.
    if (seen[*index]) return std::unexpected(in.fail_container(duplicate_field(entry.key)));
    seen[*index] = true;
    in.push_key(entry.key);
    auto read = entry.field->read(in, object);
    in.pop_path();
    if (!read) return std::unexpected(in.fail_container(std::move(read).error()));
  }
  if (auto finished = finish_object(seen, object); !finished)
    return std::unexpected(in.fail_container(std::move(finished).error()));
  return in.end_container();
}

// Two passes, so that no default function runs for a read that fails on a missing key. An unseen
// nullable entry passes here like an optional one; only the array form insists on it.
Result<void> RecordCore::finish_object(std::bitset<max_fields> const& seen, void* object) const {
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (!seen[i] && entries_[i].presence == Presence::required) return std::unexpected(missing_field(entries_[i].key));
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (!seen[i]) entries_[i].field->fill_default(object);
  return {};
}

Result<void> RecordCore::read_members(BufferedMembers const& members, void* object) const {
  QUILLOP_TRY_VOID(check_width());
  std::bitset<max_fields> seen;
  for (auto const& [key, value] : members) {
    auto const index = find(key);
    if (!index) {
      if (unknown_keys_ == UnknownKeys::refuse) return std::unexpected(unknown_field(key, expected_keys_));
      continue;
    }
    auto const& entry = entries_[*index];
    if (seen[*index]) return std::unexpected(duplicate_field(entry.key));
    seen[*index] = true;
    ValueDecoder member(value, MemberOrder::as_given);
    QUILLOP_TRY_VOID(entry.field->read(member, object));
  }
  return finish_object(seen, object);
}

Result<void> RecordCore::read_array(Decoder& in, void* object) const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    auto more = in.next_element();
    if (!more) return std::unexpected(in.fail_container(std::move(more).error()));
    if (!*more) {
      // With required `id`, optional `note` and required `kind`, the array `["a"]` ends at i = 1;
      // `note` may be absent, `kind` may not, and the failure is invalid length 2.
      for (std::size_t j = i; j < entries_.size(); ++j)
        if (entries_[j].presence == Presence::required || entries_[j].presence == Presence::nullable)
          return std::unexpected(in.fail_container(invalid_length(j, array_wanted_)));
      for (std::size_t j = i; j < entries_.size(); ++j) entries_[j].field->fill_default(object);
      break;
    }
    in.push_index(i);
    auto read = entries_[i].field->read(in, object);
    in.pop_path();
    if (!read) return std::unexpected(in.fail_container(std::move(read).error()));
  }
  // After the last entry `next_element` is not asked again, so a surplus element is still ahead
  // and `end_container` refuses it.
  return in.end_container();
}

void RecordCore::write(Encoder& out, void const* object) const {
  out.begin_object();
  for (auto const& entry : entries_) {
    if (!entry.field->written(object)) continue;
    out.key(entry.key);
    entry.field->write(out, object);
  }
  out.end_object();
}

// `spellings_` is declared before `expected_list_` and thus initialised first; the list is built
// from the member because the parameter has been moved from.
EnumCore::EnumCore(std::string_view type_name, std::vector<std::string_view> spellings)
    : type_name_(type_name), spellings_(std::move(spellings)), expected_list_(names_list(spellings_.data(), spellings_.size())) {}

Result<std::size_t> EnumCore::read_index(Decoder& in) const {
  return in.read_enum(spellings_.data(), spellings_.size(), expected_list_);
}

Result<std::size_t> read_untagged(Decoder& in, std::string_view type_name, std::size_t alternative_count,
                                  Result<void> (*try_one)(Decoder& in, std::size_t index, void* context),
                                  void* context) {
  boost::json::value buffer;
  QUILLOP_TRY_VOID(in.read_value(buffer));
  for (std::size_t i = 0; i < alternative_count; ++i) {
    // The buffered value keeps the order of the text, as the alternatives would see it there.
    ValueDecoder alternative(buffer, MemberOrder::as_given);
    // The first success wins, so a narrower shape must stand before a wider one that would accept
    // it too.
    if (try_one(alternative, i, context)) return i;
  }
  return std::unexpected(in.at_path(untagged_mismatch(type_name)));
}

}  // namespace quillop::json
