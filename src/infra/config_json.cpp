#include "infra/config_json.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/stream_parser.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <cmath>
#include <vector>

namespace quillop::config_io {

namespace {

constexpr auto kNeedsEscape = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

void write_string(std::string& out, std::string_view text) {
  out += '"';
  char const* const data = text.data();
  std::size_t const size = text.size();
  std::size_t run = 0;  // start of the pending run of characters that need no escape
  for (std::size_t i = 0;; ++i) {
    while (i < size && !kNeedsEscape[static_cast<unsigned char>(data[i])]) ++i;
    out.append(data + run, i - run);
    if (i == size) break;
    run = i + 1;
    switch (auto const c = static_cast<unsigned char>(data[i])) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
    }
  }
  out += '"';
}

void write_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buffer[64];
  auto const [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string_view const text(buffer, static_cast<std::size_t>(end - buffer));
  out += text;
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void indent(std::string& out, int depth) {
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void write_value(std::string& out, boost::json::value const& value, int depth) {
  switch (value.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += value.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: fmt::format_to(std::back_inserter(out), "{}", value.get_int64()); break;
    case boost::json::kind::uint64: fmt::format_to(std::back_inserter(out), "{}", value.get_uint64()); break;
    case boost::json::kind::double_: write_double(out, value.get_double()); break;
    case boost::json::kind::string: write_string(out, value.get_string()); break;
    case boost::json::kind::array: {
      auto const& array = value.get_array();
      if (array.empty()) {
        out += "[]";
        break;
      }
      out += "[\n";
      for (std::size_t i = 0; i < array.size(); ++i) {
        indent(out, depth + 1);
        write_value(out, array[i], depth + 1);
        out += i + 1 < array.size() ? ",\n" : "\n";
      }
      indent(out, depth);
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      auto const& object = value.get_object();
      if (object.empty()) {
        out += "{}";
        break;
      }
      std::vector<boost::json::key_value_pair const*> members;
      members.reserve(object.size());
      for (auto const& member : object) members.push_back(&member);
      std::sort(members.begin(), members.end(),
                [](auto const* a, auto const* b) { return std::string_view(a->key()) < std::string_view(b->key()); });
      out += "{\n";
      for (std::size_t i = 0; i < members.size(); ++i) {
        indent(out, depth + 1);
        write_string(out, members[i]->key());
        out += ": ";
        write_value(out, members[i]->value(), depth + 1);
        out += i + 1 < members.size() ? ",\n" : "\n";
      }
      indent(out, depth);
      out += '}';
      break;
    }
  }
}

// Line and column (both from 1) of the byte at `offset`.
std::pair<std::size_t, std::size_t> position_of(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return {line, column};
}

}  // namespace

std::expected<boost::json::value, std::string> parse_config_text(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = 128;
  // The parser's own scratch space; the value itself is allocated normally.
  unsigned char scratch[4096];
  boost::json::stream_parser parser({}, options, scratch, sizeof scratch);
  // The whole tree comes from one arena owned by the value: a configuration is read,
  // changed a little and dropped, so per-node allocation only costs time.
  parser.reset(boost::json::make_shared_resource<boost::json::monotonic_resource>());
  boost::system::error_code error;
  std::size_t consumed = parser.write_some(text.data(), text.size(), error);
  if (!error && consumed < text.size()) {
    // The reader stops after a complete value; only white space may follow it.
    auto const rest = text.find_first_not_of(" \t\n\r", consumed);
    if (rest != std::string_view::npos) {
      consumed = rest;
      error = boost::json::error::extra_data;
    }
  }
  if (!error) parser.finish(error);
  if (error) {
    auto const [line, column] = position_of(text, consumed);
    return std::unexpected(fmt::format("{} at line {} column {}", error.message(), line, column));
  }
  return parser.release();
}

std::string write_config_text(boost::json::value const& value) {
  std::string out;
  out.reserve(4096);
  write_value(out, value, 0);
  return out;
}

}  // namespace quillop::config_io
