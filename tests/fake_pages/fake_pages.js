// Fixture pages for the browser panes' scripts in the real engine.
//
// Usage: node fake_pages.js <dir>. It listens on 127.0.0.1 at a port of the system's choosing
// and writes it to <dir>/port once listening; it logs "METHOD /path" lines to
// <dir>/requests.jsonl as JSON objects. Pages:
//   /article   an article of 500 characters and a main of 700 holding a nav and a footer with
//              text and links, an og:description
//   /long      a body text that makes the payload span two frames
//   /emoji-a, /emoji-b  bodies of emoji whose payloads differ by one unit in length, so that one
//              of them has a frame end between the two halves of a surrogate pair
//   /keys      an input field and a paragraph ("needle" three times)
//   /blank     a link with target "_blank" to /article
//   /grab      elements to pick, each marked data-pick="<name>": a button whose id holds a
//              secret fragment and whose classes are generated, a link with tokens in its
//              address and attributes, buttons labelled by other elements, two identical list
//              items, two paragraphs to select, a long paragraph, one whose cut at 200 units
//              falls inside an emoji's surrogate pair, and a button under a
//              fiber-shaped chain (App, Fragment, Card with its debug source); beside the
//              main, a block holding a template whose content has a script and a link with
//              tokens, and a paragraph of 219 spaces and an emoji
//   /grab-plain  one button, no fibers
//   /grab-svg  an element inside an SVG foreignObject, whose name has capitals
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

const dir = process.argv[2];
if (!dir) {
  console.error('usage: fake_pages.js <dir>');
  process.exit(2);
}

function page(head, body) {
  return `<!doctype html><html><head><meta charset="utf-8">${head}</head><body>${body}</body></html>`;
}

const pages = {
  '/article': page(
    '<title>Fixture article</title><meta property="og:description" content="An og description">',
    `<article><p>${'a'.repeat(500)}</p></article>` +
      '<main><nav>Navigation words <a href="/nav-link">Nav link</a></nav>' +
      `<h1>Heading</h1><p>${'m'.repeat(700)}</p><a href="/in-main">Main link</a>` +
      '<footer>Footer words <a href="https://example.test/foot">Foot link</a></footer></main>'),
  '/long': page('<title>Long</title>', `<p>${'l'.repeat(9000)}</p>`),
  '/emoji-a': page('<title>a</title>', `<p>${'\u{1F600}'.repeat(4500)}</p>`),
  '/emoji-b': page('<title>ab</title>', `<p>${'\u{1F600}'.repeat(4500)}</p>`),
  '/keys': page('<title>Keys</title>', '<input id="field"><p id="text">needle one needle two needle three</p>'),
  '/grab': page(
    '<title>Grab fixture</title>',
    '<main id="app"><section class="toolbar">' +
      `<button id="save-Session_ID-42" class="css-1q2w3e AbCdEf123456 ${'k'.repeat(61)} primary-action" ` +
      'data-pick="button" data-token="tok-button-999">Save draft</button></section>' +
      '<p><a data-pick="link" href="https://example.test:8443/path/page?token=tok-link-123&user=me#frag" ' +
      'data-session="tok-attr-456" onclick="return false">Read <span title="my password is tok-span-789">more</span></a></p>' +
      '<span id="label-a">First label</span> <span id="label-b">Second   label</span>' +
      '<button data-pick="labelled" aria-labelledby="label-a  missing label-b">Go</button>' +
      '<button data-pick="unlabelled" aria-labelledby="nope1 nope2">Go</button>' +
      '<ul><li data-pick="item1">Same</li><li data-pick="item2">Same</li></ul>' +
      '<p id="para-1">Para one</p><p id="para-2">Para two</p>' +
      `<p data-pick="long">${'x'.repeat(300)}</p>` +
      '<div id="root"><button data-pick="react">Card action</button></div>' +
      `<p data-pick="emoji">${'y'.repeat(199)}${'\u{1F600}'.repeat(20)}</p></main>` +
      '<div data-pick="templated">Templated<template><a href="https://example.test/tpl?token=tok-tpl-1" ' +
      'data-token="tok-tpl-2">In template</a><script>var kept = "tok-tpl-3";</script></template></div>' +
      `<p data-pick="spaced">${' '.repeat(219)}\u{1F600}</p>` +
      '<script>(function () {' +
      'function App() {} function Fragment() {} function Card() {}' +
      'var app = { type: App, return: null };' +
      'var fragment = { type: Fragment, return: app };' +
      "var card = { type: Card, return: fragment, _debugSource: { fileName: 'webpack:///./src/App.tsx', lineNumber: 12, columnNumber: 3 } };" +
      "document.querySelector('[data-pick=react]')['__reactFiber$x1y2'] = { type: 'button', return: card };" +
      '})();</script>'),
  '/grab-plain': page('<title>Plain</title>', '<button data-pick="plain">Plain</button>'),
  '/grab-svg': page(
    '<title>SVG</title>',
    '<div>Before</div><svg width="300" height="100"><foreignObject x="0" y="0" width="300" height="60">' +
      '<div data-pick="in-svg">Inside</div></foreignObject></svg>'),
  '/blank': page('<title>Blank</title>', '<a id="out" href="/article" target="_blank">Open</a>'),
};

const server = http.createServer((request, response) => {
  const target = new URL(request.url, 'http://127.0.0.1').pathname;
  fs.appendFileSync(path.join(dir, 'requests.jsonl'), JSON.stringify({ method: request.method, path: target }) + '\n');
  const body = pages[target];
  if (body === undefined) {
    response.writeHead(404, { 'Content-Type': 'text/plain' }).end('not here');
    return;
  }
  response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }).end(body);
});

server.listen(0, '127.0.0.1', () => {
  const file = path.join(dir, 'port');
  fs.writeFileSync(file + '.tmp', String(server.address().port));
  fs.renameSync(file + '.tmp', file);
});
process.on('SIGTERM', () => process.exit(0));
