/*
 * Walks a parsed boost::json tree in place and answers the Decoder calls from it, without going
 * back to text. A single cursor, next_, points at the value to be read; the scalar readers look at
 * it and leave it where it is, while next_key and next_element move it through the innermost open
 * container. begin_container pushes a frame that remembers the container and how far the walk has
 * got, and end_container or fail_container pops it. Callers therefore open a container, step to a
 * member or element, read it, and close the container at the end.
 */
#include "json/value_decoder.hpp"

#include <algorithm>

#include <boost/json/value.hpp>

namespace quillop::json {

namespace {

std::string describe(boost::json::value const& value) {
  switch (value.kind()) {
    case boost::json::kind::null: return found_null();
    case boost::json::kind::bool_: return found_boolean(value.get_bool());
    case boost::json::kind::int64: return found_integer(value.get_int64());
    case boost::json::kind::uint64: return found_unsigned(value.get_uint64());
    case boost::json::kind::double_: return found_floating(value.get_double());
    case boost::json::kind::string: {
      auto const& text = value.get_string();
      return found_string(std::string_view(text.data(), text.size()));
    }
    case boost::json::kind::array: return found_sequence();
    case boost::json::kind::object: return found_map();
  }
  // Reached only if kind() gives a value outside the cases above, since the switch has no default.
  return {};
}

std::string_view view(boost::json::string_view text) { return std::string_view(text.data(), text.size()); }

}  // namespace

// Only the address of root is kept, and frames later point into the same tree, so root must
// outlive the decoder and stay unchanged while it is read.
ValueDecoder::ValueDecoder(boost::json::value const& root, MemberOrder order) : order_(order), next_(&root) {}

Error ValueDecoder::locate(Error error) { return at_path(std::move(error)); }

Result<Next> ValueDecoder::peek() {
  // The cursor is null between opening a container and the first step into it, and again after a
  // container closes.
  if (next_ == nullptr) return Next::end;
  switch (next_->kind()) {
    case boost::json::kind::null: return Next::null;
    case boost::json::kind::bool_: return Next::boolean;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return Next::number;
    case boost::json::kind::string: return Next::string;
    case boost::json::kind::array: return Next::array;
    case boost::json::kind::object: return Next::object;
  }
  return Next::other;
}

Result<void> ValueDecoder::need_value() const {
  // Readers call only after the container said a value follows.
  if (next_ == nullptr) return std::unexpected(Error::data("no value to read"));
  return {};
}

Result<std::string_view> ValueDecoder::read_string(std::string_view wanted) {
  if (auto ok = need_value(); !ok) return std::unexpected(std::move(ok).error());
  // The result views the characters held by the tree; nothing is copied, so it is good only as
  // long as that string is.
  if (next_->is_string()) return view(next_->get_string());
  return std::unexpected(locate(invalid_type(describe(*next_), wanted)));
}

Result<bool> ValueDecoder::read_bool(std::string_view wanted) {
  if (auto ok = need_value(); !ok) return std::unexpected(std::move(ok).error());
  if (next_->is_bool()) return next_->get_bool();
  return std::unexpected(locate(invalid_type(describe(*next_), wanted)));
}

Result<Number> ValueDecoder::read_number(std::string_view wanted) {
  if (auto ok = need_value(); !ok) return std::unexpected(std::move(ok).error());
  Number number;
  switch (next_->kind()) {
    case boost::json::kind::int64:
      // Non-negative integers are reported as unsigned whichever way the tree stores them, so
      // callers see one form: int64 5 gives unsigned_integer 5, as uint64 5 does, and only
      // negatives such as -5 give signed_integer.
      if (next_->get_int64() >= 0) {
        number.kind = Number::Kind::unsigned_integer;
        number.unsigned_value = static_cast<std::uint64_t>(next_->get_int64());
      } else {
        number.kind = Number::Kind::signed_integer;
        number.signed_value = next_->get_int64();
      }
      return number;
    case boost::json::kind::uint64:
      number.kind = Number::Kind::unsigned_integer;
      number.unsigned_value = next_->get_uint64();
      return number;
    case boost::json::kind::double_:
      number.kind = Number::Kind::floating;
      number.floating_value = next_->get_double();
      return number;
    default: return std::unexpected(locate(invalid_type(describe(*next_), wanted)));
  }
}

Result<void> ValueDecoder::read_null() {
  if (auto ok = need_value(); !ok) return ok;
  if (next_->is_null()) return {};
  return std::unexpected(locate(invalid_type(describe(*next_), "null")));
}

Result<void> ValueDecoder::read_value(boost::json::value& out) {
  if (auto ok = need_value(); !ok) return ok;
  // A deep copy, so out does not depend on the tree afterwards.
  out = *next_;
  return {};
}

// The tree is already parsed, so there is nothing to consume; the next step in the container moves
// the cursor past this value.
Result<void> ValueDecoder::skip() { return need_value(); }

// Accepts a variant either as a string or as an object with one member whose value is null, and
// returns its index in spellings. With spellings "on" and "off", both "off" and {"off": null} give
// 1. If a spelling is repeated, the first index wins.
Result<std::size_t> ValueDecoder::read_enum(std::string_view const* spellings, std::size_t count,
                                            std::string_view expected_list) {
  if (auto ok = need_value(); !ok) return std::unexpected(std::move(ok).error());
  auto match = [&](std::string_view text) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < count; ++i)
      if (spellings[i] == text) return i;
    return std::nullopt;
  };
  if (next_->is_string()) {
    auto const text = view(next_->get_string());
    if (auto index = match(text)) return *index;
    return std::unexpected(locate(unknown_variant(text, expected_list)));
  }
  if (next_->is_object()) {
    auto const& object = next_->get_object();
    // An empty object is refused here too, which makes the begin() below safe to dereference.
    if (object.size() != 1) return std::unexpected(locate(invalid_value(found_map(), "map with a single key")));
    auto const& member = *object.begin();
    auto const index = match(view(member.key()));
    if (!index) return std::unexpected(locate(unknown_variant(view(member.key()), expected_list)));
    if (!member.value().is_null()) {
      // The key is on the path only while the error is located, so the error refers to the
      // member's value; popping must come after locate and before the return to keep the path
      // balanced.
      push_key(spellings[*index]);
      auto error = locate(invalid_type(describe(member.value()), "unit"));
      pop_path();
      return std::unexpected(std::move(error));
    }
    return *index;
  }
  return std::unexpected(locate(invalid_type(describe(*next_), "string or map")));
}

