#pragma once

#include <cstdint>

namespace quillop::test_support {

// A loopback port that refuses connections while this program runs: bound and never listened
// on, so no other program takes it meanwhile.
std::uint16_t refused_port();

// Another such port, different from every port this program was given so far.
std::uint16_t another_refused_port();

}  // namespace quillop::test_support
