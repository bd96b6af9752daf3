// Detector answers as real detectors print them: each file of the fixture folder (and the
// size and depth boundaries built here) is printed by a real `sh` and a real Node.js child,
// whose captured standard output is then checked. The expected code and message of every
// file are listed in the folder's expected.json; "ok" marks an answer that passes.

#include "task_trigger/detector_protocol.hpp"
#include "task_trigger/executable.hpp"
#include "task_trigger/task_trigger_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "process/run_and_capture.hpp"
#include "process/timings.hpp"
#include "runtime/clock.hpp"
#include "support/scratch.hpp"
#include "support/sidecar_fixture.hpp"

namespace quillop::task_trigger {
namespace {

namespace fs = std::filesystem;

// Above the runner's cap, so that the capture never hides a difference.
constexpr std::size_t kCaptureLimit = 262144 + 1;

fs::path fixture_folder() {
  return fs::path(QUILLOP_TEST_FIXTURES_DIR) / "task_trigger" / "detector_outputs";
}

struct Expected {
  std::string file;
  std::string code;  // "ok" for an answer that passes
  std::string message;
};

// The answer with one quiet decision whose checkpoint is {"k":"xx...x"}, written compactly
// in exactly `checkpoint_bytes` bytes.
std::string quiet_with_checkpoint_of(std::size_t checkpoint_bytes) {
  std::size_t const frame = std::string(R"({"k":""})").size();
  return R"({"protocolVersion":1,"control":{"decision":"quiet","reason":{"code":"a","message":"b"},"nextCheckpoint":{"k":")" +
         std::string(checkpoint_bytes - frame, 'x') + R"("}}})";
}

// An answer whose deepest value lies `levels` arrays and objects down, the outer object counted:
// the answer (1), control (2), the checkpoint (3) and arrays below it.
std::string quiet_nested(std::size_t levels) {
  std::size_t const arrays = levels - 3;
  return R"({"protocolVersion":1,"control":{"decision":"quiet","reason":{"code":"a","message":"b"},"nextCheckpoint":{"a":)" +
         std::string(arrays, '[') + std::string(arrays, ']') + "}}}";
}

std::string activate_with(std::string const& event, std::string const& handoff) {
  return R"({"protocolVersion":1,"control":{"decision":"activate","reason":{"code":"a","message":"b"},"event":)" +
         event + R"(},"handoff":)" + handoff + "}";
}

std::string event_with_id(std::string const& id) {
  return R"({"id":")" + id + R"(","kind":"k","occurredAt":"2025-03-01T08:00:00Z"})";
}

constexpr char const* kEvent = R"({"id":"e","kind":"k","occurredAt":"2025-03-01T08:00:00Z"})";

std::string repeat(std::string const& unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// The boundaries, too large for fixture files, built into `folder`.
std::vector<Expected> write_boundary_outputs(fs::path const& folder) {
  struct Built {
    std::string file;
    std::string output;
    std::string code;
    std::string message;
  };
  std::string const quiet_with_event_and_large_checkpoint = [] {
    std::string text = quiet_with_checkpoint_of(65537);
    text.insert(text.find(R"(,"nextCheckpoint")"), std::string(R"(,"event":)") + kEvent);
    return text;
  }();
  std::vector<Built> const built = {
      {"checkpoint_65536_bytes", quiet_with_checkpoint_of(65536), "ok", ""},
      {"checkpoint_65537_bytes", quiet_with_checkpoint_of(65537), "detector_checkpoint_too_large",
       "nextCheckpoint exceeds 65536 bytes"},
      {"quiet_with_event_and_checkpoint_too_large", quiet_with_event_and_large_checkpoint,
       "detector_checkpoint_too_large", "nextCheckpoint exceeds 65536 bytes"},
      {"nested_127_levels", quiet_nested(127), "ok", ""},
      {"nested_128_levels", quiet_nested(128), "detector_protocol_invalid_json",
       "Detector stdout is not one valid protocol object: recursion limit exceeded at line 1 "
       "column 234"},
      {"event_id_256_chars",
       activate_with(event_with_id(repeat("\xe4\xb8\x80", 256)), R"({"summary":"s"})"), "ok", ""},
      {"event_id_257_chars",
       activate_with(event_with_id(repeat("\xe4\xb8\x80", 257)), R"({"summary":"s"})"),
       "detector_event_id_invalid",
       "event.id must contain 1..=256 characters without Unicode control or format code points"},
      {"reason_message_2000_four_byte_chars",
       R"({"protocolVersion":1,"control":{"decision":"quiet","reason":{"code":"a","message":")" +
           repeat("\xf0\x9f\x98\x80", 2000) + R"("}}})",
       "ok", ""},
      {"reason_message_2001_chars",
       R"({"protocolVersion":1,"control":{"decision":"quiet","reason":{"code":"a","message":")" +
           std::string(2001, 'm') + R"("}}})",
       "detector_reason_message_invalid",
       "reason.message must contain 1..=2000 Unicode characters"},
      {"handoff_text_32768_bytes",
       activate_with(kEvent, R"({"summary":"s","text":")" + std::string(32768, 't') + R"("})"),
       "ok", ""},
      {"handoff_text_32769_bytes",
       activate_with(kEvent, R"({"summary":"s","text":")" + std::string(32769, 't') + R"("})"),
       "detector_handoff_text_too_large", "handoff.text exceeds 32768 UTF-8 bytes"},
      {"handoff_too_large_by_its_data",
       activate_with(kEvent,
                     R"({"summary":"s","data":{"blob":")" + std::string(131072, 'd') + R"("}})"),
       "detector_handoff_too_large", "handoff exceeds 131072 bytes"},
  };
  std::vector<Expected> expected;
  for (auto const& b : built) {
    test_support::write_file(folder / b.file, b.output);
    expected.push_back({b.file, b.code, b.message});
  }
  return expected;
}

