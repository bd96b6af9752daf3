#pragma once

// A headless application running its main loop on a thread of the test, with a "main" window,
// the global-shortcut plugin and a web cache folder: what the desktop services work through.

#include "framework/app.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace quillop::runtime {
class Runtime;
}

namespace quillop::desktop_test {

class RunningApp {
 public:
  // `runtime` outlives the object. The cache folder is `folder`/cache (not made); the one
  // window is labelled `window`.
  RunningApp(runtime::Runtime& runtime, std::filesystem::path const& folder, std::string window = "main");
  ~RunningApp();
  RunningApp(RunningApp const&) = delete;
  RunningApp& operator=(RunningApp const&) = delete;

  bool started() const { return started_; }
  framework::AppHandle handle() const { return app_->handle(); }
  // Runs `work` on the main loop and waits for it (a minute at most: false then). Everything
  // the loop was given before has run by then.
  bool on_main_loop(std::function<void()> work) const;

 private:
  std::unique_ptr<framework::App> app_;
  std::thread runner_;
  bool started_ = false;
};

}  // namespace quillop::desktop_test
