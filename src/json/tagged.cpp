/*
 * Splits an internally tagged object or array into its tag and everything else, then reads the
 * variant's record from what was kept. `read_tagged_rest` resolves the tag to an index while
 * buffering the other members or elements as parsed values; `read_variant_record` replays them
 * later, once the caller has picked a record by that index. The container opened by the caller
 * stays open after a successful split, and failures inside it go through `fail_container`.
 */
#include "json/tagged.hpp"

#include <optional>
#include <string>
#include <utility>

#include "base/try.hpp"
#include "json/value_decoder.hpp"

namespace quillop::json {

namespace {

// The tag's value: a string naming one of the variants.
Result<std::size_t> read_tag(Decoder& in, TagDescription const& tag) {
  QUILLOP_TRY(std::string_view text, in.read_string("variant identifier"));
  for (std::size_t i = 0; i < tag.count; ++i)
    if (tag.names[i] == text) return i;
  std::string const given(text);
  return std::unexpected(in.locate(unknown_variant(given, names_list(tag.names, tag.count))));
}

Result<TaggedRest> read_object_rest(Decoder& in, TagDescription const& tag) {
  TaggedRest rest;
  // Optional, since 0 is a valid index and could not mean that no tag has been met.
  std::optional<std::size_t> found;
  for (;;) {
    auto key = in.next_key();
    if (!key) return std::unexpected(in.fail_container(std::move(key).error()));
    if (!*key) break;
    if (**key == tag.key) {
      if (found) return std::unexpected(in.fail_container(duplicate_field(tag.key)));
      in.push_key(tag.key);
      auto index = read_tag(in, tag);
      in.pop_path();
      if (!index) return std::unexpected(in.fail_container(std::move(index).error()));
      found = *index;
      continue;
    }
    // `next_key` answers a view that reading the value may overwrite; the copy also serves
    // `push_key`, which needs the name until `pop_path`.
    std::string name(**key);
    in.push_key(name);
    boost::json::value value;
    auto read = in.read_value(value);
    in.pop_path();
    if (!read) return std::unexpected(in.fail_container(std::move(read).error()));
    rest.members.emplace_back(std::move(name), std::move(value));
  }
  if (!found) return std::unexpected(in.fail_container(missing_field(tag.key)));
  rest.tag = *found;
  rest.form = ContainerKind::object;
  return rest;
}

Result<TaggedRest> read_array_rest(Decoder& in, TagDescription const& tag) {
  TaggedRest rest;
  rest.form = ContainerKind::array;
  auto more = in.next_element();
  if (!more) return std::unexpected(in.fail_container(std::move(more).error()));
  if (!*more) return std::unexpected(in.fail_container(missing_field(tag.key)));
  // The tag is element 0, so the buffered values start at position 1: in `["x",5]` the 5 has path
  // index 1 but becomes `elements[0]`.
  in.push_index(0);
  auto index = read_tag(in, tag);
  in.pop_path();
  if (!index) return std::unexpected(in.fail_container(std::move(index).error()));
  rest.tag = *index;
  // Made an array at once, so that a tag with nothing after it leaves `[]` rather than the null a
  // default value holds.
  auto& elements = rest.elements.emplace_array();
  for (std::size_t position = 1;; ++position) {
    more = in.next_element();
    if (!more) return std::unexpected(in.fail_container(std::move(more).error()));
    if (!*more) break;
    in.push_index(position);
    boost::json::value value;
    auto read = in.read_value(value);
    in.pop_path();
    if (!read) return std::unexpected(in.fail_container(std::move(read).error()));
    elements.push_back(std::move(value));
  }
  return rest;
}

}  // namespace

Result<TaggedRest> read_tagged_rest(Decoder& in, ContainerKind form, TagDescription const& tag) {
  return form == ContainerKind::object ? read_object_rest(in, tag) : read_array_rest(in, tag);
}

Result<void> read_variant_record(RecordCore const& record, TaggedRest const& rest, void* object) {
  // The buffered values have paths of their own; the tagged object is where the caller
  // places the failure, as it would any failure of the object as a whole.
  auto const strip = [](Error error) { return Error::data(error.message()); };
  if (rest.form == ContainerKind::object) {
    if (auto read = record.read_members(rest.members, object); !read) return std::unexpected(strip(std::move(read).error()));
    return {};
  }
  // The elements no longer hold the tag, so the record's first field takes the first of them.
  ValueDecoder in(rest.elements, MemberOrder::as_given);
  if (auto read = record.read(in, object); !read) return std::unexpected(strip(std::move(read).error()));
  return {};
}

}  // namespace quillop::json
