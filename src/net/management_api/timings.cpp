/*
 * Copies the current bounds and multiplies all three by one factor, so the original stays as it
 * was.
 */
#include "net/management_api/timings.hpp"

#include "runtime/clock.hpp"

namespace quillop::net::management_api {

Timings Timings::scaled(double scale) const {
  Timings t = *this;
  for (auto* bound : {&t.header_timeout, &t.body_timeout, &t.write_timeout})
    *bound = runtime::scaled(*bound, scale);
  return t;
}

}  // namespace quillop::net::management_api
