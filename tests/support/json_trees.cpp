/*
 * Walks two JSON trees in step and stops at the first difference, which it reports with its path.
 * Each recursive call extends the path, so a mismatch deep down reads like "$.items[2]", and a
 * failed result is passed up unchanged.
 */
#include "support/json_trees.hpp"

#include "json/json.hpp"

#include <bit>
#include <cstdint>

namespace quillop::test_support {

testing::AssertionResult identical_json_trees(boost::json::value const& a, boost::json::value const& b,
                                              std::string const& at) {
  // Checked first, so int64 5 against uint64 5 fails here, and the get_ calls on b below can rely
  // on a's kind.
  if (a.kind() != b.kind())
    return testing::AssertionFailure() << at << ": " << json::serialize(a) << " and " << json::serialize(b)
                                       << " are of different kinds";
  switch (a.kind()) {
    case boost::json::kind::double_:
      // Comparing bits separates 0.0 from -0.0 and lets a NaN match a NaN with the same bits,
      // which == would not.
      if (std::bit_cast<std::uint64_t>(a.get_double()) != std::bit_cast<std::uint64_t>(b.get_double()))
        return testing::AssertionFailure() << at << ": " << a.get_double() << " against " << b.get_double();
      return testing::AssertionSuccess();
    case boost::json::kind::array: {
      auto const& left = a.get_array();
      auto const& right = b.get_array();
      if (left.size() != right.size()) return testing::AssertionFailure() << at << ": lengths differ";
      for (std::size_t i = 0; i < left.size(); ++i)
        if (auto same = identical_json_trees(left[i], right[i], at + "[" + std::to_string(i) + "]"); !same) return same;
      return testing::AssertionSuccess();
    }
    case boost::json::kind::object: {
      auto const& left = a.get_object();
      auto const& right = b.get_object();
      if (left.size() != right.size()) return testing::AssertionFailure() << at << ": sizes differ";
      for (std::size_t i = 0; i < left.size(); ++i) {
        // Members are paired by position, within range because the sizes match: {"a":1,"b":2}
        // against {"b":2,"a":1} fails at member 0.
        auto const& l = left.begin()[i];
        auto const& r = right.begin()[i];
        if (l.key() != r.key())
          return testing::AssertionFailure() << at << ": member " << i << " is " << l.key() << " against " << r.key();
        if (auto same = identical_json_trees(l.value(), r.value(), at + "." + std::string(l.key())); !same) return same;
      }
      return testing::AssertionSuccess();
    }
    default:
      // Null, booleans, integers and strings end up here; with the kinds already equal, plain
      // inequality is exact.
      if (a != b) return testing::AssertionFailure() << at << ": " << json::serialize(a) << " against " << json::serialize(b);
      return testing::AssertionSuccess();
  }
}

}  // namespace quillop::test_support
