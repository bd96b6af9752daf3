#include "framework/gtk_module.hpp"

#include "framework/backend.hpp"
#include "framework/single_instance.hpp"
#include "framework/web_cache.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace quillop::framework {
namespace {

// What the module calls of the executable that a program may otherwise never use: referenced
// here, so that every program that can load the module links it in.
[[gnu::used]] void (SingleInstance::*const kept_for_the_module)(Activation) = &SingleInstance::activate;
[[gnu::used]] void (WebCache::*const kept_cache_for_the_module)(WebCache::Dropper) = &WebCache::attach_dropper;

using OpenDisplay = bool (*)(std::string* error);
using MakeBackend = Backend* (*)(AppCore* core);

struct Module {
  void* handle = nullptr;
  OpenDisplay open_display = nullptr;
  MakeBackend make_backend = nullptr;
  std::string error;
};

// Beside the staged tree's executables first; a test or benchmark program outside it finds
// the module of its own build.
std::vector<std::filesystem::path> module_candidates() {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) out.push_back(executable.parent_path().parent_path() / "lib" / "quillop-gtk.so");
#ifdef QUILLOP_GTK_MODULE_BUILT
  out.emplace_back(QUILLOP_GTK_MODULE_BUILT);
#endif
  return out;
}

Module& module() {
  static Module loaded = [] {
    Module out;
    std::string tried;
    for (auto const& candidate : module_candidates()) {
      std::error_code ec;
      if (!std::filesystem::exists(candidate, ec)) {
        tried += (tried.empty() ? "" : ", ") + candidate.string();
        continue;
      }
      out.handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!out.handle) {
        char const* why = ::dlerror();
        out.error = fmt::format("the gtk module {} does not load: {}", candidate.string(), why ? why : "unknown");
        return out;
      }
      out.open_display = reinterpret_cast<OpenDisplay>(::dlsym(out.handle, "quillop_gtk_open_display"));
      out.make_backend = reinterpret_cast<MakeBackend>(::dlsym(out.handle, "quillop_gtk_make_backend"));
      if (!out.open_display || !out.make_backend) out.error = fmt::format("the gtk module {} lacks its entry points", candidate.string());
      return out;
    }
    out.error = fmt::format("the gtk module is not installed (looked for {})", tried);
    return out;
  }();
  return loaded;
}

}  // namespace

std::expected<void, std::string> open_gtk_display() {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  auto& loaded = module();
  if (!loaded.error.empty()) return std::unexpected(loaded.error);
  std::string error;
  if (!loaded.open_display(&error)) return std::unexpected(error);
  return {};
}

std::unique_ptr<Backend> make_gtk_backend(AppCore& core) {
  // Only reached after `open_gtk_display` succeeded, so the module is loaded.
  return std::unique_ptr<Backend>(module().make_backend(&core));
}

}  // namespace quillop::framework
