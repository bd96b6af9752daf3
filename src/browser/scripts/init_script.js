// The pane chrome script: runs at document start in the top document of every page of a
// browser pane. The host replaces the token placeholder with the pane's own token; it lives
// in this closure only, so the page's other scripts cannot post "open-external" themselves.
(function () {
  'use strict';
  if (window.__quillopChromeInstalled) return;
  window.__quillopChromeInstalled = true;

  var INTERNAL = 'quillop-internal://';
  var FRAME_LIFETIME_MS = 200;
  var FIND_TEXT_SCAN_LIMIT = 200000;
  var OPEN_TOKEN = '__QUILLOP_OPEN_TOKEN__';
  var FORWARDED_KEYS = [
    { key: 'f', name: 'find', shift: false },
    { key: 'g', name: 'find-next', shift: false },
    { key: 'g', name: 'find-previous', shift: true },
    { key: '=', name: 'zoom-in', shift: false },
    { key: '-', name: 'zoom-out', shift: false },
    { key: '0', name: 'zoom-reset', shift: false },
    { key: 'r', name: 'hard-reload', shift: true }
  ];

  // Taken at the document's start, before any of the page's scripts, and the query written
  // without array methods: a page that replaced either would otherwise send messages that say
  // something else (a find without its count, a link without its token).
  var encode = encodeURIComponent;

  function postToHost(path, params) {
    try {
      var address = INTERNAL + path;
      if (params && params.length) {
        var query = '';
        for (var i = 0; i < params.length; i++) {
          query += (i ? '&' : '') + encode(params[i][0]) + '=' + encode(params[i][1]);
        }
        address += '?' + query;
      }
      var frame = document.createElement('iframe');
      frame.style.display = 'none';
      frame.src = address;
      var parent = document.documentElement || document.body;
      parent.appendChild(frame);
      setTimeout(function () {
        try { frame.remove(); } catch (ignored) {}
      }, FRAME_LIFETIME_MS);
    } catch (ignored) {}
  }

  function isWebAddress(text) {
    return typeof text === 'string' && /^https?:/i.test(text);
  }

  var pageOpen = window.open;
  window.open = function (url) {
    if (isWebAddress(String(url === undefined ? '' : url))) {
      window.location.href = String(url);
      return window;
    }
    if (typeof pageOpen === 'function') return pageOpen.apply(window, arguments);
    return null;
  };

  function onClick(event) {
    if (!event.isTrusted) return;
    var node = event.target;
    while (node && !(node.tagName === 'A' && node.hasAttribute && node.hasAttribute('href'))) node = node.parentElement;
    if (!node) return;
    var address = node.href;
    if (!isWebAddress(address)) return;
    if (!(event.metaKey || event.ctrlKey || event.button === 1)) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    postToHost('open-external', [['url', address], ['t', OPEN_TOKEN]]);
  }
  document.addEventListener('click', onClick, true);
  document.addEventListener('auxclick', onClick, true);

  function isEditable(target) {
    if (!target) return false;
    var tag = target.tagName;
    return tag === 'INPUT' || tag === 'TEXTAREA' || target.isContentEditable === true;
  }

  document.addEventListener('keydown', function (event) {
    if (!(event.metaKey || event.ctrlKey) || event.altKey || event.repeat) return;
    var key = String(event.key || '').toLowerCase();
    var row = null;
    for (var i = 0; i < FORWARDED_KEYS.length; i++) {
      if (FORWARDED_KEYS[i].key === key && FORWARDED_KEYS[i].shift === event.shiftKey) {
        row = FORWARDED_KEYS[i];
        break;
      }
    }
    if (!row) return;
    if (isEditable(event.target)) return;
    event.preventDefault();
    postToHost('chrome-key/' + row.name);
  }, true);

  function countMatches(query) {
    var text;
    try {
      var root = document.body || document.documentElement;
      text = root ? root.innerText : null;
    } catch (failure) {
      return -1;
    }
    if (typeof text !== 'string' || text.length === 0 || text.length > FIND_TEXT_SCAN_LIMIT) return -1;
    var haystack = text.toLowerCase();
    var needle = query.toLowerCase();
    var count = 0;
    var at = haystack.indexOf(needle);
    while (at !== -1) {
      count++;
      at = haystack.indexOf(needle, at + needle.length);
    }
    return count;
  }

  window.__quillopFind = function (request) {
    if (!request || typeof request.q !== 'string' || request.q.length === 0) return;
    if (request.rs === true) {
      try {
        var selection = window.getSelection();
        var start = document.body || document.documentElement;
        if (selection && start) selection.collapse(start, 0);
      } catch (ignored) {}
    }
    var found = false;
    try {
      found = window.find(request.q, false, request.f === false, true, false, false, false) === true;
    } catch (failure) {
      found = false;
    }
    var total = countMatches(request.q);
    postToHost('chrome-find/' + request.r, [['total', String(total)], ['ok', found ? '1' : '0']]);
  };

  window.__quillopFindClear = function () {
    try {
      var selection = window.getSelection();
      if (selection) selection.removeAllRanges();
    } catch (ignored) {}
  };
})();
