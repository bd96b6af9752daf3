#include "desktop/global_shortcut_commands.hpp"

#include "desktop/global_shortcut.hpp"
#include "json/json.hpp"
#include "runtime/mutex.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"

#include <boost/json/value.hpp>

namespace quillop::desktop::global_shortcut {
namespace {

using Outcome = std::expected<void, std::string>;

// Runs `work` on the main loop, where the framework's plugin may grab keys, and awaits its
// outcome without holding a thread. A loop that ends without running it answers the
// quitting text.
boost::asio::awaitable<Outcome> on_main_loop(framework::AppHandle app, std::function<Outcome()> work) {
  auto [sender, receiver] = runtime::oneshot<Outcome>();
  auto shared = std::make_shared<runtime::OneshotSender<Outcome>>(std::move(sender));
  auto job = [shared, work = std::move(work)] { (void)std::move(*shared).send(work()); };
  app.run_on_main_thread(std::move(job));
  auto answered = co_await receiver.recv();
  if (!answered) co_return std::unexpected(std::string(framework::kQuittingText));
  co_return std::move(*answered);
}

framework::CommandResult get_global_summon_shortcut(framework::CommandCall const&) {
  return json::to_value(load_config());
}

boost::asio::awaitable<framework::CommandResult> set_global_summon_shortcut(framework::CommandCall call) {
  auto args = call.args();
  auto enabled = args.required<bool>("enabled");
  if (!enabled) co_return framework::command_error(enabled.error());
  auto accelerator = args.required<std::string>("accelerator");
  if (!accelerator) co_return framework::command_error(accelerator.error());
  // Also when disabling: a text that does not read is refused before anything changes.
  if (auto parsed = parse_accelerator(*accelerator); !parsed) co_return framework::command_error(parsed.error());
  auto summon = call.app.try_state<SummonShortcut>();
  if (!summon) co_return framework::command_error("[global-shortcut] the summon shortcut is not set up");

  // Register and save as one step: two settings at once end with the grab the file names.
  auto guard = co_await summon->command_lock().lock();
  bool const enable = *enabled;
  std::string const text = *accelerator;
  std::function<Outcome()> change = [summon, enable, text] {
    return enable ? summon->register_shortcut(text) : summon->unregister_shortcut();
  };
  auto changed = co_await on_main_loop(call.app, std::move(change));
  if (!changed) co_return framework::command_error(changed.error());
  GlobalSummonConfig const config{.enabled = enable, .accelerator = text};
  auto save = [config] { return save_config(config); };
  auto saving = call.app.runtime().spawn_blocking(std::move(save));
  auto saved = co_await std::move(saving);
  if (!saved) co_return framework::command_error(saved.error());
  co_return boost::json::value(nullptr);
}

}  // namespace

std::vector<framework::Command> commands() {
  return {
      framework::on_blocking_pool("cmd_get_global_summon_shortcut", &get_global_summon_shortcut),
      framework::as_runtime_task("cmd_set_global_summon_shortcut", &set_global_summon_shortcut),
  };
}

}  // namespace quillop::desktop::global_shortcut
