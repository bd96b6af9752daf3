#pragma once

// Pieces the task benches share: a task store and its scheduler over one data folder, wired
// as the application wires them, and the timing arithmetic of their reports.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "session_sidecar/lifecycle_locks.hpp"
#include "task_scheduler/controller.hpp"
#include "task_scheduler/store_link.hpp"
#include "task_scheduler/triggers.hpp"
#include "task_store/task_store.hpp"
#include "timing.hpp"

namespace bench {

// Opens the store over `data` (the program ends when it opens read-only) and creates its
// scheduler, no trigger armed and no detector runner.
struct StoreAndScheduler {
  using LifecycleRegistry = quillop::session_sidecar::keyed_lifecycle::KeyedLifecycleRegistry;

  StoreAndScheduler(std::filesystem::path const& data, quillop::runtime::Runtime& rt,
                    quillop::runtime::Clock& clock) {
    namespace task_store = quillop::task_store;
    namespace task_scheduler = quillop::task_scheduler;
    auto neighbours = std::make_shared<task_scheduler::SchedulerNeighbours>();
    store =
        task_store::TaskStore::open(data, task_store::StoreContext{.runtime = &rt,
                                                                   .task_control = &control,
                                                                   .session_lifecycle = &sessions,
                                                                   .neighbours = neighbours,
                                                                   .clock = &clock});
    if (store->read_only_reason()) {
      std::fprintf(stderr, "store is read-only: %s\n", store->read_only_reason()->c_str());
      std::exit(1);
    }
    scheduler = task_scheduler::TaskSchedulerController::create(task_scheduler::SchedulerContext{
        .runtime = &rt,
        .clock = &clock,
        .task_control = &control,
        .session_lifecycle = &sessions,
        .store = [s = store] { return s; },
        .triggers = task_scheduler::idle_trigger_states(),
        .run_detector = {},
    });
    neighbours->attach(scheduler);
  }

  LifecycleRegistry control;
  LifecycleRegistry sessions;
  std::shared_ptr<quillop::task_store::TaskStore> store;
  std::shared_ptr<quillop::task_scheduler::TaskSchedulerController> scheduler;
};

}  // namespace bench
