// The element picker of a browser pane, evaluated once per grab start. It lays a highlight over
// the page, takes one click (the pick) or Escape, describes the picked element and posts the
// description upwards through a hidden frame. The page is not trusted: the host rebuilds
// whatever arrives within its own budgets. The budgets here keep the message small and the
// page's work bounded however large the page is.
(function () {
  'use strict';
  var OP_ID = "__QUILLOP_GRAB_OP_ID__";

  // A stale picker, or globals the page defined itself, must never keep this one from arming.
  try {
    if (window.__quillopGrabTeardown) window.__quillopGrabTeardown();
  } catch (ignored) {}
  try {
    var previous = window.__quillopGrab;
    if (previous) {
      if (typeof previous.cleanup === 'function') {
        try { previous.cleanup(); } catch (ignored) {}
      }
      delete window.__quillopGrab;
    }
  } catch (ignored) {}

  var INTERNAL = 'quillop-internal://';
  var FRAME_LIFETIME_MS = 200;
  var BUDGET = {
    textSnippetMaxLength: 200,
    nearbyTextEntryMaxLength: 200,
    nearbyTextMaxEntries: 10,
    htmlSnippetMaxLength: 4096,
    ancestorPathMaxEntries: 10,
    nearbyElementsMaxEntries: 6,
    nearbyElementMaxLength: 160,
    selectorMaxLength: 700,
    pathMaxLength: 900,
    cssClassesMaxLength: 500,
    selectedTextMaxLength: 500,
    sourceFileMaxLength: 500,
    reactComponentsMaxLength: 500
  };
  var TEXT_NODE_SCAN_LIMIT = 80;
  var NEARBY_ELEMENT_SCAN_LIMIT = 80;
  // Past its budget a text reads this many units more, so that a cut one shows as cut.
  var TEXT_SLACK = 20;
  var SAFE_ATTRS = ['id', 'class', 'name', 'type', 'role', 'href', 'src', 'alt', 'title', 'placeholder', 'for', 'action', 'method'];
  var SECRET_PATTERNS = ['access_token', 'auth_token', 'api_key', 'apikey', 'client_secret', 'oauth_state', 'x-amz-', 'session_id', 'sessionid', 'csrf', 'secret', 'password', 'passwd'];
  var SAFE_URL_PROTOCOLS = ['http:', 'https:', 'file:'];
  var STYLE_PROPS = ['display', 'position', 'width', 'height', 'margin', 'padding', 'color', 'backgroundColor', 'border', 'borderRadius', 'fontFamily', 'fontSize', 'fontWeight', 'lineHeight', 'textAlign', 'zIndex'];
  var TRUNCATED = ' (truncated)';
  var REDACTED = '[redacted]';
  var WHITE_SPACE_RUN = /[\t-\r \u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000\ufeff]+/;
  var SKIPPED_NAMES = ['Fragment', 'Root', 'Routes', 'Route', 'Outlet', 'Provider', 'Consumer', 'Profiler', 'Suspense'];
  var SKIPPED_SUFFIXES = ['Boundary', 'BoundaryHandler', 'Router', 'Provider', 'Consumer', 'Context', 'Wrapper'];
  var SKIPPED_PREFIXES = ['Inner', 'Outer', 'Client', 'Server', 'RSC', 'Dev', 'React', 'Hot'];
  var REACT_FIBER_WALK_LIMIT = 35;
  var REACT_NAMES_LIMIT = 6;
  var LABELLED_BY_ID_LIMIT = 32;
  var SELECTOR_LEVEL_LIMIT = 10;
  var READABLE_PATH_LIMIT = 6;
  var FULL_PATH_LIMIT = 20;

  function isWhiteSpace(code) {
    return (code >= 0x09 && code <= 0x0d) || code === 0x20 || code === 0xa0 || code === 0x1680 ||
      (code >= 0x2000 && code <= 0x200a) || code === 0x2028 || code === 0x2029 || code === 0x202f ||
      code === 0x205f || code === 0x3000 || code === 0xfeff;
  }

  // Never ends inside a surrogate pair: half a pair makes the message unreadable to the host.
  function isHighSurrogate(code) {
    return code >= 0xd800 && code <= 0xdbff;
  }

  function clampStr(value, max) {
    if (typeof value !== 'string') return '';
    if (value.length <= max) return value;
    var end = max;
    var last = value.charCodeAt(end - 1);
    if (end > 0 && isHighSurrogate(last)) end -= 1;
    return value.slice(0, end) + TRUNCATED;
  }

  // A page's own text can hold half of a pair on its own (a script that cut a string between
  // an emoji's halves); written into the payload's JSON as an escaped lone half, the host's
  // reader would refuse it, and the grab would never arrive. Each lone half becomes U+FFFD,
  // one unit for one, so no budget moves (the message writer does the same for every text).
  var LONE_SURROGATE = /[\ud800-\udbff][\udc00-\udfff]|[\ud800-\udfff]/g;

  function wellFormed(key, value) {
    if (typeof value !== 'string') return value;
    return value.replace(LONE_SURROGATE, function (unit) { return unit.length === 2 ? unit : '\ufffd'; });
  }

  function containsSecret(value) {
    if (value === undefined || value === null || value === '') return false;
    var lower = String(value).toLowerCase();
    for (var i = 0; i < SECRET_PATTERNS.length; i++) {
      if (lower.indexOf(SECRET_PATTERNS[i]) !== -1) return true;
    }
    return false;
  }

  function sanitizeUrl(text) {
    var url;
    try {
      url = new URL(String(text));
    } catch (ignored) {
      return '';
    }
    if (url.protocol === 'about:') return url.href === 'about:blank' ? 'about:blank' : '';
    if (SAFE_URL_PROTOCOLS.indexOf(url.protocol) === -1) return '';
    url.search = '';
    url.hash = '';
    url.username = '';
    url.password = '';
    return url.href;
  }

  // Text with white space runs folded to one space and none at either end, read up to its
  // budget plus the slack and then cut to the budget.
  function TextAccumulator(max) {
    this.text = '';
    this.pending = false;
    this.max = max;
  }
  TextAccumulator.prototype.full = function () {
    return this.text.length >= this.max + TEXT_SLACK;
  };
  TextAccumulator.prototype.separator = function () {
    if (this.text.length) this.pending = true;
  };
  TextAccumulator.prototype.roomLeft = function () {
    return this.max + TEXT_SLACK - this.text.length - (this.pending ? 1 : 0);
  };
  TextAccumulator.prototype.append = function (piece) {
    var limit = this.max + TEXT_SLACK;
    var out = this.text;
    for (var i = 0; i < piece.length && out.length < limit; i++) {
      var code = piece.charCodeAt(i);
      if (isWhiteSpace(code)) {
        if (out.length) this.pending = true;
        continue;
      }
      if (this.pending) {
        out += ' ';
        this.pending = false;
        if (out.length >= limit) break;
      }
      out += piece.charAt(i);
    }
    this.text = out;
  };
  TextAccumulator.prototype.result = function () {
    return clampStr(this.text, this.max);
  };

  // The first `room` units of `text`, or one more where the cut would fall between the halves
  // of a pair: the accumulator folds white space, so the text read can come out shorter than
  // the budget, and a lone half kept at its end would make the whole payload unreadable.
  function headOf(text, room) {
    var end = room;
    if (end < text.length && isHighSurrogate(text.charCodeAt(end - 1))) end += 1;
    return text.slice(0, end);
  }

  function getBoundedText(el, max) {
    try {
      var acc = new TextAccumulator(max);
      var walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      var read = 0;
      var node;
      while (read < TEXT_NODE_SCAN_LIMIT && !acc.full() && (node = walker.nextNode())) {
        read++;
        acc.separator();
        var room = acc.roomLeft();
        if (room <= 0) break;
        acc.append(headOf(String(node.nodeValue || ''), room));
      }
      return acc.result();
    } catch (ignored) {
      return '';
    }
  }

  function getSelectedText() {
    try {
      var selection = window.getSelection();
      if (!selection || !selection.rangeCount) return '';
      var max = BUDGET.selectedTextMaxLength;
      var acc = new TextAccumulator(max);
      var read = 0;
      var stopped = false;
      var take = function (node, range) {
        if (read >= TEXT_NODE_SCAN_LIMIT || acc.full()) return false;
        read++;
        acc.separator();
        var room = acc.roomLeft();
        if (room <= 0) return false;
        var text = String(node.nodeValue || '');
        var from = node === range.startContainer ? range.startOffset : 0;
        var to = node === range.endContainer ? range.endOffset : text.length;
        acc.append(headOf(text.slice(from, to), room));
        return true;
      };
      for (var r = 0; r < selection.rangeCount && !stopped && !acc.full(); r++) {
        var range = selection.getRangeAt(r);
        var root = range.commonAncestorContainer;
        if (root.nodeType === Node.TEXT_NODE) {
          stopped = !take(root, range);
          continue;
        }
        var walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
        // Starts where the range starts rather than at the top of a possibly huge ancestor.
        var start = range.startContainer;
        var node;
        if (start.nodeType === Node.TEXT_NODE) {
          node = start;
        } else {
          var child = start.childNodes[range.startOffset];
          if (child && child.nodeType === Node.TEXT_NODE) {
            node = child;
          } else {
            walker.currentNode = child || start;
            node = walker.nextNode();
          }
        }
        var entered = false;
        for (; node; node = walker.nextNode()) {
          if (!range.intersectsNode(node)) {
            if (entered) break;
            continue;
          }
          entered = true;
          walker.currentNode = node;
          if (!take(node, range)) {
            stopped = true;
            break;
          }
        }
      }
      return acc.result();
    } catch (ignored) {
      return '';
    }
  }

  function isSafeAttributeName(lower) {
    return SAFE_ATTRS.indexOf(lower) !== -1 || lower.indexOf('aria-') === 0;
  }

  function safeAttributeValue(lower, value) {
    if (containsSecret(value)) return REDACTED;
    if ((lower === 'href' || lower === 'src' || lower === 'action') && value) return sanitizeUrl(value);
    if (lower === 'class') return clampStr(value, 200);
    return value;
  }

  // An aria name holding a lone half is made well-formed as a key here, so that it cannot
  // stand beside another name that only the message writer would make the same.
  function getSafeAttributes(el) {
    var out = {};
    var attributes = el.attributes;
    for (var i = 0; i < attributes.length; i++) {
      var lower = attributes[i].name.toLowerCase();
      if (!isSafeAttributeName(lower)) continue;
      out[wellFormed(null, lower)] = safeAttributeValue(lower, attributes[i].value);
    }
    return out;
  }

  // The markup goes through the same attribute rule as the attributes themselves: names that
  // are not safe removed, secret-looking values and addresses cleaned, so no token written in
  // the page's attributes leaves it through the snippet.
  function cleanAttributes(element) {
    var attributes = [];
    for (var i = 0; i < element.attributes.length; i++) attributes.push(element.attributes[i]);
    for (var j = 0; j < attributes.length; j++) {
      var attribute = attributes[j];
      var lower = attribute.name.toLowerCase();
      if (!isSafeAttributeName(lower)) {
        element.removeAttributeNode(attribute);
        continue;
      }
      var kept = safeAttributeValue(lower, attribute.value);
      if (kept !== attribute.value) attribute.value = kept;
    }
  }

  // A template's content is cloned and serialised with it but is no descendant, so queries
  // of the clone do not reach it: each content is cleaned as a root of its own.
  function cleanElement(element) {
    cleanAttributes(element);
    if (element.content && tagOf(element) === 'template') cleanMarkup(element.content);
  }

  function cleanMarkup(root) {
    var scripts = root.querySelectorAll('script');
    for (var i = 0; i < scripts.length; i++) scripts[i].parentNode.removeChild(scripts[i]);
    var inner = root.querySelectorAll('*');
    for (var j = 0; j < inner.length; j++) cleanElement(inner[j]);
  }

  function getHtmlSnippet(el) {
    var clone = el.cloneNode(true);
    cleanElement(clone);
    cleanMarkup(clone);
    return clampStr(clone.outerHTML, BUDGET.htmlSnippetMaxLength);
  }

  function tagOf(el) {
    return String(el.tagName).toLowerCase();
  }

  function getAccessibility(el) {
    var role = el.getAttribute('role');
    var ariaLabel = el.getAttribute('aria-label') || null;
    var labelledBy = el.getAttribute('aria-labelledby') || null;
    var name = null;
    if (ariaLabel) {
      name = ariaLabel;
    } else if (el.hasAttribute('aria-labelledby')) {
      var ids = String(labelledBy || '').split(WHITE_SPACE_RUN).filter(function (id) { return id !== ''; })
        .slice(0, LABELLED_BY_ID_LIMIT);
      var texts = [];
      var named = false;
      for (var i = 0; i < ids.length; i++) {
        var labelling = document.getElementById(ids[i]);
        if (!labelling) continue;
        named = true;
        var text = getBoundedText(labelling, 100);
        if (text) texts.push(text);
      }
      name = named ? texts.join(' ') : null;
    } else {
      var tag = tagOf(el);
      if (tag === 'button' || tag === 'a' || tag === 'label') {
        name = getBoundedText(el, 100) || null;
      } else {
        name = el.getAttribute('title') || el.getAttribute('alt') || null;
      }
    }
    return {
      role: role ? role : tagOf(el),
      accessibleName: name,
      ariaLabel: ariaLabel,
      ariaLabelledBy: labelledBy
    };
  }

  function getComputedStyleSubset(el) {
    var out = {};
    var computed = window.getComputedStyle(el);
    for (var i = 0; i < STYLE_PROPS.length; i++) {
      var key = STYLE_PROPS[i];
      var property = key.replace(/[A-Z]/g, function (capital) { return '-' + capital.toLowerCase(); });
      out[key] = (computed && computed.getPropertyValue(property)) || '';
    }
    return out;
  }

  function isHashLike(name) {
    return name.length >= 12 && /^[A-Za-z0-9_-]+$/.test(name) && /[0-9]/.test(name) && /[A-Z]/.test(name);
  }

  function getStableClasses(el, maxCount) {
    var out = [];
    var list = el.classList;
    if (!list) return out;
    for (var i = 0; i < list.length && out.length < maxCount; i++) {
      var name = list[i];
      if (!name || name.length > 60 || containsSecret(name)) continue;
      if (/^css-[A-Za-z0-9]+$/.test(name) || isHashLike(name)) continue;
      out.push(name);
    }
    return out;
  }

  // A page may remove or replace CSS.escape. The fallback writes an identifier as the engine's
  // own would, so the selector still parses and names the element: a leading digit (or "-" and
  // a digit) and control characters as code points, a lone "-" escaped, NUL as U+FFFD,
  // characters beyond ASCII as they are.
  function serializeIdentifier(text) {
    var value = String(text);
    var out = '';
    var first = value.charCodeAt(0);
    for (var i = 0; i < value.length; i++) {
      var code = value.charCodeAt(i);
      var digit = code >= 0x30 && code <= 0x39;
      if (code === 0) {
        out += '\ufffd';
      } else if ((code >= 0x01 && code <= 0x1f) || code === 0x7f || (i === 0 && digit) ||
        (i === 1 && digit && first === 0x2d)) {
        out += '\\' + code.toString(16) + ' ';
      } else if (i === 0 && code === 0x2d && value.length === 1) {
        out += '\\-';
      } else if (code >= 0x80 || code === 0x2d || code === 0x5f || digit || (code >= 0x41 && code <= 0x5a) ||
        (code >= 0x61 && code <= 0x7a)) {
        out += value.charAt(i);
      } else {
        out += '\\' + value.charAt(i);
      }
    }
    return out;
  }

  function cssEscape(text) {
    if (window.CSS && typeof window.CSS.escape === 'function') return window.CSS.escape(text);
    return serializeIdentifier(text);
  }

  function usableId(el) {
    var id = el.getAttribute('id');
    return id && !containsSecret(id) ? id : '';
  }

  // Selectors match an HTML element's tag in any case, but an element of another namespace
  // (SVG's foreignObject, textPath) only by its name as written: lower-cased, such a part
  // would match nothing.
  function selectorTagOf(el) {
    return el.namespaceURI === 'http://www.w3.org/1999/xhtml' ? tagOf(el) : String(el.localName);
  }

  // A name may hold characters a selector reads as syntax: documents exported from word
  // processors carry "o:p", widget kits "fb:like". Escaped like an id, it names the element.
  function buildSelectorPart(el) {
    var tag = cssEscape(selectorTagOf(el));
    var id = usableId(el);
    if (id) return tag + '#' + cssEscape(id);
    var classes = getStableClasses(el, 2);
    if (classes.length) return tag + classes.map(function (name) { return '.' + cssEscape(name); }).join('');
    return tag;
  }

  function isUniqueSelector(selector) {
    try {
      return document.querySelectorAll(selector).length === 1;
    } catch (ignored) {
      return false;
    }
  }

  function getNthOfTypeSuffix(el) {
    var earlier = 0;
    for (var before = el.previousElementSibling; before; before = before.previousElementSibling) {
      if (before.tagName === el.tagName) earlier++;
    }
    if (earlier) return ':nth-of-type(' + (earlier + 1) + ')';
    for (var after = el.nextElementSibling; after; after = after.nextElementSibling) {
      if (after.tagName === el.tagName) return ':nth-of-type(1)';
    }
    return '';
  }

  function buildSelector(el) {
    var parts = [];
    var node = el;
    while (node && node.nodeType === Node.ELEMENT_NODE && node !== document.body && parts.length < SELECTOR_LEVEL_LIMIT) {
      var part = buildSelectorPart(node);
      if (node.parentElement) {
        var candidate = [part].concat(parts).join(' > ');
        // A unique candidate is the answer itself; asking again would repeat the same query.
        if (isUniqueSelector(candidate)) return clampStr(candidate, BUDGET.selectorMaxLength);
        part += getNthOfTypeSuffix(node);
      }
      parts.unshift(part);
      var joined = parts.join(' > ');
      if (isUniqueSelector(joined)) return clampStr(joined, BUDGET.selectorMaxLength);
      node = node.parentElement;
    }
    return clampStr(parts.length ? parts.join(' > ') : tagOf(el), BUDGET.selectorMaxLength);
  }

  function quoted(text) {
    return '"' + text.replace(/"/g, '\\"') + '"';
  }

  function readableLabel(el) {
    var id = usableId(el);
    if (id) return '#' + cssEscape(id);
    var tag = tagOf(el);
    var ariaLabel = el.getAttribute('aria-label');
    if (ariaLabel && !containsSecret(ariaLabel)) return tag + '[aria-label=' + quoted(clampStr(ariaLabel, 40)) + ']';
    var role = el.getAttribute('role');
    if (role && !containsSecret(role)) return tag + '[role=' + quoted(clampStr(role, 30)) + ']';
    var classes = getStableClasses(el, 1);
    if (classes.length) return '.' + cssEscape(classes[0]);
    return tag;
  }

  function buildReadablePath(el) {
    var labels = [];
    for (var node = el; node && node.nodeType === Node.ELEMENT_NODE && labels.length < READABLE_PATH_LIMIT;
      node = node.parentElement) {
      if (node === document.documentElement || node === document.body) break;
      var tag = tagOf(node);
      if (tag === 'html' || tag === 'body') break;
      labels.unshift(readableLabel(node));
    }
    return clampStr(labels.join(' > '), BUDGET.pathMaxLength);
  }

  function buildFullPath(el) {
    var parts = [];
    for (var node = el; node && node.nodeType === Node.ELEMENT_NODE && node !== document.documentElement &&
      parts.length < FULL_PATH_LIMIT; node = node.parentElement) {
      parts.unshift(buildSelectorPart(node));
    }
    return clampStr(parts.join(' > '), BUDGET.pathMaxLength);
  }

  // Visits the siblings nearest first, the previous one before the next at each distance,
  // until `visit` answers true (full), the scan limit is reached or both sides run out.
  function scanSiblings(el, visit) {
    if (!el.parentElement) return;
    var before = el.previousElementSibling;
    var after = el.nextElementSibling;
    var visited = 0;
    while ((before || after) && visited < NEARBY_ELEMENT_SCAN_LIMIT) {
      if (before) {
        visited++;
        if (visit(before)) return;
        before = before.previousElementSibling;
      }
      if (after && visited < NEARBY_ELEMENT_SCAN_LIMIT) {
        visited++;
        if (visit(after)) return;
        after = after.nextElementSibling;
      }
    }
  }

  function getNearbyText(el) {
    var out = [];
    scanSiblings(el, function (sibling) {
      var text = getBoundedText(sibling, BUDGET.nearbyTextEntryMaxLength);
      if (text) out.push(clampStr(text, BUDGET.nearbyTextEntryMaxLength));
      return out.length >= BUDGET.nearbyTextMaxEntries;
    });
    return out;
  }

  function getNearbyElements(el) {
    var out = [];
    scanSiblings(el, function (sibling) {
      var rect = sibling.getBoundingClientRect();
      if (rect.width === 0 && rect.height === 0) return false;
      var label = tagOf(sibling);
      var classes = getStableClasses(sibling, 1);
      if (classes.length) label += '.' + classes[0];
      var text = getBoundedText(sibling, 50);
      if (text) label += ' "' + clampStr(text, 50) + '"';
      out.push(clampStr(label, BUDGET.nearbyElementMaxLength));
      return out.length >= BUDGET.nearbyElementsMaxEntries;
    });
    return out;
  }

  function getAncestorPath(el) {
    var out = [];
    for (var node = el.parentElement; node && node !== document.documentElement &&
      out.length < BUDGET.ancestorPathMaxEntries; node = node.parentElement) {
      var role = node.getAttribute('role');
      out.push(role ? tagOf(node) + '[role=' + role + ']' : tagOf(node));
    }
    return out;
  }

  function isElementFixed(el) {
    for (var node = el; node && node.nodeType === Node.ELEMENT_NODE && node !== document.body &&
      node !== document.documentElement; node = node.parentElement) {
      var position = window.getComputedStyle(node).position;
      if (position === 'fixed' || position === 'sticky') return true;
    }
    return false;
  }

  function nameOf(type) {
    if (!type || (typeof type !== 'object' && typeof type !== 'function')) return null;
    if (typeof type.displayName === 'string' && type.displayName) return type.displayName;
    if (typeof type.name === 'string' && type.name) return type.name;
    return null;
  }

  function componentName(fiber) {
    var type = fiber.type != null ? fiber.type : fiber.elementType;
    if (!type || typeof type === 'string') return null;
    return nameOf(type) || nameOf(type.render) || nameOf(type.type);
  }

  function endsWith(text, suffix) {
    return text.length >= suffix.length && text.slice(text.length - suffix.length) === suffix;
  }

  function isSkippedName(name) {
    if (!name || name.length <= 2) return true;
    if (SKIPPED_NAMES.indexOf(name) !== -1) return true;
    for (var i = 0; i < SKIPPED_SUFFIXES.length; i++) if (endsWith(name, SKIPPED_SUFFIXES[i])) return true;
    for (var j = 0; j < SKIPPED_PREFIXES.length; j++) if (name.indexOf(SKIPPED_PREFIXES[j]) === 0) return true;
    return false;
  }

  function cleanSourcePath(name) {
    if (!name) return '';
    var text = String(name);
    var cut = text.search(/[?#]/);
    if (cut !== -1) text = text.slice(0, cut);
    var literal = ['turbopack:///[project]/', 'webpack-internal:///./', 'webpack-internal:///', 'webpack:///./',
      'webpack:///', 'turbopack:///'];
    for (var i = 0; i < literal.length; i++) {
      if (text.indexOf(literal[i]) === 0) text = text.slice(literal[i].length);
    }
    text = text.replace(/^https?:\/\/[^/]*\//, '');
    if (text.indexOf('file:///') === 0) text = '/' + text.slice('file:///'.length);
    text = text.replace(/^\([^)]*\)\/\.\//, '');
    if (text.indexOf('./') === 0) text = text.slice(2);
    return text;
  }

  function sourceOf(fiber) {
    var source = fiber._debugSource || (fiber._debugOwner && fiber._debugOwner._debugSource);
    if (!source || !source.fileName || source.lineNumber == null) return null;
    var text = cleanSourcePath(source.fileName) + ':' + source.lineNumber;
    if (source.columnNumber != null) text += ':' + source.columnNumber;
    return containsSecret(text) ? null : text;
  }

  function getReactMetadata(el) {
    var none = { reactComponents: null, sourceFile: null };
    try {
      var fiber = null;
      var keys = Object.getOwnPropertyNames(el);
      for (var i = 0; i < keys.length; i++) {
        if (keys[i].indexOf('__reactFiber$') === 0 || keys[i].indexOf('__reactInternalInstance$') === 0) {
          fiber = el[keys[i]];
          break;
        }
      }
      if (!fiber) return none;
      var names = [];
      var source = null;
      for (var steps = 0; fiber && steps < REACT_FIBER_WALK_LIMIT; fiber = fiber.return, steps++) {
        var name = componentName(fiber);
        if (names.length < REACT_NAMES_LIMIT && !isSkippedName(name) && names.indexOf(name) === -1) names.push(name);
        if (source === null) source = sourceOf(fiber);
      }
      var components = names.reverse().map(function (component) { return '<' + component + '>'; }).join(' ');
      return {
        reactComponents: components ? clampStr(components, BUDGET.reactComponentsMaxLength) : null,
        sourceFile: source ? clampStr(source, BUDGET.sourceFileMaxLength) : null
      };
    } catch (ignored) {
      return none;
    }
  }

  function rectOf(rect, dx, dy) {
    return { x: rect.x + dx, y: rect.y + dy, width: rect.width, height: rect.height };
  }

  function extractPayload(el) {
    var rect = el.getBoundingClientRect();
    var scrollX = window.scrollX;
    var scrollY = window.scrollY;
    var classAttribute = el.getAttribute('class');
    var cssClasses = '';
    if (classAttribute) cssClasses = containsSecret(classAttribute) ? REDACTED : clampStr(classAttribute, BUDGET.cssClassesMaxLength);
    var selected = getSelectedText();
    var react = getReactMetadata(el);
    return {
      page: {
        sanitizedUrl: sanitizeUrl(window.location.href),
        title: document.title || '',
        viewportWidth: window.innerWidth,
        viewportHeight: window.innerHeight,
        scrollX: scrollX,
        scrollY: scrollY,
        devicePixelRatio: window.devicePixelRatio || 1,
        capturedAt: new Date().toISOString()
      },
      target: {
        tagName: tagOf(el),
        selector: buildSelector(el),
        elementPath: buildReadablePath(el),
        fullPath: buildFullPath(el),
        cssClasses: cssClasses,
        nearbyElements: getNearbyElements(el),
        selectedText: selected || null,
        isFixed: isElementFixed(el),
        reactComponents: react.reactComponents,
        sourceFile: react.sourceFile,
        textSnippet: getBoundedText(el, BUDGET.textSnippetMaxLength),
        htmlSnippet: getHtmlSnippet(el),
        attributes: getSafeAttributes(el),
        accessibility: getAccessibility(el),
        rectViewport: rectOf(rect, 0, 0),
        rectPage: rectOf(rect, scrollX, scrollY),
        computedStyles: getComputedStyleSubset(el)
      },
      nearbyText: getNearbyText(el),
      ancestorPath: getAncestorPath(el),
      screenshot: null
    };
  }

  // The message is written without the page's JSON, encodeURIComponent or array methods: a
  // page may have replaced any of them (its own JSON.stringify, an Array.prototype.toJSON that
  // writes lists as strings, a broken join), and the pick would then never arrive, or arrive
  // as a payload the host refuses. Only string operations and loops are used here.
  var HEX_DIGITS = '0123456789ABCDEF';

  // A JSON string literal; a lone half of a surrogate pair becomes U+FFFD, one unit for one,
  // since no strict reader takes it.
  function jsonString(text) {
    var out = '"';
    var from = 0;
    for (var i = 0; i < text.length; i++) {
      var code = text.charCodeAt(i);
      var escape = null;
      if (code === 0x22) {
        escape = '\\"';
      } else if (code === 0x5c) {
        escape = '\\\\';
      } else if (code < 0x20) {
        escape = '\\u00' + HEX_DIGITS.charAt(code >> 4) + HEX_DIGITS.charAt(code & 15);
      } else if (code >= 0xd800 && code <= 0xdfff) {
        var next = i + 1 < text.length ? text.charCodeAt(i + 1) : 0;
        if (code <= 0xdbff && next >= 0xdc00 && next <= 0xdfff) {
          i++;
          continue;
        }
        escape = '\ufffd';
      }
      if (escape === null) continue;
      out += text.slice(from, i) + escape;
      from = i + 1;
    }
    return out + text.slice(from) + '"';
  }

  // JSON text of the payload: members holding undefined or a function are left out, and in a
  // list written as null, as JSON.stringify does; toJSON members are not consulted.
  function jsonText(value) {
    if (value === null || value === undefined) return 'null';
    var type = typeof value;
    if (type === 'string') return jsonString(value);
    if (type === 'number') return value === value && value !== Infinity && value !== -Infinity ? '' + value : 'null';
    if (type === 'boolean') return value ? 'true' : 'false';
    if (type !== 'object') return 'null';
    var out;
    var i;
    if (Array.isArray(value)) {
      out = '[';
      for (i = 0; i < value.length; i++) out += (i ? ',' : '') + jsonText(value[i]);
      return out + ']';
    }
    var keys = Object.keys(value);
    var first = true;
    out = '{';
    for (i = 0; i < keys.length; i++) {
      var member = value[keys[i]];
      if (member === undefined || typeof member === 'function' || typeof member === 'symbol') continue;
      out += (first ? '' : ',') + jsonString(keys[i]) + ':' + jsonText(member);
      first = false;
    }
    return out + '}';
  }

  function isUnreserved(code) {
    return (code >= 0x61 && code <= 0x7a) || (code >= 0x41 && code <= 0x5a) || (code >= 0x30 && code <= 0x39) ||
      code === 0x2d || code === 0x5f || code === 0x2e || code === 0x21 || code === 0x7e || code === 0x2a ||
      code === 0x27 || code === 0x28 || code === 0x29;
  }

  function percentByte(byte) {
    return '%' + HEX_DIGITS.charAt(byte >> 4) + HEX_DIGITS.charAt(byte & 15);
  }

  // As encodeURIComponent writes it: UTF-8 bytes as escapes; a lone half as U+FFFD's bytes.
  function percentEncoded(text) {
    var out = '';
    var from = 0;
    for (var i = 0; i < text.length; i++) {
      var code = text.charCodeAt(i);
      if (isUnreserved(code)) continue;
      var escaped;
      if (code < 0x80) {
        escaped = percentByte(code);
      } else if (code < 0x800) {
        escaped = percentByte(0xc0 | (code >> 6)) + percentByte(0x80 | (code & 63));
      } else {
        var point = code;
        var next = i + 1 < text.length ? text.charCodeAt(i + 1) : 0;
        if (code >= 0xd800 && code <= 0xdbff && next >= 0xdc00 && next <= 0xdfff) {
          point = 0x10000 + ((code - 0xd800) << 10) + (next - 0xdc00);
        } else if (code >= 0xd800 && code <= 0xdfff) {
          point = 0xfffd;
        }
        if (point >= 0x10000) {
          escaped = percentByte(0xf0 | (point >> 18)) + percentByte(0x80 | ((point >> 12) & 63)) +
            percentByte(0x80 | ((point >> 6) & 63)) + percentByte(0x80 | (point & 63));
          out += text.slice(from, i) + escaped;
          i++;
          from = i + 1;
          continue;
        }
        escaped = percentByte(0xe0 | (point >> 12)) + percentByte(0x80 | ((point >> 6) & 63)) +
          percentByte(0x80 | (point & 63));
      }
      out += text.slice(from, i) + escaped;
      from = i + 1;
    }
    return out + text.slice(from);
  }

  // Each message carries exactly one parameter.
  function messageUrl(kind, name, value) {
    return INTERNAL + kind + '/' + percentEncoded(OP_ID) + '?' + percentEncoded(name) + '=' + percentEncoded(value);
  }

  function postAddress(address) {
    try {
      var frame = document.createElement('iframe');
      frame.style.display = 'none';
      frame.src = address;
      (document.documentElement || document.body).appendChild(frame);
      setTimeout(function () {
        try { frame.parentNode.removeChild(frame); } catch (ignored) {}
      }, FRAME_LIFETIME_MS);
    } catch (ignored) {}
  }

  function postCancel(reason) {
    postAddress(messageUrl('grab-cancel', 'reason', reason));
  }

  // The overlay: a host element over the whole viewport that takes the pointer, with the
  // highlight and its label in a closed shadow root the page's styles cannot reach.
  var host = document.createElement('div');
  host.id = '__quillop-grab-host';
  host.style.cssText = 'position:fixed;top:0;left:0;width:100vw;height:100vh;z-index:2147483647;' +
    'pointer-events:all;cursor:crosshair;';
  var shadow = host.attachShadow({ mode: 'closed' });
  var layer = document.createElement('div');
  layer.style.cssText = 'position:fixed;top:0;left:0;width:100vw;height:100vh;pointer-events:none;z-index:2147483647;';
  var box = document.createElement('div');
  box.style.cssText = 'position:fixed;box-sizing:border-box;border:2px solid rgba(255,255,255,0.9);border-radius:3px;' +
    'background:rgba(255,255,255,0.08);box-shadow:0 0 0 1px rgba(0,0,0,0.3),0 2px 8px rgba(0,0,0,0.15);' +
    'transition:all 0.05s ease-out;pointer-events:none;display:none;';
  var label = document.createElement('div');
  label.style.cssText = 'position:fixed;padding:3px 8px;background:rgba(30,30,30,0.92);color:#e5e5e5;' +
    'font:11px/1.4 system-ui,-apple-system,sans-serif;border-radius:4px;white-space:nowrap;max-width:300px;' +
    'overflow:hidden;text-overflow:ellipsis;box-shadow:0 2px 8px rgba(0,0,0,0.3);pointer-events:none;display:none;';
  layer.appendChild(box);
  layer.appendChild(label);
  shadow.appendChild(layer);
  document.documentElement.appendChild(host);

  var currentEl = null;
  var settled = false;
  var tornDown = false;
  var hovered = null;
  var framePending = false;

  function hideHighlight() {
    box.style.display = 'none';
    label.style.display = 'none';
    currentEl = null;
  }

  function showHighlight(el) {
    if (!el || el === document.documentElement || el === document.body || el === host) {
      hideHighlight();
      return;
    }
    currentEl = el;
    var rect = el.getBoundingClientRect();
    box.style.left = rect.left + 'px';
    box.style.top = rect.top + 'px';
    box.style.width = rect.width + 'px';
    box.style.height = rect.height + 'px';
    box.style.display = 'block';
    var parts = [tagOf(el)];
    var role = el.getAttribute('role');
    if (role) parts.push('role=' + role);
    var text = getBoundedText(el, 40);
    if (text) parts.push('"' + text + '"');
    parts.push(Math.round(rect.width) + 'x' + Math.round(rect.height));
    label.textContent = parts.join('  ');
    var top = rect.bottom + 6;
    if (rect.bottom + 6 + 28 > window.innerHeight) top = rect.top - 28;
    label.style.top = top + 'px';
    label.style.left = Math.max(4, rect.left) + 'px';
    label.style.display = 'block';
  }

  function onMove(event) {
    host.style.pointerEvents = 'none';
    var found = null;
    try {
      found = document.elementFromPoint(event.clientX, event.clientY);
    } finally {
      host.style.pointerEvents = 'all';
    }
    if (!found) return;
    hovered = found;
    if (framePending) return;
    framePending = true;
    window.requestAnimationFrame(function () {
      framePending = false;
      if (settled || tornDown) return;
      showHighlight(hovered);
    });
  }

  function onClick(event) {
    host.removeEventListener('click', onClick, true);
    event.preventDefault();
    event.stopImmediatePropagation();
    if (settled) return;
    if (!currentEl) {
      settled = true;
      postCancel('injection-failed');
      cleanup();
      return;
    }
    var address;
    try {
      address = messageUrl('grab-result', 'd', jsonText(extractPayload(currentEl)));
    } catch (failure) {
      settled = true;
      postCancel('injection-failed');
      cleanup();
      return;
    }
    settled = true;
    // Frozen: the box keeps marking the pick while the page takes the pointer again.
    host.removeEventListener('mousemove', onMove);
    host.style.pointerEvents = 'none';
    host.style.cursor = 'default';
    postAddress(address);
  }

  function onKey(event) {
    if (event.key !== 'Escape') return;
    event.preventDefault();
    event.stopPropagation();
    if (!settled) {
      settled = true;
      postCancel('user');
    }
    cleanup();
  }

  function cleanup() {
    tornDown = true;
    host.removeEventListener('mousemove', onMove);
    host.removeEventListener('click', onClick, true);
    document.removeEventListener('keydown', onKey, true);
    try { host.parentNode.removeChild(host); } catch (ignored) {}
    try { delete window.__quillopGrab; } catch (ignored) {}
    try { delete window.__quillopGrabTeardown; } catch (ignored) {}
  }

  host.addEventListener('mousemove', onMove);
  document.addEventListener('keydown', onKey, true);
  host.addEventListener('click', onClick, true);

  try {
    window.__quillopGrab = {
      host: host,
      cleanup: cleanup,
      getCurrentElement: function () { return currentEl; },
      extractPayload: extractPayload
    };
  } catch (ignored) {}
  try { window.__quillopGrabTeardown = cleanup; } catch (ignored) {}
  return true;
})();
