#pragma once
// Sets (or, with no value, removes) one variable of this process's environment for the
// guard's lifetime and puts the old value back afterwards. Set it before the test starts
// threads that read the environment (children spawned on other threads inherit it).
#include <cstdlib>
#include <optional>
#include <string>

namespace quillop::test_support {

class ScopedVariable {
 public:
  ScopedVariable(char const* name, std::optional<std::string> value) : name_(name) {
    if (char const* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedVariable() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedVariable(ScopedVariable const&) = delete;
  ScopedVariable& operator=(ScopedVariable const&) = delete;

 private:
  char const* name_;
  std::optional<std::string> old_;
};

}  // namespace quillop::test_support
