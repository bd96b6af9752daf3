#include "task_center/task_trigger.hpp"

#include <array>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "base/try.hpp"
#include "json/record.hpp"
#include "json/value_decoder.hpp"

namespace quillop::task_center {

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

}  // namespace quillop::task_center

namespace quillop::json {

namespace {

using task_center::AlwaysDetector;
using task_center::CommandDetector;
using task_center::TaskTriggerCommand;
using task_center::TaskTriggerDetector;
using task_center::TaskTriggerSource;

constexpr std::string_view tag_key = "type";
constexpr std::array<std::string_view, 1> source_tags = {"time"};
constexpr std::array<std::string_view, 2> detector_tags = {"always", "command"};
constexpr std::array<std::string_view, 2> command_detector_keys = {"command", "timeoutMs"};

// The value of "type": a string naming one of `tags`.
template <std::size_t N>
Result<std::size_t> read_tag(Decoder& in, std::array<std::string_view, N> const& tags) {
  QUILLOP_TRY(std::string_view text, in.read_string("variant identifier"));
  for (std::size_t i = 0; i < N; ++i)
    if (tags[i] == text) return i;
  std::string const given(text);
  return std::unexpected(in.locate(unknown_variant(given, names_list(tags.data(), tags.size()))));
}

// Reads the "type" member of a tagged object whose key was just read; `tag` holds an
// earlier one, if any.
template <std::size_t N>
Result<void> read_tag_member(Decoder& in, std::array<std::string_view, N> const& tags,
                             std::optional<std::size_t>& tag) {
  if (tag) return std::unexpected(in.fail_container(duplicate_field(tag_key)));
  in.push_key(tag_key);
  auto index = read_tag(in, tags);
  in.pop_path();
  if (!index) return std::unexpected(in.fail_container(std::move(index).error()));
  tag = *index;
  return {};
}

// The command detector's members other than "type", held parsed in the order given; read
// like a record that refuses unknown keys. Failures carry no path of their own: the
// enclosing object's reader places them.
Result<CommandDetector> read_command_detector(std::vector<std::pair<std::string, boost::json::value>> const& members) {
  CommandDetector out;
  bool seen_command = false;
  bool seen_timeout = false;
  auto const strip = [](Error error) { return Error::data(error.message()); };
  for (auto const& [key, value] : members) {
    if (key == "command") {
      if (seen_command) return std::unexpected(duplicate_field(key));
      seen_command = true;
      ValueDecoder sub(value, MemberOrder::as_given);
      if (auto read = decode(sub, out.command); !read) return std::unexpected(strip(std::move(read).error()));
    } else if (key == "timeoutMs") {
      if (seen_timeout) return std::unexpected(duplicate_field(key));
      seen_timeout = true;
      ValueDecoder sub(value, MemberOrder::as_given);
      if (auto read = decode(sub, out.timeout_ms); !read) return std::unexpected(strip(std::move(read).error()));
    } else {
      return std::unexpected(unknown_field(key, names_list(command_detector_keys.data(), command_detector_keys.size())));
    }
  }
  if (!seen_command) return std::unexpected(missing_field("command"));
  return out;
}

}  // namespace

Result<void> Codec<TaskTriggerSource>::read(Decoder& in, TaskTriggerSource& out) {
  QUILLOP_TRY_VOID(in.begin_container(Accept::object, "internally tagged enum TaskTriggerSource"));
  std::optional<std::size_t> tag;
  for (;;) {
    auto key = in.next_key();
    if (!key) return std::unexpected(in.fail_container(std::move(key).error()));
    if (!*key) break;
    if (**key == tag_key) {
      QUILLOP_TRY_VOID(read_tag_member(in, source_tags, tag));
      continue;
    }
    std::string const name(**key);
    in.push_key(name);
    auto skipped = in.skip();
    in.pop_path();
    if (!skipped) return std::unexpected(in.fail_container(std::move(skipped).error()));
  }
  if (!tag) return std::unexpected(in.fail_container(missing_field(tag_key)));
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
  QUILLOP_TRY_VOID(in.begin_container(Accept::object, "internally tagged enum TaskTriggerDetector"));
  std::optional<std::size_t> tag;
  // The variant is known only once "type" has been met, so the other members wait, parsed.
  std::vector<std::pair<std::string, boost::json::value>> members;
  for (;;) {
    auto key = in.next_key();
    if (!key) return std::unexpected(in.fail_container(std::move(key).error()));
    if (!*key) break;
    if (**key == tag_key) {
      QUILLOP_TRY_VOID(read_tag_member(in, detector_tags, tag));
      continue;
    }
    std::string name(**key);
    in.push_key(name);
    boost::json::value value;
    auto read = in.read_value(value);
    in.pop_path();
    if (!read) return std::unexpected(in.fail_container(std::move(read).error()));
    members.emplace_back(std::move(name), std::move(value));
  }
  if (!tag) return std::unexpected(in.fail_container(missing_field(tag_key)));
  if (*tag == 0) {
    out = AlwaysDetector{};
    return in.end_container();
  }
  auto command = read_command_detector(members);
  if (!command) return std::unexpected(in.fail_container(std::move(command).error()));
  out = std::move(*command);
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
    if (command.timeout_ms) {
      out.key("timeoutMs");
      out.unsigned_integer(*command.timeout_ms);
    }
  }
  out.end_object();
}

}  // namespace quillop::json
