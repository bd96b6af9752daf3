/*
 * Pins down the text of the events that announce a new task and a status move: which keys the
 * payload carries, their order and the name they go out under. The payload builders are called
 * directly and their result is compared byte for byte with literal JSON. The emitting functions
 * run against a recording neighbour, which turns each payload into text at once, so the last test
 * can compare names and texts after both calls.
 */
#include "task_store/events.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "task_store/neighbours.hpp"
#include "task_store/store_support.hpp"

namespace quillop::task_store {
namespace {

using task_center::StatusTransition;
using task_center::TaskStatus;
using task_center::TransitionActor;
using task_center::TransitionSource;

// Records the events it is given; everything else is never called here.
class EventRecordingNeighbours final : public testing::QuietNeighbours {
 public:
  std::vector<std::pair<std::string, std::string>> events;

  // Serialises in the order the keys were inserted, not sorted, so a builder that adds a key in
  // the wrong place shows up in the stored text. The name arrives as a view and is copied into a
  // string, because the record is read after the call has ended.
  void emit_event(std::string_view name, boost::json::value const& payload) override {
    events.emplace_back(std::string(name),
                        json::serialize(payload, json::Layout::compact, json::KeyOrder::as_given));
  }
};

TEST(TaskEvents, payloads_hold_their_keys_in_ascending_order) {
  struct Case {
    char const* name;
    StatusTransition entry;
    // Chooses the builder: true calls created_payload, false calls status_changed_payload. The
    // texts for true carry an extra "event":"created" between "at" and "from".
    bool created;
    std::string expected;
  };
  // An absent message or source must come out as null with its key kept, not left out. In the
  // second row the message keeps its two blanks at each end and its quotes are escaped, so no
  // trimming may happen on the way.
  std::vector<Case> const cases = {
      {"a user's rerun without message",
       {.from = TaskStatus::done,
        .to = TaskStatus::todo,
        .at = 1700000000123,
        .actor = TransitionActor::user,
        .message = std::nullopt,
        .source = TransitionSource::ui},
       false,
       R"({"actor":"user","at":1700000000123,"from":"done","message":null,"source":"ui","taskId":"t-1","to":"todo"})"},
      {"a move without source, message kept unchanged",
       {.from = TaskStatus::running,
        .to = TaskStatus::done,
        .at = 5,
        .actor = TransitionActor::system,
        .message = std::string("  Task end condition \"reached\"  "),
        .source = std::nullopt},
       false,
       R"({"actor":"system","at":5,"from":"running","message":"  Task end condition \"reached\"  ","source":null,"taskId":"t-1","to":"done"})"},
      {"the end-condition source keeps its capital",
       {.from = TaskStatus::running,
        .to = TaskStatus::done,
        .at = 6,
        .actor = TransitionActor::system,
        .message = std::string("Task end condition reached"),
        .source = TransitionSource::end_condition},
       false,
       R"({"actor":"system","at":6,"from":"running","message":"Task end condition reached","source":"endCondition","taskId":"t-1","to":"done"})"},
      {"a direct creation",
       {.from = std::nullopt,
        .to = TaskStatus::todo,
        .at = 1700000000000,
        .actor = TransitionActor::user,
        .message = std::string("created"),
        .source = TransitionSource::ui},
       true,
       R"({"actor":"user","at":1700000000000,"event":"created","from":null,"message":"created","source":"ui","taskId":"t-1","to":"todo"})"},
      {"a migrated creation in a given status",
       {.from = std::nullopt,
        .to = TaskStatus::blocked,
        .at = 42,
        .actor = TransitionActor::system,
        .message = std::string(
            "Legacy Cron workspace is no longer registered; select a workspace before rerun"),
        .source = TransitionSource::migration},
       true,
       R"({"actor":"system","at":42,"event":"created","from":null,"message":"Legacy Cron workspace is no longer registered; select a workspace before rerun","source":"migration","taskId":"t-1","to":"blocked"})"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto const payload =
        c.created ? created_payload("t-1", c.entry) : status_changed_payload("t-1", c.entry);
    // As inserted and as a sorting writer prints it: both must give the same bytes.
    EXPECT_EQ(json::serialize(payload, json::Layout::compact, json::KeyOrder::as_given),
              c.expected);
    EXPECT_EQ(json::serialize(payload), c.expected);
  }
}

// The entry says it came from done, yet the payload must hold null, so created_payload may not
// pass the field through. The at call throws if the key is missing, so dropping "from" fails this
// test too.
TEST(TaskEvents, a_creation_never_names_an_earlier_status) {
  StatusTransition entry;
  entry.from = TaskStatus::done;
  entry.to = TaskStatus::todo;
  EXPECT_TRUE(created_payload("t", entry).at("from").is_null());
}

TEST(TaskEvents, both_kinds_go_out_as_the_status_changed_event) {
  EventRecordingNeighbours neighbours;
  StatusTransition const move{.from = TaskStatus::todo,
                              .to = TaskStatus::running,
                              .at = 7,
                              .actor = TransitionActor::agent,
                              .message = std::nullopt,
                              .source = TransitionSource::cli};
  emit_status_changed(neighbours, "a", move);
  emit_created(neighbours, "b",
               StatusTransition{.from = std::nullopt,
                                .to = TaskStatus::todo,
                                .at = 8,
                                .actor = TransitionActor::agent,
                                .message = std::string("created (ai-aligned)"),
                                .source = TransitionSource::cli});
  // Stops here on a wrong count, since the checks below index both entries.
  ASSERT_EQ(neighbours.events.size(), 2u);
  EXPECT_EQ(neighbours.events[0].first, "task:status-changed");
  EXPECT_EQ(
      neighbours.events[0].second,
      R"({"actor":"agent","at":7,"from":"todo","message":null,"source":"cli","taskId":"a","to":"running"})");
  EXPECT_EQ(neighbours.events[1].first, "task:status-changed");
  // The raw string needs the delimiter j because the message ends in a bracket followed by a
  // quote, which would close a plain raw literal early.
  EXPECT_EQ(
      neighbours.events[1].second,
      R"j({"actor":"agent","at":8,"event":"created","from":null,"message":"created (ai-aligned)","source":"cli","taskId":"b","to":"todo"})j");
}

}  // namespace
}  // namespace quillop::task_store
