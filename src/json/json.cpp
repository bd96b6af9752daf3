/*
 * Turns JSON text into a value, and produces the value that writing and re-reading would give
 * without making the text. Parsing runs a TextDecoder over the input and then has it check the
 * end. The read-back walks an existing value recursively, pushing normalized copies of its leaves
 * on a stack and folding them into arrays and objects on the way up. The first refusal in that
 * walk ends it, and the partly filled stack is dropped.
 */
#include "json/json.hpp"

#include "base/try.hpp"
#include "text/utf8.hpp"

#include <boost/json/value_stack.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace quillop::json {

Result<boost::json::value> parse(std::string_view text, ReadOptions const& options) {
  // A default storage_ptr selects Boost.JSON's default memory resource.
  return parse(text, boost::json::storage_ptr(), options);
}

Result<boost::json::value> parse(std::string_view text, boost::json::storage_ptr storage, ReadOptions const& options) {
  TextDecoder in(text, options);
  // The storage is fixed at construction, so what is read lands in the caller's resource. A
  // storage_ptr made from a plain resource pointer does not own it, and that resource must then
  // outlive the result.
  boost::json::value out(std::move(storage));
  QUILLOP_TRY_VOID(in.read_value(out));
  // Runs after the value is read, because only then can leftover text be told from the value
  // itself.
  QUILLOP_TRY_VOID(in.finish());
  return out;
}

namespace {

// Builds the read-back value bottom-up on a value stack, as the reader does, so objects are
// made once with their members known.
class ReadBack {
 public:
  ReadBack(boost::json::storage_ptr storage, std::size_t depth_allowance) : depth_allowance_(depth_allowance) {
    // Must come before the first push, as the stack builds its values in the storage given here.
    stack_.reset(std::move(storage));
  }

  // On true exactly one value has been added to the stack, which the container cases rely on when
  // they fold by count. On false the stack may hold leftovers and must not be released. Depth is
  // the number of containers around the value: with an allowance of 3, containers at depths 0 and
  // 1 pass and one at depth 2 is refused.
  bool push(boost::json::value const& value, std::size_t depth) {
    switch (value.kind()) {
      case boost::json::kind::null: stack_.push_null(); return true;
      case boost::json::kind::bool_: stack_.push_bool(value.get_bool()); return true;
      case boost::json::kind::int64: stack_.push_int64(value.get_int64()); return true;
      case boost::json::kind::uint64: {
        auto const number = value.get_uint64();
        if (number <= static_cast<std::uint64_t>(INT64_MAX))
          stack_.push_int64(static_cast<std::int64_t>(number));
        else
          stack_.push_uint64(number);
        return true;
      }
      case boost::json::kind::double_:
        if (std::isfinite(value.get_double()))
          stack_.push_double(value.get_double());
        else
          stack_.push_null();
        return true;
      case boost::json::kind::string: {
        auto const& text = value.get_string();
        if (!text::is_valid_utf8(std::string_view(text.data(), text.size()))) return false;
        stack_.push_string(text);
        return true;
      }
      case boost::json::kind::array: {
        // The reader refuses the container that uses up its allowance.
        if (depth + 1 >= depth_allowance_) return false;
        auto const& array = value.get_array();
        for (auto const& element : array)
          if (!push(element, depth + 1)) return false;
        // Replaces the top array.size() values by one array; an empty array folds nothing.
        stack_.push_array(array.size());
        return true;
      }
      case boost::json::kind::object: {
        if (depth + 1 >= depth_allowance_) return false;
        auto const& object = value.get_object();
        auto const* const members = object.begin();
        std::size_t const count = object.size();
        auto const key_of = [](boost::json::key_value_pair const& member) {
          return std::string_view(member.key().data(), member.key().size());
        };
        bool in_order = true;
        // Checks neighbours first, so an object already in order needs no pointer vector and no
        // sort.
        for (std::size_t i = 1; i < count && in_order; ++i) in_order = key_of(members[i - 1]) < key_of(members[i]);
        std::vector<boost::json::key_value_pair const*> sorted;
        if (!in_order) {
          sorted.reserve(count);
          for (std::size_t i = 0; i < count; ++i) sorted.push_back(&members[i]);
          // Sorts pointers, leaving the source object untouched and copying no members.
          // string_view compares chars as unsigned bytes, so non-ASCII keys follow ASCII ones.
          std::sort(sorted.begin(), sorted.end(), [&](auto const* a, auto const* b) { return key_of(*a) < key_of(*b); });
        }
        for (std::size_t i = 0; i < count; ++i) {
          auto const& member = in_order ? members[i] : *sorted[i];
          if (!text::is_valid_utf8(key_of(member))) return false;
          // Each key goes directly before its value, since push_object folds the top entries as
          // count key and value pairs.
          stack_.push_key(member.key());
          if (!push(member.value(), depth + 1)) return false;
        }
        stack_.push_object(count);
        return true;
      }
    }
    return false;
  }

  boost::json::value release() { return stack_.release(); }

 private:
  std::size_t const depth_allowance_;
  boost::json::value_stack stack_;
};

}  // namespace

std::optional<boost::json::value> read_back_value(boost::json::value const& value, boost::json::storage_ptr storage,
                                                  ReadOptions const& options) {
  ReadBack read_back(std::move(storage), options.depth_allowance);
  // The outermost value starts at depth 0, and release is reached only after success, when that
  // one finished value is on the stack.
  if (!read_back.push(value, 0)) return std::nullopt;
  return read_back.release();
}

}  // namespace quillop::json
