// The page extractor: runs at document start in the top document of every page of a browser
// pane and installs `window.__quillopExtractPage(opId)`, which posts the page's title,
// address, description, main text and links to the host in frames of at most 8,000
// characters.
(function () {
  'use strict';
  if (window.__quillopPageExtractorInstalled) return;
  window.__quillopPageExtractorInstalled = true;

  var MAX_TEXT = 40000;
  var MAX_LINKS = 30;
  var CHUNK = 8000;
  var FRAME_LIFETIME_MS = 500;
  var FRAME_SPACING_MS = 25;
  var BLOCKS = { P: 1, DIV: 1, SECTION: 1, ARTICLE: 1, LI: 1, TR: 1, BR: 1, H1: 1, H2: 1, H3: 1, H4: 1, H5: 1,
                 H6: 1, TABLE: 1, BLOCKQUOTE: 1, PRE: 1, FIGCAPTION: 1 };
  var REMOVED = 'script,style,noscript,template,svg,canvas,iframe,nav,footer,header,aside,form,[aria-hidden="true"]';
  var CANDIDATES = ['article', 'main', '[role="main"]', '#content', '.content', '.post', '.article', '.entry-content'];
  // Taken at the document's start, before any of the page's scripts: a page may replace them
  // later (its own JSON.stringify, say), and the extraction would then never arrive. Lists are
  // grown by index and texts by concatenation for the same reason: a page may break the array
  // methods too.
  var stringify = JSON.stringify;
  var encode = encodeURIComponent;

  // Never ends between the two halves of a pair: a lone half in the payload's JSON text makes
  // the host refuse the whole extraction.
  function cut(text, limit) {
    text = text == null ? '' : String(text);
    if (text.length <= limit) return text;
    var end = limit;
    var last = text.charCodeAt(end - 1);
    if (last >= 0xd800 && last <= 0xdbff) end -= 1;
    return text.slice(0, end);
  }

  // The page's own text can hold half of a pair on its own; each such half becomes U+FFFD, one
  // unit for one, and whole pairs stay.
  var LONE_SURROGATE = /[\ud800-\udbff][\udc00-\udfff]|[\ud800-\udfff]/g;

  function wellFormed(key, value) {
    if (typeof value !== 'string') return value;
    return value.replace(LONE_SURROGATE, function (unit) { return unit.length === 2 ? unit : '\ufffd'; });
  }

  function renderedText(element) {
    var text = element.innerText;
    return typeof text === 'string' ? text : (element.textContent || '');
  }

  function pickContainer() {
    var best = null;
    var bestScore = 0;
    for (var s = 0; s < CANDIDATES.length; s++) {
      var found = document.querySelectorAll(CANDIDATES[s]);
      for (var i = 0; i < found.length; i++) {
        var text = renderedText(found[i]).trim();
        if (!text) continue;
        var score = text.length;
        if (found[i].tagName === 'ARTICLE' || found[i].tagName === 'MAIN') score *= 1.5;
        if (score > bestScore) {
          best = found[i];
          bestScore = score;
        }
      }
    }
    return best || document.body || document.documentElement;
  }

  function extractText(container) {
    if (!container) return '';
    var copy = container.cloneNode(true);
    var removed = copy.querySelectorAll(REMOVED);
    for (var r = 0; r < removed.length; r++) {
      if (removed[r].parentNode) removed[r].parentNode.removeChild(removed[r]);
    }
    var joined = '';
    (function walk(node) {
      if (node.nodeType === 3) {
        var text = node.nodeValue.replace(/\s+/g, ' ');
        if (text.trim()) joined += text;
        return;
      }
      if (node.nodeType !== 1) return;
      var block = BLOCKS[node.tagName] === 1;
      if (block) joined += '\n';
      if (node.tagName === 'H1' || node.tagName === 'H2' || node.tagName === 'H3') joined += '## ';
      for (var child = node.firstChild; child; child = child.nextSibling) walk(child);
      if (block) joined += '\n';
    })(copy);
    joined = joined.replace(/[ \t]+\n/g, '\n').replace(/\n{3,}/g, '\n\n').trim();
    return cut(joined, MAX_TEXT);
  }

  function extractLinks(container) {
    var links = [];
    if (!container) return links;
    var seen = {};
    var anchors = container.querySelectorAll('a[href]');
    for (var i = 0; i < anchors.length && links.length < MAX_LINKS; i++) {
      var href = anchors[i].href;
      if (!href || !/^https?:/i.test(href) || seen[href]) continue;
      var label = cut(renderedText(anchors[i]).replace(/\s+/g, ' ').trim(), 80);
      if (!label) continue;
      seen[href] = true;
      links[links.length] = { text: label, href: href };
    }
    return links;
  }

  function description() {
    var meta = document.querySelector('meta[name="description"], meta[property="og:description"]');
    return cut(meta ? meta.getAttribute('content') : '', 300);
  }

  function postFrame(address) {
    var frame = document.createElement('iframe');
    frame.style.display = 'none';
    frame.src = address;
    (document.documentElement || document.body).appendChild(frame);
    setTimeout(function () {
      try { frame.remove(); } catch (ignored) {}
    }, FRAME_LIFETIME_MS);
  }

  // The slice ends, fixed before anything is sent: an end that would split a surrogate pair
  // moves back one unit, so every slice encodes.
  function sliceEnds(text) {
    var ends = [];
    var start = 0;
    while (start < text.length) {
      var end = Math.min(start + CHUNK, text.length);
      if (end < text.length) {
        var unit = text.charCodeAt(end - 1);
        if (unit >= 0xd800 && unit <= 0xdbff) end -= 1;
      }
      ends[ends.length] = end;
      start = end;
    }
    if (ends.length === 0) ends[0] = 0;
    return ends;
  }

  function send(opId, payload) {
    var text;
    try {
      text = stringify(payload, wellFormed);
    } catch (failure) {
      text = null;
    }
    if (typeof text !== 'string') text = '{"ok":false,"error":"stringify_failed"}';
    var ends = sliceEnds(text);
    var n = ends.length;
    var prefix = 'quillop-internal://page-context/' + encode(opId);
    function frameAt(i) {
      var start = i === 0 ? 0 : ends[i - 1];
      return prefix + '?i=' + i + '&n=' + n + '&d=' + encode(text.slice(start, ends[i]));
    }
    postFrame(frameAt(0));
    var i = 1;
    function next() {
      if (i >= n) return;
      try {
        postFrame(frameAt(i));
      } catch (ignored) {
        return;
      }
      i++;
      setTimeout(next, FRAME_SPACING_MS);
    }
    setTimeout(next, FRAME_SPACING_MS);
  }

  window.__quillopExtractPage = function (opId) {
    try {
      var container = pickContainer();
      send(opId, {
        ok: true,
        title: cut(document.title || '', 200),
        url: String(window.location.href),
        description: description(),
        text: extractText(container),
        links: extractLinks(container)
      });
    } catch (failure) {
      var message = failure && failure.message ? failure.message : String(failure);
      send(opId, { ok: false, error: message });
    }
  };
})();
