#include "config/config_json.hpp"

#include "json/json.hpp"

namespace quillop::config::config_io {

std::expected<boost::json::value, std::string> parse_config_text(std::string_view text) {
  return parse_config_text(text, boost::json::storage_ptr());
}

std::expected<boost::json::value, std::string> parse_config_text(std::string_view text, boost::json::storage_ptr storage) {
  auto parsed = json::parse(text, std::move(storage));
  if (!parsed) return std::unexpected(parsed.error().render(json::Rendering::with_position));
  return std::move(*parsed);
}

std::string write_config_text(boost::json::value const& value) {
  return json::serialize(value, json::Layout::pretty, json::KeyOrder::sorted);
}

}  // namespace quillop::config::config_io
