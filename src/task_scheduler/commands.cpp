// Stub: replaced by the implementation.
#include "task_scheduler/commands.hpp"
namespace quillop::task_scheduler::commands {
std::vector<framework::Command> commands() { return {}; }
}  // namespace quillop::task_scheduler::commands
