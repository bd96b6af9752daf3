#pragma once

// Decoding of a command's arguments from its payload, in the words every command answers
// with. A failure reads
//
//   invalid args `<key>` for command `<command>`: <inner>
//
// where <inner> is "command <command> missing required key <key>" for a required argument
// that is absent (also when the payload is not an object), the JSON reader's
// description of a value of the wrong shape, or "command <command> expected a value for
// key <key> but the IPC call used a bytes payload". Members no argument names are ignored.

#include "framework/ipc.hpp"
#include "json/json.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillop::framework {

class CommandArgs {
 public:
  // Both must outlive the decoder.
  CommandArgs(std::string_view command, Payload const& payload) : command_(command), payload_(payload) {}

  // T is any type the JSON reader has a codec for: texts, booleans, integers (range
  // checked), doubles, held JSON values, optionals, vectors, described records.
  template <typename T>
  std::expected<T, std::string> required(std::string_view key) const {
    auto found = lookup(key);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(frame(key, missing_text(key)));
    auto read = quillop::json::from_value<T>(**found);
    if (!read) return std::unexpected(frame(key, read.error().render(quillop::json::Rendering::message_only)));
    return std::move(*read);
  }

  // Absent and null both give no value.
  template <typename T>
  std::expected<std::optional<T>, std::string> optional(std::string_view key) const {
    auto found = lookup(key);
    if (!found) return std::unexpected(found.error());
    if (!*found || (*found)->is_null()) return std::optional<T>();
    auto read = quillop::json::from_value<T>(**found);
    if (!read) return std::unexpected(frame(key, read.error().render(quillop::json::Rendering::message_only)));
    return std::optional<T>(std::move(*read));
  }

 private:
  // The member for `key` (null when absent), or the bytes-payload failure.
  std::expected<boost::json::value const*, std::string> lookup(std::string_view key) const;
  std::string frame(std::string_view key, std::string_view inner) const;
  std::string missing_text(std::string_view key) const;

  std::string_view command_;
  Payload const& payload_;
};

}  // namespace quillop::framework
