#pragma once

// What decides that a run of a task starts. The source says when the trigger is evaluated
// (only the task's own schedule); the detector says what decides at a due time: `Always`
// lets every due run start, `Command` runs a detector program whose answer decides.
//
// JSON form: {"source":{"type":"time"},"detector":{"type":"command","command":{...},
// "timeoutMs":5000}}. The tagged objects carry their variant in "type", which may stand
// anywhere in the object. The trigger, the command detector and the command refuse keys
// they do not list; the source and the always detector skip them. Readers check the shape
// only; the trigger's validation and the executable's resolution are separate steps.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "json/error.hpp"

namespace quillop::json {
template <class T>
class Record;
template <class T>
struct Codec;
class Decoder;
class Encoder;
}  // namespace quillop::json

namespace quillop::task_center {

enum class TaskTriggerSource { time };

struct TaskTriggerCommand {
  std::string executable;  // stored untrimmed; every use trims it
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  friend bool operator==(TaskTriggerCommand const&, TaskTriggerCommand const&) = default;
};

struct AlwaysDetector {
  friend bool operator==(AlwaysDetector const&, AlwaysDetector const&) = default;
};

struct CommandDetector {
  TaskTriggerCommand command;
  std::optional<std::uint64_t> timeout_ms;  // absent: the runner's default applies
  friend bool operator==(CommandDetector const&, CommandDetector const&) = default;
};

using TaskTriggerDetector = std::variant<AlwaysDetector, CommandDetector>;

struct TaskTrigger {
  TaskTriggerSource source = TaskTriggerSource::time;
  TaskTriggerDetector detector = AlwaysDetector{};
  friend bool operator==(TaskTrigger const&, TaskTrigger const&) = default;
};

json::Record<TaskTriggerCommand> const& json_record(std::type_identity<TaskTriggerCommand>);
json::Record<TaskTrigger> const& json_record(std::type_identity<TaskTrigger>);

}  // namespace quillop::task_center

namespace quillop::json {

// The internally tagged forms have rules of their own (the tag anywhere, a buffered
// remainder), so they are not record descriptions.
template <>
struct Codec<task_center::TaskTriggerSource> {
  static Result<void> read(Decoder& in, task_center::TaskTriggerSource& out);
  static void write(Encoder& out, task_center::TaskTriggerSource value);
};

template <>
struct Codec<task_center::TaskTriggerDetector> {
  static Result<void> read(Decoder& in, task_center::TaskTriggerDetector& out);
  static void write(Encoder& out, task_center::TaskTriggerDetector const& value);
};

}  // namespace quillop::json
