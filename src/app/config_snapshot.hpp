#pragma once

// A lock-free read of `config.json` for the start-up steps that only peek at a few keys:
// the file's JSON value as the configuration reader gives it, or nothing when there is no
// home folder or the file cannot be read. Writers replace the file whole by a rename, so a
// read sees the old or the new content, never a mix.

#include <filesystem>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

namespace quillop::app {

std::optional<boost::json::value> read_config_snapshot(std::filesystem::path const& data_folder);
std::optional<boost::json::value> read_config_snapshot();

}  // namespace quillop::app
