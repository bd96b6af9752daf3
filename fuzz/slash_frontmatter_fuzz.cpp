// Feeds arbitrary bytes to the front matter reader of the slash-command listing and to its
// heading search. Checks that nothing crashes, throws or hangs (the YAML reader throws on
// malformed text and recurses on nesting), that the shortcut for simple "key: value" lines
// answers as the YAML reader does, that leading white space never changes the reading, and
// that a heading is one line.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "skills/slash.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  namespace slash = quillop::skills::slash;
  std::string_view const text(reinterpret_cast<char const*>(data), size);

  auto const parsed = slash::parse_yaml_block(text);
  auto const by_reader = slash::parse_yaml_block_with_reader(text);
  if (parsed.name != by_reader.name || parsed.description != by_reader.description) std::abort();
  auto const indented = slash::parse_yaml_block(" \n\t" + std::string(text));
  if (parsed.name != indented.name || parsed.description != indented.description) std::abort();

  if (auto const heading = slash::first_heading(text)) {
    if (heading->find('\n') != std::string::npos) std::abort();
  }
  return 0;
}
