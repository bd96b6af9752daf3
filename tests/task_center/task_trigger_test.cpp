/*
 * Pins the JSON form of a task trigger in both directions and the exact wording of its reading
 * errors. Accepted inputs are read twice, from the text and from an already parsed value, and the
 * two triggers must be equal; the text written back must match byte for byte. Malformed inputs go
 * through expect_cases, which reads the same string in the management API's context and, where the
 * row gives an IPC answer, in the IPC context too. The tests share no state, so they can run in
 * any order.
 */
#include "task_center/task_trigger.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "task_center/task_test_support.hpp"

namespace quillop::task_center {
namespace {

using testing::MalformedCase;

// The written text is often not the input. Unknown keys are dropped, a null cwd or timeoutMs is
// left out, missing args come back as an empty list, and the keys take one fixed order however the
// input had them.
TEST(TaskTrigger, reads_and_writes_its_text_form) {
  struct Case {
    std::string input;
    std::string written;
  };
  // Reading does not judge the values it accepts. The spaces in " probe " are kept, and
  // 18446744073709551615, the largest 64-bit unsigned number, is read and written without loss
  // although validate_task_trigger allows no more than 300000.
  std::vector<Case> const cases = {
      {R"({"source":{"type":"time"},"detector":{"type":"always"}})",
       R"({"source":{"type":"time"},"detector":{"type":"always"}})"},
      // Extra keys of the source and of an always detector are skipped, a "command" included.
      {R"({"detector":{"command":{"executable":"x"},"type":"always","n":1},"source":{"note":1,"type":"time"}})",
       R"({"source":{"type":"time"},"detector":{"type":"always"}})"},
      {R"({"source":{"type":"time"},"detector":{"timeoutMs":5000,"type":"command","command":{"cwd":"/w","args":["-q"],"executable":" probe "}}})",
       R"({"source":{"type":"time"},"detector":{"type":"command","command":{"executable":" probe ","args":["-q"],"cwd":"/w"},"timeoutMs":5000}})"},
      {R"({"source":{"type":"time"},"detector":{"type":"command","command":{"executable":"x","cwd":null},"timeoutMs":null}})",
       R"({"source":{"type":"time"},"detector":{"type":"command","command":{"executable":"x","args":[]}}})"},
      {R"({"source":{"type":"time"},"detector":{"type":"command","command":{"executable":"x"},"timeoutMs":18446744073709551615}})",
       R"({"source":{"type":"time"},"detector":{"type":"command","command":{"executable":"x","args":[]},"timeoutMs":18446744073709551615}})"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.input);
    auto from_text = json::from_text<TaskTrigger>(c.input);
    // An input that does not read ends the whole test here, because the lines below dereference
    // the result; the rows after it are then not tried.
    ASSERT_TRUE(from_text) << from_text.error().render(json::Rendering::with_path_and_position);
    EXPECT_EQ(json::to_text(*from_text), c.written);
    // The value() call relies on the text having just been read, so the input is known to be
    // well-formed JSON at this point.
    auto from_value = json::from_value<TaskTrigger>(json::parse(c.input).value());
    ASSERT_TRUE(from_value) << from_value.error().message();
    // The text reading is already pinned by its written form, so equality pins the value reading
    // as well.
    EXPECT_EQ(*from_value, *from_text);
  }
}

// The two ways of writing order their keys differently. The value form puts detector before source
// and args before executable, while to_text puts source first and type at the head of the
// detector, so bytes from one form cannot be compared with bytes from the other.
TEST(TaskTrigger, json_value_form_sorts_its_keys) {
  TaskTrigger trigger;
  // The source is left at its default, which the expected text shows as the time source.
  trigger.detector = CommandDetector{TaskTriggerCommand{"probe", {"a"}, "/w"}, 1000};
  EXPECT_EQ(json::serialize(json::to_value(trigger)),
            R"({"detector":{"command":{"args":["a"],"cwd":"/w","executable":"probe"},"timeoutMs":1000,"type":"command"},)"
            R"("source":{"type":"time"}})");
}

// Both contexts must give the same message, and the body context adds the path in front and the
// position behind. An error at the top level has no path, as for a third key. Errors in the
// contents of a command detector carry the path "detector" alone, even when the bad key sits
// inside command.
TEST(TaskTrigger, malformed_triggers_in_both_contexts) {
  // The column tells when an error is found. A wrong tag is refused on the spot: column 24 is the
  // closing quote of "Time". The contents of a command detector are judged when its object closes:
  // for the time-out of -1, column 99 is the detector's closing brace. Three rows have no IPC
  // answer, two for a repeated key and one because the cut-off text does not parse at all. That
  // last one is also the single row marked as a syntax error.
  testing::expect_cases<TaskTrigger>({
      {"a third key", R"({"source":{"type":"time"},"detector":{"type":"always"},"x":1})", R"(unknown field `x`, expected `source` or `detector` at line 1 column 58)", R"(unknown field `x`, expected `source` or `detector`)"},
      {"no detector", R"({"source":{"type":"time"}})", R"(missing field `detector` at line 1 column 26)", R"(missing field `detector`)"},
      {"source as a bare string", R"({"source":"time","detector":{"type":"always"}})", R"(source: invalid type: string "time", expected internally tagged enum TaskTriggerSource at line 1 column 16)", R"(invalid type: string "time", expected internally tagged enum TaskTriggerSource)"},
      {"source tag with a capital", R"({"source":{"type":"Time"},"detector":{"type":"always"}})", R"(source.type: unknown variant `Time`, expected `time` at line 1 column 24)", R"(unknown variant `Time`, expected `time`)"},
      {"source without tag", R"({"source":{},"detector":{"type":"always"}})", R"(source: missing field `type` at line 1 column 12)", R"(missing field `type`)"},
      {"source tag not a string", R"({"source":{"type":1},"detector":{"type":"always"}})", R"(source.type: invalid type: integer `1`, expected variant identifier at line 1 column 19)", R"(invalid type: integer `1`, expected variant identifier)"},
      {"detector tag with a capital", R"({"source":{"type":"time"},"detector":{"type":"Command"}})", R"(detector.type: unknown variant `Command`, expected `always` or `command` at line 1 column 54)", R"(unknown variant `Command`, expected `always` or `command`)"},
      {"command detector without command", R"({"source":{"type":"time"},"detector":{"type":"command"}})", R"(detector: missing field `command` at line 1 column 55)", R"(missing field `command`)"},
      {"command detector with an extra key", R"({"source":{"type":"time"},"detector":{"type":"command","command":{"executable":"x"},"extra":1}})", R"(detector: unknown field `extra`, expected `command` or `timeoutMs` at line 1 column 94)", R"(unknown field `extra`, expected `command` or `timeoutMs`)"},
      {"command with an extra key", R"({"source":{"type":"time"},"detector":{"type":"command","command":{"executable":"x","y":2}}})", R"(detector: unknown field `y`, expected one of `executable`, `args`, `cwd` at line 1 column 90)", R"(unknown field `y`, expected one of `executable`, `args`, `cwd`)"},
      {"negative time-out", R"({"source":{"type":"time"},"detector":{"type":"command","command":{"executable":"x"},"timeoutMs":-1}})", R"(detector: invalid value: integer `-1`, expected u64 at line 1 column 99)", R"(invalid value: integer `-1`, expected u64)"},
      {"fractional time-out", R"({"source":{"type":"time"},"detector":{"type":"command","command":{"executable":"x"},"timeoutMs":1.5}})", R"(detector: invalid type: floating point `1.5`, expected u64 at line 1 column 100)", R"(invalid type: floating point `1.5`, expected u64)"},
      {"args null", R"({"source":{"type":"time"},"detector":{"type":"command","command":{"executable":"x","args":null}}})", R"(detector: invalid type: null, expected a sequence at line 1 column 96)", R"(invalid type: null, expected a sequence)"},
      {"command without executable", R"({"source":{"type":"time"},"detector":{"command":{"args":[]},"type":"command"}})", R"(detector: missing field `executable` at line 1 column 77)", R"(missing field `executable`)"},
      {"command as a string", R"({"source":{"type":"time"},"detector":{"type":"command","command":"x"}})", R"(detector: invalid type: string "x", expected struct TaskTriggerCommand at line 1 column 69)", R"(invalid type: string "x", expected struct TaskTriggerCommand)"},
      {"tag given twice", R"({"source":{"type":"time"},"detector":{"type":"always","type":"always"}})", R"(detector: duplicate field `type` at line 1 column 60)", std::nullopt},
      {"command given twice", R"({"source":{"type":"time"},"detector":{"type":"command","command":{"executable":"a"},"command":{"executable":"b"}}})", R"(detector: duplicate field `command` at line 1 column 113)", std::nullopt},
      {"detector as a string", R"({"source":{"type":"time"},"detector":"always"})", R"(detector: invalid type: string "always", expected internally tagged enum TaskTriggerDetector at line 1 column 45)", R"(invalid type: string "always", expected internally tagged enum TaskTriggerDetector)"},
      {"text ending early", R"({"source":{"type":"time"},"detector":{"type":"always")", R"(detector: EOF while parsing an object at line 1 column 53)", std::nullopt, true},
      {"not an object", R"(5)", R"(invalid type: integer `5`, expected struct TaskTrigger at line 1 column 1)", R"(invalid type: integer `5`, expected struct TaskTrigger)"},
  });
}

}  // namespace
}  // namespace quillop::task_center
