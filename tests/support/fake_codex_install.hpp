#pragma once

// Plants a managed runtime install under a home folder for tests: the fake tool of
// tests/fake_codex as the executable and an install record that proves it, or a record
// changed as a case needs.

#include <filesystem>
#include <string>

#include <boost/json/object.hpp>

namespace quillop::test_support {

// The fake tool in the source tree.
std::filesystem::path fake_codex_tool();

// `<home>/.quillop/runtimes/codex`.
std::filesystem::path fake_runtime_root(std::filesystem::path const& home);

// A record that proves a linux-x64 install of `version` whose executable is "codex".
boost::json::object proven_install_record(std::string const& version = "0.146.0");

// Copies the fake tool to `<root>/<version>/<platform>/<relative>` (mode 0755) and writes
// `record` as installed.json. Returns the executable's path.
std::filesystem::path plant_fake_codex(std::filesystem::path const& home,
                                       boost::json::object const& record = proven_install_record(),
                                       std::string const& relative = "codex");

// Writes installed.json alone, as the text given.
void write_install_record_text(std::filesystem::path const& home, std::string const& text);

// `<home>/.quillop/codex`, made if missing: where the fake tool's steering files go.
std::filesystem::path fake_codex_home(std::filesystem::path const& home);

}  // namespace quillop::test_support
