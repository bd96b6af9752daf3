/*
 * Reads and writes the trigger of a task as JSON. Plain structs are covered by record
 * descriptions, while the source and the detector have codecs because their variant is named by a
 * "type" member. Reading a detector first finds the tag, then, for a command, reads the remaining
 * members through the record of `CommandDetector`; writing puts the tag first and the members
 * after it.
 */
#include "task_center/task_trigger.hpp"

#include <array>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "base/try.hpp"
#include "json/record.hpp"
#include "json/tagged.hpp"

namespace quillop::task_center {

// "args" may be missing, which gives an empty list, but not null; "cwd" may be either missing or
// null.
json::Record<TaskTriggerCommand> const& json_record(std::type_identity<TaskTriggerCommand>) {
  static auto const description = json::Record<TaskTriggerCommand>("TaskTriggerCommand")
                                      .refuse_unknown_keys()
                                      .required("executable", &TaskTriggerCommand::executable)
                                      .defaulted("args", &TaskTriggerCommand::args)
                                      .optional("cwd", &TaskTriggerCommand::cwd);
  return description;
}

json::Record<TaskTrigger> const& json_record(std::type_identity<TaskTrigger>) {
  static auto const description = json::Record<TaskTrigger>("TaskTrigger")
                                      .refuse_unknown_keys()
                                      .required("source", &TaskTrigger::source)
                                      .required("detector", &TaskTrigger::detector);
  return description;
}

// Read only from the members beside the detector's "type"; written by the detector's codec.
// Named as the variant of the detector it is, for the reader's messages.
json::Record<CommandDetector> const& json_record(std::type_identity<CommandDetector>) {
  // Refusing unknown keys makes a misspelt "timeoutMs" an error instead of a silently ignored
  // timeout.
  static auto const description = json::Record<CommandDetector>("variant TaskTriggerDetector::Command")
                                      .refuse_unknown_keys()
                                      .required("command", &CommandDetector::command)
                                      .optional("timeoutMs", &CommandDetector::timeout_ms);
  return description;
}

}  // namespace quillop::task_center

namespace quillop::json {

namespace {

using task_center::AlwaysDetector;
using task_center::CommandDetector;
using task_center::TaskTriggerDetector;
using task_center::TaskTriggerSource;

// The order of the names is part of the codecs: the reader gets a tag as its index in these arrays
// and the writer picks names by the same index. The arrays need static storage, since the
// descriptions below hold pointers into them.
constexpr std::string_view tag_key = "type";
constexpr std::array<std::string_view, 1> source_tags = {"time"};
constexpr std::array<std::string_view, 2> detector_tags = {"always", "command"};
constexpr TagDescription source_tag{.key = tag_key, .names = source_tags.data(), .count = source_tags.size()};
constexpr TagDescription detector_tag{.key = tag_key, .names = detector_tags.data(), .count = detector_tags.size()};

}  // namespace

Result<void> Codec<TaskTriggerSource>::read(Decoder& in, TaskTriggerSource& out) {
  QUILLOP_TRY(auto form, in.begin_container(Accept::object, "internally tagged enum TaskTriggerSource"));
  // The one variant has no members; whatever stands beside "type" is dropped.
  QUILLOP_TRY_VOID(read_tagged_rest(in, form, source_tag));
  out = TaskTriggerSource::time;
  return in.end_container();
}

void Codec<TaskTriggerSource>::write(Encoder& out, TaskTriggerSource) {
  out.begin_object();
  out.key(tag_key);
  out.string(source_tags[0]);
  out.end_object();
}

Result<void> Codec<TaskTriggerDetector>::read(Decoder& in, TaskTriggerDetector& out) {
  QUILLOP_TRY(auto form, in.begin_container(Accept::object, "internally tagged enum TaskTriggerDetector"));
  QUILLOP_TRY(auto rest, read_tagged_rest(in, form, detector_tag));
  // Index 0 is "always"; its other members are skipped, so {"type":"always","x":1} reads. Index 1
  // falls through to the command.
  if (rest.tag == 0) {
    out = AlwaysDetector{};
    return in.end_container();
  }
  CommandDetector command;
  // The members go into a local first, so `out` keeps its old value when they fail to read.
  if (auto read = read_variant(rest, command); !read) return std::unexpected(in.fail_container(std::move(read).error()));
  out = std::move(command);
  return in.end_container();
}

void Codec<TaskTriggerDetector>::write(Encoder& out, TaskTriggerDetector const& value) {
  out.begin_object();
  out.key(tag_key);
  if (std::holds_alternative<AlwaysDetector>(value)) {
    out.string(detector_tags[0]);
  } else {
    auto const& command = std::get<CommandDetector>(value);
    out.string(detector_tags[1]);
    out.key("command");
    encode(out, command.command);
    // An absent timeout writes no key at all, so it reads back as absent.
    if (command.timeout_ms) {
      out.key("timeoutMs");
      out.unsigned_integer(*command.timeout_ms);
    }
  }
  out.end_object();
}

}  // namespace quillop::json
