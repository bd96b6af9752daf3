// The stand-in interface: shows what the native side answers and keeps the window's contract
// (boot stages, the close confirmation). It needs the bridge object the native side installs.
(function () {
  "use strict";
  var ipc = window.__QUILLOP_IPC__;
  var SURFACES = { light: "rgb(244, 245, 247)", dark: "rgb(23, 24, 27)" };

  function show(id, text) {
    var element = document.getElementById(id);
    if (element) element.textContent = text;
  }

  function describe(error) {
    if (error && typeof error === "object") return error.message ? String(error.message) : JSON.stringify(error);
    return String(error);
  }

  function appearance() {
    var mode = "system";
    try {
      var snapshot = JSON.parse(window.localStorage.getItem("quillop:theme-bootstrap") || "null");
      if (snapshot && typeof snapshot.appearanceMode === "string") mode = snapshot.appearanceMode;
    } catch (ignored) {}
    if (mode === "light" || mode === "dark") return mode;
    return window.matchMedia && window.matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light";
  }

  var mode = appearance();
  document.documentElement.classList.toggle("dark", mode === "dark");
  show("surface-color", mode + " " + SURFACES[mode]);
  show("window-size", window.innerWidth + "×" + window.innerHeight);
  window.addEventListener("resize", function () { show("window-size", window.innerWidth + "×" + window.innerHeight); });

  if (!ipc) {
    show("window-label", "no native bridge");
    return;
  }
  show("window-label", ipc.windowLabel);
  ipc.invoke("cmd_start_global_sidecar", {}).then(
    function () { show("sidecar-status", "running"); },
    function (error) { show("sidecar-status", "failed: " + describe(error)); });
  ipc.invoke("cmd_get_platform", {}).then(
    function (platform) { show("platform", platform); },
    function (error) { show("platform", "unknown: " + describe(error)); });
  ipc.listen("window:close-requested", function () { ipc.emit("tray:confirm-exit", null); });
  ipc.invoke("cmd_record_renderer_boot_event", { stage: "renderer-entry-evaluated", windowLabel: ipc.windowLabel })
    .catch(function () {});
})();
