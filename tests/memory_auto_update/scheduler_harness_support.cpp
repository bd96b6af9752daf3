// The task scheduler's test harness (a store over a scratch folder, the scheduler on a manual
// clock), shared with this area's configure tests.
#include "task_scheduler/scheduler_support.cpp"