std::vector<Expected> fixture_expectations() {
  auto const listed =
      boost::json::parse(test_support::read_file(fixture_folder() / "expected.json"));
  std::vector<Expected> out;
  for (auto const& entry : listed.as_array()) {
    auto const& row = entry.as_object();
    out.push_back({std::string(row.at("file").as_string()), std::string(row.at("code").as_string()),
                   std::string(row.at("message").as_string())});
  }
  return out;
}

class DetectorOutputs : public ::testing::Test {
 protected:
  // What a detector of `program` printed for the file: `sh -c 'cat "$0"' file`, or a Node.js
  // script that copies the file to its standard output. The file's name is an argument, never
  // a part of the script.
  std::string printed_by(std::string const& program, fs::path const& file) {
    std::vector<std::string> argv;
    if (program == "sh")
      argv = {"/bin/sh", "-c", "cat \"$0\"", file.string()};
    else
      argv = {node_.string(), "-e",
              "process.stdout.write(require('fs').readFileSync(process.argv[1]))", file.string()};
    auto const run = process::run_and_capture(argv, std::chrono::seconds(30), kCaptureLimit,
                                              process::kDefaultCapturePoll, process::Timings{},
                                              runtime::system_clock());
    EXPECT_TRUE(run) << program << " " << file << ": " << (run ? "" : run.error().message());
    if (!run) return {};
    EXPECT_FALSE(run->timed_out) << program << " " << file;
    EXPECT_EQ(run->status, (process::ExitStatus{process::ExitStatus::Kind::exited, 0}))
        << program << " " << file;
    return run->output;
  }

  void expect_cases(fs::path const& folder, std::vector<Expected> const& cases) {
    for (auto const& c : cases) {
      std::string const original = test_support::read_file(folder / c.file);
      for (std::string const program : {"sh", "node"}) {
        std::string const printed = printed_by(program, folder / c.file);
        ASSERT_EQ(printed, original) << program << " " << c.file;
        auto const parsed = parse_detector_output(printed);
        if (c.code == "ok") {
          EXPECT_TRUE(parsed) << program << " " << c.file << ": "
                              << (parsed ? "" : parsed.error().code + " " + parsed.error().message);
        } else {
          ASSERT_FALSE(parsed) << program << " " << c.file << " passed";
          EXPECT_EQ(parsed.error(), (CodedError{c.code, c.message})) << program << " " << c.file;
        }
      }
    }
  }

  test_support::FakeResources resources_;
  test_support::TestHost host_{resources_.dir()};
  // The detector's "node" as the runner resolves it: the application's own runtime.
  fs::path const node_ = resolve_executable(host_, "node").value();
};

TEST_F(DetectorOutputs, each_fixture_answer_gives_its_listed_code_and_message) {
  auto const cases = fixture_expectations();
  // A fixture without an expectation would never be checked.
  for (auto const& entry : fs::directory_iterator(fixture_folder())) {
    if (entry.path().extension() != ".out") continue;
    auto const name = entry.path().filename().string();
    EXPECT_TRUE(
        std::any_of(cases.begin(), cases.end(), [&](auto const& c) { return c.file == name; }))
        << name << " is not listed in expected.json";
  }
  expect_cases(fixture_folder(), cases);
}

TEST_F(DetectorOutputs, size_and_depth_boundaries_pass_at_the_limit_and_fail_one_past_it) {
  test_support::ScratchDir scratch;
  expect_cases(scratch.path(), write_boundary_outputs(scratch.path()));
}

}  // namespace
}  // namespace quillop::task_trigger