Result<ContainerKind> ValueDecoder::begin_container(Accept accept, std::string_view wanted) {
  if (auto ok = need_value(); !ok) return std::unexpected(std::move(ok).error());
  bool const object = next_->is_object() && accept != Accept::array;
  bool const array = next_->is_array() && accept != Accept::object;
  if (!object && !array) return std::unexpected(locate(invalid_type(describe(*next_), wanted)));
  // The frame starts at position 0 and holds a pointer to the container, because next_ is about to
  // be cleared.
  Frame frame{object ? ContainerKind::object : ContainerKind::array, next_, {}, 0};
  if (object) {
    auto const& members = next_->get_object();
    frame.order.resize(members.size());
    // order lists member positions in the sequence next_key will give them. It starts as the
    // stored order; sorting rearranges only these indexes, never the tree, so keys "b", "a" turn
    // {0, 1} into {1, 0}. Object keys are unique, so the unstable sort still has one possible
    // result.
    for (std::size_t i = 0; i < members.size(); ++i) frame.order[i] = i;
    if (order_ == MemberOrder::sorted) {
      auto const* base = members.begin();
      std::sort(frame.order.begin(), frame.order.end(),
                [base](std::size_t a, std::size_t b) { return view(base[a].key()) < view(base[b].key()); });
    }
  }
  frames_.push_back(std::move(frame));
  // Until next_key or next_element picks a child, a read fails with "no value to read" instead of
  // seeing the container itself again.
  next_ = nullptr;
  return frames_.back().kind;
}

// Needs an open object as the innermost frame. Returning a key also puts the cursor on its value,
// and an empty optional means the members have run out.
Result<std::optional<std::string_view>> ValueDecoder::next_key() {
  auto& frame = frames_.back();
  auto const& object = frame.container->get_object();
  if (frame.next >= frame.order.size()) return std::optional<std::string_view>();
  auto const& member = object.begin()[frame.order[frame.next++]];
  next_ = &member.value();
  return std::optional<std::string_view>(view(member.key()));
}

Result<bool> ValueDecoder::next_element() {
  auto& frame = frames_.back();
  auto const& array = frame.container->get_array();
  if (frame.next >= array.size()) return false;
  next_ = &array[frame.next++];
  return true;
}

Result<void> ValueDecoder::end_container() {
  // Moved out before the pop because the length check below still needs it.
  auto const frame = std::move(frames_.back());
  frames_.pop_back();
  next_ = nullptr;
  // An array closed before its last element was taken is an error: stopping after 2 of 3 reports
  // length 3. Members left over in an object are not checked.
  if (frame.kind == ContainerKind::array && frame.next < frame.container->get_array().size())
    return std::unexpected(locate(invalid_length(frame.container->get_array().size(), "fewer elements in array")));
  return {};
}

// Leaves a container after a failure without the leftover check of end_container, so the caller's
// error is the one that comes back. An empty frame stack is tolerated.
Error ValueDecoder::fail_container(Error error) {
  if (!frames_.empty()) frames_.pop_back();
  next_ = nullptr;
  return at_path(std::move(error));
}

}  // namespace quillop::json
