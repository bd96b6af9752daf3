// The sidecar start's error: each kind's text is the one the starts have always answered.
#include "sidecar/start_error.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

namespace quillop::sidecar {
namespace {

using Kind = StartError::Kind;

// The texts are compared whole, because callers get them as they are: changing a word in one of
// them changes what a start answers.
TEST(StartErrorText, each_kind_renders_the_text_the_start_answers) {
  // Kind, name and text are written out separately from the factory call, so a factory that sets
  // the wrong kind cannot hide behind the right text.
  struct Case {
    StartError error;
    Kind kind;
    std::string_view name;
    std::string text;
  };
  // Some factories build a sentence around their arguments and others pass the given text through.
  // spawn_failed puts "Failed to spawn sidecar: " before the reason, for example, while
  // node_not_found and not_ready add nothing, so their callers have to supply the full message.
  Case const cases[] = {
      {StartError::services_unavailable(), Kind::services_unavailable, "services_unavailable",
       "sidecar services are not available"},
      {StartError::update_in_progress(), Kind::update_in_progress, "update_in_progress",
       "UPDATE_SHUTDOWN_IN_PROGRESS"},
      {StartError::agent_dir_not_allowed("__global__"), Kind::agent_dir_not_allowed,
       "agent_dir_not_allowed", "Global Sidecar '__global__' must not receive an agent directory"},
      {StartError::agent_dir_missing("tab-x"), Kind::agent_dir_missing, "agent_dir_missing",
       "Session Sidecar 'tab-x' requires an agent directory"},
      {StartError::no_previous_agent_dir(), Kind::no_previous_agent_dir, "no_previous_agent_dir",
       "No previous agent_dir to restart with"},
      {StartError::node_not_found("Node.js runtime not found. resource_dir: /r"),
       Kind::node_not_found, "node_not_found", "Node.js runtime not found. resource_dir: /r"},
      {StartError::script_not_found(), Kind::script_not_found, "script_not_found",
       "Server script not found"},
      {StartError::no_free_port(), Kind::no_free_port, "no_free_port",
       "No available port found after 200 attempts"},
      {StartError::agent_dir_failed("[sidecar] Failed to create temp directory \"/t\": denied"),
       Kind::agent_dir_failed, "agent_dir_failed",
       "[sidecar] Failed to create temp directory \"/t\": denied"},
      {StartError::spawn_failed("Permission denied (os error 13)"), Kind::spawn_failed,
       "spawn_failed", "Failed to spawn sidecar: Permission denied (os error 13)"},
      {StartError::exited_immediately("Node process exited immediately: exited with code 1"),
       Kind::exited_immediately, "exited_immediately",
       "Node process exited immediately: exited with code 1"},
      {StartError::not_ready("sidecar /health/ready timed out after 1s"), Kind::not_ready,
       "not_ready", "sidecar /health/ready timed out after 1s"},
      {StartError::replaced("tab-c"), Kind::replaced, "replaced",
       "Sidecar for tab tab-c was replaced by a newer start"},
      {StartError::replaced_before_ready("s1", 31415), Kind::replaced_before_ready,
       "replaced_before_ready",
       "Session s1 sidecar on port 31415 was removed or replaced before it became ready"},
      {StartError::still_starting("s1", 31416), Kind::still_starting, "still_starting",
       "Session s1 sidecar on port 31416 is still starting"},
      {StartError::attempts_exceeded("s1", 8), Kind::attempts_exceeded, "attempts_exceeded",
       "Session s1 ensure exceeded 8 attempts (sidecar generation churn not settling)"},
      {StartError::task_failed("no runtime to run it on"), Kind::task_failed, "task_failed",
       "ensure_session_sidecar blocking task failed: no runtime to run it on"},
  };
  // Collects the kinds that were met, for the two counts after the loop.
  std::set<Kind> seen;
  for (auto const& c : cases) {
    EXPECT_EQ(c.error.kind, c.kind) << c.name;
    EXPECT_EQ(kind_name(c.error.kind), c.name);
    EXPECT_EQ(c.error.text(), c.text) << c.name;
    // The stream operator has to give the same text as text(), since that is what GoogleTest
    // prints for a failed comparison.
    std::ostringstream streamed;
    streamed << c.error;
    EXPECT_EQ(streamed.str(), c.text) << c.name << ": a test message shows the text";
    seen.insert(c.kind);
  }
  // Two cases with the same kind would make the set smaller than the table.
  EXPECT_EQ(seen.size(), std::size(cases)) << "one case per kind";
  // Relies on the kinds being numbered from 0 without gaps and on task_failed being the last. With
  // 17 cases its value must be 16. A kind inserted before it raises the right side to 18, and the
  // test fails until that kind has its own case.
  EXPECT_EQ(seen.size(), static_cast<size_t>(Kind::task_failed) + 1) << "every kind has a case";
}

}  // namespace
}  // namespace quillop::sidecar
