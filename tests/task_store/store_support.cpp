/*
 * Lets the task-store tests run a real store over a scratch folder while they control what
 * surrounds it. StoreHarness lends the store raw pointers to its runtime, clock and lock
 * registries and shares its recording neighbours, so a test sets answers there before a call and
 * reads the recorded calls after it. Fixtures and read-backs go straight to disk and bypass the
 * store, which has to be opened before `get` is used. One mutex guards the records and the
 * answers, because the runtime's worker threads can write them while the test thread reads.
 */
#include "task_store/store_support.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include "support/scratch.hpp"
#include "task_trigger/trigger_state.hpp"

namespace quillop::task_store::testing {

using session_sidecar::keyed_lifecycle::KeyedLifecycleGuard;

boost::asio::awaitable<std::expected<void, std::string>>
RecordingNeighbours::stop_with_control_held(std::string task_id,
                                            KeyedLifecycleGuard const& control) {
  // The body has no co_await, so the mutex is never held across a suspension; co_return takes its
  // copy of the answer before the lock goes.
  std::lock_guard lock(mutex_);
  stopped_.push_back(std::move(task_id));
  last_control_held_ = !control.empty();
  co_return stop_result_;
}

boost::asio::awaitable<std::expected<void, std::string>>
RecordingNeighbours::start_with_control_held(std::string task_id,
                                             KeyedLifecycleGuard const& control) {
  std::lock_guard lock(mutex_);
  started_.push_back(std::move(task_id));
  // Stop and start share this flag, so a later call of either kind overwrites what the earlier one
  // saw.
  last_control_held_ = !control.empty();
  co_return start_result_;
}

boost::asio::awaitable<std::optional<task_center::TaskExecutionState>>
RecordingNeighbours::execution_projection(std::string task_id) {
  std::lock_guard lock(mutex_);
  // `find` rather than `[]`, so that asking adds no entry. A task without a chosen answer and one
  // set to nullopt look the same to the store.
  auto found = projections_.find(task_id);
  co_return found == projections_.end() ? std::nullopt : found->second;
}

void RecordingNeighbours::show_notification(std::string title, std::string body) {
  std::lock_guard lock(mutex_);
  notifications_.push_back({std::move(title), std::move(body)});
}

bool RecordingNeighbours::has_app_handle() const {
  return app_handle_present_.load();
}

void RecordingNeighbours::set_app_handle_present(bool present) {
  app_handle_present_.store(present);
}

void RecordingNeighbours::emit_event(std::string_view name, boost::json::value const& payload) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(name), payload});
}

void RecordingNeighbours::set_stop_result(std::expected<void, std::string> result) {
  std::lock_guard lock(mutex_);
  stop_result_ = std::move(result);
}

void RecordingNeighbours::set_start_result(std::expected<void, std::string> result) {
  std::lock_guard lock(mutex_);
  start_result_ = std::move(result);
}

void RecordingNeighbours::set_execution_projection(
    std::string const& task_id, std::optional<task_center::TaskExecutionState> state) {
  std::lock_guard lock(mutex_);
  projections_[task_id] = state;
}

std::vector<RecordingNeighbours::Event> RecordingNeighbours::events() const {
  // The copy is made under the lock, so the caller can walk it while the store goes on recording.
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<RecordingNeighbours::Event> RecordingNeighbours::events_named(
    std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<Event> out;
  for (auto const& event : events_)
    if (event.name == name) out.push_back(event);
  return out;
}

std::vector<RecordingNeighbours::Notification> RecordingNeighbours::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

std::vector<std::string> RecordingNeighbours::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

std::vector<std::string> RecordingNeighbours::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

bool RecordingNeighbours::last_control_held() const {
  std::lock_guard lock(mutex_);
  return last_control_held_;
}

// Forgets the recorded calls but keeps the chosen answers, the application-handle flag and the
// last guard flag, so a test can clear between steps without setting up again.
void RecordingNeighbours::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
  notifications_.clear();
  stopped_.clear();
  started_.clear();
}

task_center::Task make_task(std::string id, std::int64_t created_at, std::int64_t updated_at) {
  task_center::Task task;
  // The name is built before `id` is moved from; in the other order it could lose the id. "a"
  // gives "Task a".
  task.name = "Task " + id;
  task.id = std::move(id);
  task.workspace_id = "ws-1";
  task.workspace_path = "/work/ws-1";
  task.created_at = created_at;
  task.updated_at = updated_at;
  return task;
}

std::string task_line(task_center::Task const& task) {
  return task.to_json_text();
}

std::string tasks_text(std::vector<task_center::Task> const& tasks) {
  std::string out;
  for (auto const& task : tasks) out += task_line(task) + "\n";
  return out;
}

