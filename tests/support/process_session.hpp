#pragma once

// What the tests read of a terminal's session from /proc: the processes in it, zombies
// included, so "nothing is left" also means "nothing is left unreaped".

#include <vector>

namespace quillop::test_support {

std::vector<int> session_members(int session);

}  // namespace quillop::test_support
