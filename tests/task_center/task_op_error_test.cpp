/*
 * Builds each TaskOpError through its named factories and compares the code, the message and the
 * JSON text byte for byte. The factories fill a code and a message, and to_text then turns those
 * two into one compact object, so a changed word in a factory shows up in both tests.
 */
#include "task_center/task_op_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillop::task_center {
namespace {

TEST(TaskOpError, the_catalogue_has_its_codes_and_messages) {
  struct Case {
    TaskOpError error;
    std::string code;
    std::string message;
  };
  // The id goes into the message as given: an empty one leaves the text ending in a space, and " t
  // " gives two spaces after the colon. The section sign is spelt as its two UTF-8 bytes, and the
  // literal is split after \xa7 because a following 9 would be read as part of the hex escape.
  std::vector<Case> const cases = {
      {TaskOpError::not_found("t-1"), "not_found", "task not found: t-1"},
      {TaskOpError::not_found(""), "not_found", "task not found: "},
      {TaskOpError::not_found(" t "), "not_found", "task not found:  t "},
      {TaskOpError::already_deleted(), "already_deleted", "task has been deleted"},
      {TaskOpError::invalid_transition(TaskStatus::done, TaskStatus::running), "invalid_transition",
       "invalid transition from done to running"},
      {TaskOpError::invalid_transition(TaskStatus::deleted, TaskStatus::deleted),
       "invalid_transition", "invalid transition from deleted to deleted"},
      {TaskOpError::agent_source_must_be_cli(), "agent_source_must_be_cli",
       "agent transitions must come through CLI (source='cli')"},
      {TaskOpError::archive_user_only(), "archive_user_only",
       "archive is user-only (PRD \xc2\xa7"
       "9.1)"},
      {TaskOpError::update_rejected_while_running(), "update_rejected_running",
       "cannot edit task fields while running/verifying"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.code, c.code);
    EXPECT_EQ(c.error.message, c.message);
  }
  // size() counts bytes: 31 characters, with the section sign taking two bytes, make 32.
  EXPECT_EQ(TaskOpError::archive_user_only().message.size(), 32U);
}

TEST(TaskOpError, its_text_is_compact_json_with_the_code_first) {
  EXPECT_EQ(TaskOpError::not_found("t1").to_text(),
            R"({"code":"not_found","message":"task not found: t1"})");
  // Both the quote and the backslash in the id gain a backslash in the JSON text.
  EXPECT_EQ(TaskOpError::not_found(R"(a"b\c)").to_text(),
            R"({"code":"not_found","message":"task not found: a\"b\\c"})");
  EXPECT_EQ(TaskOpError::invalid_transition(TaskStatus::done, TaskStatus::running).to_text(),
            R"({"code":"invalid_transition","message":"invalid transition from done to running"})");
  EXPECT_EQ(TaskOpError::archive_user_only().to_text(),
            "{\"code\":\"archive_user_only\",\"message\":\"archive is user-only (PRD \xc2\xa7"
            "9.1)\"}");
  // The input holds a real newline, while the raw string expects a backslash followed by n.
  EXPECT_EQ(TaskOpError::not_found("a\nb").to_text(),
            R"({"code":"not_found","message":"task not found: a\nb"})");
}

}  // namespace
}  // namespace quillop::task_center
