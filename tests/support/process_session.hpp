#pragma once

// What the tests read of a terminal's session from /proc: the processes in it, zombies
// included, so "nothing is left" also means "nothing is left unreaped".

#include <filesystem>
#include <string>
#include <vector>

namespace quillop::test_support {

std::vector<int> session_members(int session);

// The whole of a `/proc` file, or what was read of it before an error; empty when it cannot
// be opened. Read with plain calls: a stream's buffer iterator throws when the process ends
// during the read (ESRCH), which here only means it is gone.
std::string read_proc_file(std::filesystem::path const& path);

}  // namespace quillop::test_support
