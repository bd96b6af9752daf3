#pragma once

// Internally tagged objects: one member, the tag, names the variant and may stand anywhere in
// the object; the variant's own members stand beside it. Since the variant is known only once
// the tag has been met, the other members are buffered, parsed, and read afterwards:
//
//   QUILLOP_TRY(auto form, in.begin_container(Accept::object, "internally tagged enum Detector"));
//   QUILLOP_TRY(auto rest, json::read_tagged_rest(in, form, tag));  // the container is left open
//   auto variant = json::read_variant(rest, command);          // no path of its own
//   if (!variant) return std::unexpected(in.fail_container(std::move(variant).error()));
//   return in.end_container();
//
// Where the array form is taken as well, the tag is its first element and the variant's
// values follow in the variant's order.

#include <cstddef>
#include <string_view>
#include <type_traits>

#include <boost/json/value.hpp>

#include "json/record.hpp"

namespace quillop::json {

struct TagDescription {
  std::string_view key;  // "type", "kind"
  std::string_view const* names = nullptr;  // the variants' tags, in declared order
  std::size_t count = 0;
};

// What the tag left: the other members (object form) or the elements after the tag (array).
struct TaggedRest {
  std::size_t tag = 0;  // index into the description's names
  ContainerKind form = ContainerKind::object;
  BufferedMembers members;      // object form, in the order given
  boost::json::value elements;  // array form: an array
};

// Requires: `in` has just entered `form` (begin_container's answer). Reads it to its end
// and leaves it open for the caller's end_container or fail_container. A missing tag is
// "missing field `{key}`", a second one "duplicate field `{key}`", a tag that names no variant
// "unknown variant `{text}`, expected {names}"; those failures have already left the container.
Result<TaggedRest> read_tagged_rest(Decoder& in, ContainerKind form, TagDescription const& tag);

// Reads a described variant record from the rest: the members under the object-form rules of
// the record, in their order, or the elements as its array form. The failure carries the
// message alone, for the caller to place on the tagged object.
Result<void> read_variant_record(RecordCore const& record, TaggedRest const& rest, void* object);

template <DescribedRecord T>
Result<void> read_variant(TaggedRest const& rest, T& out) {
  T value{};
  if (auto read = read_variant_record(json_record(std::type_identity<T>{}), rest, &value); !read) return read;
  out = std::move(value);
  return {};
}

}  // namespace quillop::json
