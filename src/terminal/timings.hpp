#pragma once

// Every wait of the terminals, in one place. The manager gets a `Timings` value and the clock
// they are measured on from its owner: production code passes the defaults, the composition
// root may scale them (integration runs), unit tests hand in small bounds with a
// `runtime::ManualClock`.

#include <chrono>

namespace quillop::terminal {

struct Timings {
  // The kill of a shell: after the hang-up signal, this many exit checks this far apart,
  // then SIGKILL.
  int kill_exit_checks = 5;
  std::chrono::milliseconds kill_check_period{50};
  // How long the shutdown waits for each shell after its kill, and how often it looks.
  std::chrono::milliseconds shutdown_wait_limit{2000};
  std::chrono::milliseconds exit_poll{25};

  // Every period multiplied by `factor` (at least 1 ms each); a factor that is not above 0
  // leaves them unchanged.
  Timings scaled(double factor) const;

  friend bool operator==(Timings const&, Timings const&) = default;
};

}  // namespace quillop::terminal
