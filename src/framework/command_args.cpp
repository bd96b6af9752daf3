#include "framework/command_args.hpp"

#include <fmt/format.h>

namespace quillop::framework {

std::expected<boost::json::value const*, std::string> CommandArgs::lookup(std::string_view key) const {
  auto const* json = std::get_if<boost::json::value>(&payload_);
  if (!json)
    return std::unexpected(frame(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_, key)));
  if (!json->is_object()) return static_cast<boost::json::value const*>(nullptr);
  return json->as_object().if_contains(key);
}

std::string CommandArgs::frame(std::string_view key, std::string_view inner) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, inner);
}

std::string CommandArgs::missing_text(std::string_view key) const {
  return fmt::format("command {} missing required key {}", command_, key);
}

}  // namespace quillop::framework
