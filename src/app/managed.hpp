#pragma once

// Registers application state that must be registered exactly once: a second value of the
// same type is a programming error that stops start-up.

#include "framework/app.hpp"

#include <cstdio>
#include <cstdlib>
#include <typeinfo>

namespace quillop::app {

template <typename T>
void manage_once(framework::AppHandle const& app, std::shared_ptr<T> value) {
  if (app.manage(std::move(value))) return;
  std::fprintf(stderr, "[App] state of type %s registered twice\n", typeid(T).name());
  std::abort();
}

}  // namespace quillop::app
