/*
 * Fills a fixed JavaScript template with an appearance mode, a run id and a window label, and
 * returns the text for a window to run. The script hooks uncaught errors and reports boot stages
 * over the IPC bridge, then rewrites the theme snapshot in localStorage, unless the stored run key
 * already equals this run id.
 */
#include "app/theme_bootstrap.hpp"

#include <boost/json.hpp>

namespace quillop::app::theme_bootstrap {
namespace {

// A stored theme survives only if it counts as chosen: version 2 needs the explicit flag and a
// non-blank id, version 1 an id other than the default. So version 1 with " ocean " is rewritten
// as version 2, "ocean", explicit true, while version 1 with "quillop-default" becomes explicit
// false. The appearance mode is overwritten in either case. The run key is written after the
// snapshot, so if that write throws, the next load tries again. `report` swallows its own
// failures, so a missing bridge cannot stop the theme work.
constexpr std::string_view script_template = R"JS((function () {
  var WINDOW_LABEL = __QUILLOP_WINDOW_LABEL__;
  var APPEARANCE_MODE = __QUILLOP_APPEARANCE_MODE__;
  var RUN_ID = __QUILLOP_BOOTSTRAP_RUN_ID__;
  var SNAPSHOT_KEY = "quillop:theme-bootstrap";
  var RUN_KEY = "quillop:theme-native-bootstrap-run";
  var DEFAULT_THEME = "quillop-default";

  function report(stage, detail) {
    try {
      var internals = window.__QUILLOP_IPC__;
      if (!internals || typeof internals.invoke !== "function") return;
      var args = { stage: stage, windowLabel: WINDOW_LABEL };
      if (detail !== undefined) args.detail = detail;
      var pending = internals.invoke("cmd_record_renderer_boot_event", args);
      if (pending && typeof pending.catch === "function") pending.catch(function () {});
    } catch (ignored) {}
  }

  function describe(error) {
    try {
      var text;
      if (error !== null && typeof error === "object") {
        var name = error.name ? String(error.name) : "Error";
        var message = error.message !== undefined ? String(error.message) : String(error);
        text = name + ": " + message;
        if (typeof error.stack === "string") text += "\n" + error.stack;
      } else {
        text = String(error);
      }
      return text.slice(0, 2000);
    } catch (ignored) {
      return "unprintable error";
    }
  }

  if (!window.__QUILLOP_BOOT_OBSERVABILITY_INSTALLED__ && typeof window.addEventListener === "function") {
    window.__QUILLOP_BOOT_OBSERVABILITY_INSTALLED__ = true;
    window.addEventListener("error", function (event) {
      var source = event && event.filename ? " source=" + event.filename + ":" + event.lineno + ":" + event.colno : "";
      var subject = event && event.error !== undefined && event.error !== null ? event.error : event && event.message;
      report("renderer-uncaught-error", source + " error=" + describe(subject));
    });
    window.addEventListener("unhandledrejection", function (event) {
      report("renderer-unhandled-rejection", "error=" + describe(event ? event.reason : undefined));
    });
  }

  report("native-init-script");

  try {
    var storage = window.localStorage;
    if (storage.getItem(RUN_KEY) === RUN_ID) {
      report("theme-native-bootstrap-skipped");
      return;
    }
    var themeId = DEFAULT_THEME;
    var explicit = false;
    var stored = storage.getItem(SNAPSHOT_KEY);
    if (stored !== null) {
      try {
        var snapshot = JSON.parse(stored);
        if (snapshot && (snapshot.version === 1 || snapshot.version === 2)) {
          var id = typeof snapshot.themeId === "string" ? snapshot.themeId.trim() : "";
          var chosen = snapshot.version === 2
            ? snapshot.themeSelectionExplicit === true && id !== ""
            : id !== "" && id !== DEFAULT_THEME;
          if (chosen) {
            themeId = id;
            explicit = true;
          }
        }
      } catch (unparsable) {}
    }
    storage.setItem(SNAPSHOT_KEY, JSON.stringify({
      version: 2,
      themeId: themeId,
      appearanceMode: APPEARANCE_MODE,
      themeSelectionExplicit: explicit
    }));
    storage.setItem(RUN_KEY, RUN_ID);
    storage.removeItem("theme");
    report("theme-native-bootstrap-complete");
  } catch (error) {
    report("theme-native-bootstrap-failed", "error=" + describe(error));
  }
})();
)JS";

// One replacement is enough because each placeholder stands once in the template. A placeholder
// that is not found changes nothing and raises no error here; left in the script, it would be an
// undefined name that stops the script at its first lines.
void replace_first(std::string& text, std::string_view placeholder, std::string const& literal) {
  auto at = text.find(placeholder);
  if (at != std::string::npos) text.replace(at, placeholder.size(), literal);
}

}  // namespace

std::string theme_bootstrap_script(std::string_view appearance_mode, std::string_view run_id,
                                   std::string_view window_label) {
  std::string script(script_template);
  // Serializing adds the quotes and escapes: dark becomes "dark", giving `var APPEARANCE_MODE =
  // "dark";`. The template must therefore keep its placeholders unquoted, and a quote or backslash
  // in a value stays inside its string.
  replace_first(script, "__QUILLOP_APPEARANCE_MODE__", boost::json::serialize(boost::json::value(appearance_mode)));
  replace_first(script, "__QUILLOP_BOOTSTRAP_RUN_ID__", boost::json::serialize(boost::json::value(run_id)));
  replace_first(script, "__QUILLOP_WINDOW_LABEL__", boost::json::serialize(boost::json::value(window_label)));
  return script;
}

}  // namespace quillop::app::theme_bootstrap
