// Feeds arbitrary bytes to the strict reader: as a free value, and as records read from text
// and from the parsed value. Checks that nothing crashes, that failures point inside the
// text, and that what reads writes back to text that reads to the same value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace fuzz {

namespace json = quillop::json;

enum class Mode { first, second, third };

json::Enum<Mode> const& json_enum(std::type_identity<Mode>) {
  static json::Enum<Mode> const spellings("Mode", {{Mode::first, "first"}, {Mode::second, "second"}, {Mode::third, "third"}});
  return spellings;
}

struct Inner {
  std::optional<std::int64_t> at;
  std::vector<std::string> names;
};

json::Record<Inner> const& json_record(std::type_identity<Inner>) {
  // Built once, on the first call. Plain auto stores the record by value, so the returned
  // reference does not point into the temporary the chain starts from. Unknown keys are refused
  // here but not in Outer, so an extra key fails inside "inner" and is skipped at the top level.
  static auto const record = json::Record<Inner>("Inner")
                                 .optional("at", &Inner::at)
                                 .defaulted("names", &Inner::names, json::Skip::when_empty)
                                 .refuse_unknown_keys();
  return record;
}

// The members take different paths through the codec: two integer widths, a double, a nested
// record alone and in a list, a map, and a member that holds any JSON value.
struct Outer {
  std::string name;
  Mode mode = Mode::first;
  std::optional<std::uint32_t> count;
  std::optional<Inner> inner;
  std::vector<Inner> list;
  std::map<std::string, std::uint16_t> table;
  std::optional<boost::json::value> extra;
  std::optional<double> ratio;
  bool flag = false;
};

json::Record<Outer> const& json_record(std::type_identity<Outer>) {
  static auto const record = json::Record<Outer>("Outer")
                                 .required("name", &Outer::name)
                                 .required("mode", &Outer::mode)
                                 .optional("count", &Outer::count)
                                 .optional("inner", &Outer::inner)
                                 .defaulted("list", &Outer::list, json::Skip::when_empty)
                                 .defaulted("table", &Outer::table, json::Skip::when_empty)
                                 .optional("extra", &Outer::extra)
                                 .optional("ratio", &Outer::ratio)
                                 .defaulted("flag", &Outer::flag, json::Skip::when_false);
  return record;
}

void check_position(json::Error const& error, std::string_view text) {
  auto const& position = error.position();
  if (!position) return;
  // The column is held against the length of the whole text, not of its line, so the limit is
  // loose: for a text of 5 bytes column 5 passes and 6 aborts.
  if (position->line < 1 || position->column > text.size()) std::abort();
  (void)error.render(json::Rendering::with_path_and_position);
}

void check_value_round_trip(boost::json::value const& value) {
  for (auto layout : {json::Layout::compact, json::Layout::pretty}) {
    auto const text = json::serialize(value, layout);
    auto const again = json::parse(text);
    if (!again) std::abort();
    // Both sides use the same default layout, so the pretty text is judged by the value it reads
    // back to and not by its spacing.
    if (json::serialize(*again) != json::serialize(value)) std::abort();
  }
}

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  namespace json = quillop::json;
  std::string_view const text(reinterpret_cast<char const*>(data), size);

  json::ReadOptions options;
  // The options come from the two low bits of the first byte, which also stays part of the text.
  // '{' (0x7B) sets both, a space (0x20) neither, a tab (0x09) only the first and a newline (0x0A)
  // only the second, so an object meets the other settings through leading white space.
  if (size > 0 && (data[0] & 1)) options.byte_order_mark = json::ByteOrderMark::skip;
  if (size > 0 && (data[0] & 2)) options.duplicate_keys = json::DuplicateKeys::refuse;

  auto const value = json::parse(text, options);
  if (value) {
    fuzz::check_value_round_trip(*value);
    if (auto record = json::from_value<fuzz::Outer>(*value)) {
      // Written text is compared with written text, not with the input: reading drops unknown keys
      // and writing leaves out empty lists and a false flag.
      auto const written = json::to_text(*record);
      auto const back = json::from_text<fuzz::Outer>(written);
      if (!back || json::to_text(*back) != written) std::abort();
    }
  } else {
    fuzz::check_position(value.error(), text);
  }

  // Runs whether or not the value parsed, so the direct path from text to record is tried on
  // malformed input too.
  auto const record = json::from_text<fuzz::Outer>(text, options);
  if (record) {
    auto const written = json::to_text(*record, json::Layout::pretty);
    auto const back = json::from_text<fuzz::Outer>(written);
    if (!back || json::to_text(*back) != json::to_text(*record)) std::abort();
    // Text that reads as a record is well-formed JSON (records keep the last of a repeated
    // map key, so only the refusing value reader may differ).
    if (!value && options.duplicate_keys == json::DuplicateKeys::last_wins) std::abort();
  } else {
    fuzz::check_position(record.error(), text);
  }
  return 0;
}
