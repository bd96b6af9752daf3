#pragma once

// Internal to the runtime: what a launched task is steered by.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace quillop::runtime::detail {

struct TaskControl {
  boost::asio::any_io_executor executor;  // the task's strand; set once at launch
  boost::asio::cancellation_signal signal;  // emitted on `executor` only
};

}  // namespace quillop::runtime::detail