void put_file(std::filesystem::path const& path, std::string const& content) {
  std::filesystem::create_directories(path.parent_path());
  test_support::write_file(path, content);
}

std::vector<std::string> event_texts(RecordingNeighbours const& neighbours) {
  std::vector<std::string> texts;
  for (auto const& event : neighbours.events())
    texts.push_back(event.name + " " + boost::json::serialize(event.payload));
  return texts;
}

ImmutableFolder::ImmutableFolder(std::filesystem::path path) : path_(std::move(path)) {
  // If the attribute cannot be set, `applied_` stays false and the destructor leaves the folder's
  // flags alone.
  applied_ = set(true);
}

ImmutableFolder::~ImmutableFolder() {
  // The flag has to come off again, or the folder could not be emptied or removed afterwards.
  if (applied_) set(false);
}

bool ImmutableFolder::set(bool on) const {
  int const fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  // The flags are read first and one bit is changed, so the folder's other attributes survive both
  // calls.
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

StoreHarness::StoreHarness()
    : runtime_(std::make_unique<runtime::Runtime>(
          runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .name = "tstore"})) {}

StoreHarness::~StoreHarness() {
  // The store holds a raw pointer to the runtime, so the harness lets go of the store first. A
  // copy of `store_ptr()` kept elsewhere would still outlive the runtime.
  store_.reset();
  runtime_.reset();
}

void StoreHarness::write_tasks_file(std::string const& content) const {
  test_support::write_file(tasks_path(), content);
}

void StoreHarness::write_tasks(std::vector<task_center::Task> const& tasks) const {
  write_tasks_file(tasks_text(tasks));
}

std::string StoreHarness::read_tasks_file() const {
  if (!tasks_file_exists()) return "";
  return test_support::read_file(tasks_path());
}

std::vector<task_center::Task> StoreHarness::read_tasks() const {
  std::vector<task_center::Task> out;
  auto const text = read_tasks_file();
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    // A last line without "\n" ends at the text's size. For "a\n\nb" (size 4) the pieces are
    // [0,1), the empty [2,2) and [3,4); `start` then becomes 5 and the loop ends.
    if (end == std::string::npos) end = text.size();
    auto const line = text.substr(start, end - start);
    start = end + 1;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto task = task_center::Task::deserialize(line);
    // A bad line marks the test as failed but does not stop the reading, so the result simply
    // lacks that task.
    EXPECT_TRUE(task.has_value()) << "unreadable line: " << line;
    if (task) out.push_back(std::move(*task));
  }
  return out;
}

bool StoreHarness::tasks_file_exists() const {
  return std::filesystem::exists(tasks_path());
}

void StoreHarness::put_pending_activation(std::string const& id,
                                          std::string const& event_id) const {
  // Everything but the activation keeps its default. No queue id is set, so the activation is
  // pending and not yet bound.
  task_trigger::TaskTriggerRuntimeState state;
  state.pending_activation = task_trigger::PendingTaskActivation{
      .event = {.id = event_id, .kind = "k", .occurred_at = "2025-03-01T08:00:00Z"},
      .handoff = {.summary = "s", .text = std::nullopt, .data = std::nullopt},
      .reason = {.code = "c", .message = "m"},
      .invocation_cause = task_trigger::DetectorInvocationCause::scheduled,
      .detected_at = 1,
      .task_updated_at = 1,
      .delivery_state = task_trigger::TaskActivationDeliveryState::pending,
      .queue_id = std::nullopt,
  };
  put_file(trigger_state_path(id), task_trigger::trigger_state_text(state));
}

std::optional<bool> StoreHarness::has_pending_activation(std::string const& id) const {
  // Three answers: nullopt for no readable state, false for a state without an activation, true
  // for one with it.
  if (!std::filesystem::exists(trigger_state_path(id))) return std::nullopt;
  auto state = task_trigger::read_trigger_state(trigger_state_path(id));
  if (!state) return std::nullopt;
  return state->pending_activation.has_value();
}

StoreContext StoreHarness::context() {
  return StoreContext{.runtime = runtime_.get(),
                      .task_control = &task_control_,
                      .session_lifecycle = &session_lifecycle_,
                      .neighbours = neighbours_,
                      .clock = &clock_};
}

TaskStore& StoreHarness::open() {
  // The old store is let go before the new one reads the folder. References from an earlier `open`
  // dangle after this unless a shared pointer keeps that store alive.
  store_.reset();
  store_ = TaskStore::open(data_folder(), context());
  return *store_;
}

std::optional<task_center::Task> StoreHarness::get(std::string const& id) {
  return run(store_->get(id));
}

}  // namespace quillop::task_store::testing
