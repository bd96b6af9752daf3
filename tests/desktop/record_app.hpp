#pragma once

#include "framework/app.hpp"
#include "runtime/runtime.hpp"

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace quillop::desktop::testing {

// An application that never runs its loop: the tray and the windows are records.
struct RecordApp {
  RecordApp() {
    char pattern[] = "/tmp/quillop-desktop-XXXXXX";
    folder = ::mkdtemp(pattern);
    framework::Builder builder;
    app = std::move(*builder.build({.package = {"Quillop", "1", "id"}, .bridge_folder = folder, .log_folder = {}, .runtime = &runtime}));
  }
  ~RecordApp() {
    app.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  framework::AppHandle handle() const { return app->handle(); }
  std::filesystem::path folder;
  runtime::Runtime runtime;
  std::unique_ptr<framework::App> app;
};

}  // namespace quillop::desktop::testing
