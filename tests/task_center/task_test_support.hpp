#pragma once

// Helpers shared by the task-center tests: fixture files and the two reading contexts.

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "json/json.hpp"

namespace quillop::task_center::testing {

inline std::string fixture_path(std::string_view name) {
  return std::string(QUILLOP_TEST_FIXTURES_DIR) + "/task_center/" + std::string(name);
}

inline std::string read_fixture(std::string_view name) {
  std::ifstream in(fixture_path(name), std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing fixture " << name;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// How a reading came out, rendered as the context shows it; "ok" when it read.
struct Outcome {
  std::string text;
  bool syntax = false;
};

// The management API's context: raw text, path and position.
template <class T>
Outcome read_body(std::string_view body) {
  auto read = json::from_text<T>(body);
  if (read) return {"ok"};
  return {read.error().render(json::Rendering::with_path_and_position), read.error().is_syntax()};
}

// The IPC context: the argument parsed first, then read; the message alone.
template <class T>
Outcome read_argument(std::string_view argument) {
  auto parsed = json::parse(argument);
  EXPECT_TRUE(parsed) << "the argument must parse: " << argument;
  if (!parsed) return {"unparsable"};
  auto read = json::from_value<T>(*parsed);
  if (read) return {"ok"};
  return {read.error().render(json::Rendering::message_only), read.error().is_syntax()};
}

// The text form the task file is read in: message and position.
template <class T>
std::string read_line(std::string_view line) {
  auto read = json::from_text<T>(line);
  if (read) return "ok";
  return read.error().render(json::Rendering::with_position);
}

// One malformed input, with what each context answers. An empty expectation means the
// context cannot hold the input (a repeated key in a parsed value).
struct MalformedCase {
  std::string name;
  std::string input;
  std::string body;                 // with path and position
  std::optional<std::string> ipc;   // message only
  bool body_is_syntax = false;
};

template <class T>
void expect_cases(std::initializer_list<MalformedCase> cases) {
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = read_body<T>(c.input);
    EXPECT_EQ(body.text, c.body);
    EXPECT_EQ(body.syntax, c.body_is_syntax);
    if (c.ipc) {
      EXPECT_EQ(read_argument<T>(c.input).text, *c.ipc);
    }
  }
}

}  // namespace quillop::task_center::testing
