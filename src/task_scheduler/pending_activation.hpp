#pragma once

// A detector-approved activation stored in "trigger-state.json" becomes exactly one run: one
// already counted is only settled, one bound to a live execution is waited for, otherwise it
// is bound to an execution (its queue id reused after a restart), its session reserved and
// its run awaited. At start-up each command-detector task's activation is reconciled before
// the task is armed.
//
// Thread-safety: runs on the runtime; the caller holds neither the task-control lock nor a
// claim of the task.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "task_center/task.hpp"
#include "task_scheduler/executions.hpp"
#include "task_scheduler/scheduler_loop.hpp"
#include "task_scheduler/triggers.hpp"

namespace quillop::task_scheduler {

boost::asio::awaitable<RunResult> dispatch_pending_activation(CoreRef core,
                                                              task_center::Task const& task,
                                                              PendingActivation activation,
                                                              bool check_now);

// Polls (under the read lock only) until `execution_id` left the task's entry: false; true
// when shutdown began first.
boost::asio::awaitable<bool> wait_for_exact_execution_settlement(SchedulerCore const& core,
                                                                 std::string task_id,
                                                                 std::string execution_id);

// The start-up step for one command-detector task. False: the task must not be armed (its
// trigger state could not be read, or an already counted activation could not be settled).
boost::asio::awaitable<bool> recover_activation_at_startup(CoreRef core,
                                                           task_center::Task const& task);

}  // namespace quillop::task_scheduler
