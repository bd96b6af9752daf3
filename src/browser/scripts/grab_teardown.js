// Removes the element picker of a browser pane, whether it is still hovering or frozen after
// its pick; harmless when there is none. An error of a page-owned teardown is ignored.
(function () {
  'use strict';
  if (window.__quillopGrabTeardown) {
    try { window.__quillopGrabTeardown(); } catch (ignored) {}
  }
  return true;
})();
