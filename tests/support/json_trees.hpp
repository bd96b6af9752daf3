#pragma once

// Comparing JSON values as a reader of them would: kinds, member order and the sign of zero
// count, where boost::json's equality lets int64 5 equal uint64 5 and ignores member order.

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <string>

namespace quillop::test_support {

// Success when `a` and `b` are equal and alike in kind at every point, objects hold their
// members in the same order and doubles have the same bits; otherwise the first point that
// differs, as a path from "$".
testing::AssertionResult identical_json_trees(boost::json::value const& a, boost::json::value const& b,
                                              std::string const& at = "$");

}  // namespace quillop::test_support
