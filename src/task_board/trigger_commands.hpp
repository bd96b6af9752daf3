#pragma once

// The interface's trigger commands. `cmd_task_trigger_validate {trigger}` checks a trigger
// definition and answers it as its JSON form writes it (keys in declaration order), or the
// validation message as the error text; nothing is stored. `cmd_task_trigger_test` runs a
// command detector once without committing anything, either of a saved task ({taskId}) or an
// unsaved definition ({trigger, workspacePath} with optional ownerTaskId, checkpoint,
// checkpointRevision, checkpointUpdatedAt), and always answers an object: {"ok":true,
// "result":...} or {"ok":false,"failure":...}, every object's keys sorted. Arguments of the
// wrong type get the dispatcher's error text before anything runs.

#include <vector>

#include <boost/json/value.hpp>

#include "framework/command.hpp"
#include "task_trigger/detector_protocol.hpp"

namespace quillop::task_board {

std::vector<framework::Command> trigger_commands();

// {"ok":true,"result":success} or {"ok":false,"failure":failure}, keys sorted at every depth.
boost::json::value trigger_test_reply(task_trigger::DetectorRunResult const& result);

}  // namespace quillop::task_board
