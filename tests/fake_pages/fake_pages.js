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
