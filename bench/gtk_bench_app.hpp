#pragma once
// The end every gtk benchmark shares: the application built on the gtk backend and run until
// its driver asks it to exit, then the driver joined, the runtime stopped and the scratch
// folder removed.

#include "framework/app.hpp"
#include "runtime/runtime.hpp"

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>

namespace bench {

// The run's exit code, or 1 when the application cannot be built (the reason on stderr).
inline int run_gtk_bench_app(quillop::framework::Builder& builder, quillop::runtime::Runtime& runtime,
                             std::filesystem::path const& scratch, std::jthread& driver) {
  namespace framework = quillop::framework;
  auto built = builder.build(framework::Context{.package = {"Quillop", "1", "bench"},
                                                .bridge_folder = scratch,
                                                .log_folder = scratch / "logs",
                                                .runtime = &runtime,
                                                .backend = framework::BackendKind::gtk});
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().c_str());
    return 1;
  }
  int const code = (*built)->run([](framework::AppHandle const&, framework::RunEvent&) {});
  if (driver.joinable()) driver.join();
  built->reset();
  runtime.stop();
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
  return code;
}

}  // namespace bench
