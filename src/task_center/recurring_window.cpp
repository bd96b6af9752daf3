/*
 * Gives the daily window its JSON form as three required texts; their content is not checked here,
 * so a malformed time is not noticed at this point.
 */
#include "task_center/recurring_window.hpp"

#include "json/record.hpp"

namespace quillop::task_center {

json::Record<RecurringWindow> const& json_record(std::type_identity<RecurringWindow>) {
  static auto const description = json::Record<RecurringWindow>("RecurringWindow")
                                      .required("timezone", &RecurringWindow::timezone)
                                      .required("start", &RecurringWindow::start)
                                      .required("end", &RecurringWindow::end);
  return description;
}

}  // namespace quillop::task_center
