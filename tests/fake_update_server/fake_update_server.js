// A scriptable update server for the native tests: a feed and the package it announces,
// signed in the minisign format with a key made at start.
//
// Usage: node fake_update_server.js <dir>; it exits when its standard input ends. It listens on 127.0.0.1 at a port of the system's
// choosing and writes into <dir>: "port" (the port, once listening), "public_key" (the Base64
// line of its key), "requests.log" (one "METHOD /path" line per request).
// Each request reads <dir>/script.json afresh (every member optional):
//   feed: "update" (default), "none" (204) or a status number to answer instead
//   version: the announced version (default "99.0.0")
//   package: the file served at /package (default: an empty body)
//   signature: "good" (default), "bad" (over other bytes), "wrong-key-id", "legacy" (the
//     older algorithm over the bytes themselves), or "flip" (good, but one served byte flipped)
//   length: false to send the package without a Content-Length (chunked)
//   chunkBytes: the size of each write of the package (default 65536)
//   chunkDelayMs: a pause after each write of the package
//   holdUntil: a file name in <dir>; the package's rest (at least its last byte) waits after
//     its first write until that file exists, so a test decides when a download can end
//   feedDelayMs: a pause before the feed's answer
//   packageStatus: a status to answer at /package instead of the package
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

const dir = process.argv[2];
if (!dir) {
  console.error('usage: fake_update_server.js <dir>');
  process.exit(2);
}

const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
const rawPublic = publicKey.export({ format: 'der', type: 'spki' }).subarray(-32);
const keyId = crypto.randomBytes(8);
const otherKeyId = Buffer.from(keyId.map((b) => b ^ 0xff));
fs.writeFileSync(path.join(dir, 'public_key'),
  Buffer.concat([Buffer.from('Ed'), keyId, rawPublic]).toString('base64') + '\n');

function script() {
  try {
    return JSON.parse(fs.readFileSync(path.join(dir, 'script.json'), 'utf8'));
  } catch {
    return {};
  }
}

function sign(bytes, kind) {
  let algorithm = 'ED';
  let message = crypto.createHash('blake2b512').update(bytes).digest();
  if (kind === 'legacy') {
    algorithm = 'Ed';
    message = bytes;
  }
  if (kind === 'bad') message = crypto.createHash('blake2b512').update(Buffer.from('other bytes')).digest();
  const signature = crypto.sign(null, message, privateKey);
  const id = kind === 'wrong-key-id' ? otherKeyId : keyId;
  const trusted = `timestamp:${Math.floor(Date.now() / 1000)}\tfile:package.tar.gz`;
  const global = crypto.sign(null, Buffer.concat([signature, Buffer.from(trusted)]), privateKey);
  return [
    'untrusted comment: signature from the test key',
    Buffer.concat([Buffer.from(algorithm), id, signature]).toString('base64'),
    `trusted comment: ${trusted}`,
    global.toString('base64'),
    '',
  ].join('\n');
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function packageBytes(current) {
  return current.package ? fs.readFileSync(current.package) : Buffer.alloc(0);
}

const server = http.createServer(async (request, response) => {
  fs.appendFileSync(path.join(dir, 'requests.log'), `${request.method} ${request.url}\n`);
  const current = script();
  try {
    if (request.url.startsWith('/feed/')) {
      if (current.feedDelayMs) await sleep(current.feedDelayMs);
      const feed = current.feed ?? 'update';
      if (feed === 'none') {
        response.writeHead(204).end();
        return;
      }
      if (typeof feed === 'number') {
        response.writeHead(feed, { 'Content-Type': 'text/plain' }).end('refused');
        return;
      }
      const port = server.address().port;
      const body = JSON.stringify({
        version: current.version ?? '99.0.0',
        url: `http://127.0.0.1:${port}/package`,
        signature: sign(packageBytes(current), current.signature ?? 'good'),
      });
      response.writeHead(200, { 'Content-Type': 'application/json' }).end(body);
      return;
    }
    if (request.url === '/package') {
      if (current.packageStatus) {
        response.writeHead(current.packageStatus).end();
        return;
      }
      const bytes = Buffer.from(packageBytes(current));
      if (current.signature === 'flip' && bytes.length > 0) bytes[Math.floor(bytes.length / 2)] ^= 0x01;
      const headers = { 'Content-Type': 'application/octet-stream' };
      if (current.length !== false) headers['Content-Length'] = String(bytes.length);
      response.writeHead(200, headers);
      const step = current.chunkBytes ?? 65536;
      // A held package's first write keeps back at least its last byte: a package that fit
      // in that write would be whole before the hold, and the client would be done with it
      // (and its kept connection, which this server answers only after the hold) at once.
      const first = current.holdUntil ? Math.max(1, Math.min(step, bytes.length - 1)) : step;
      for (let at = 0; at < bytes.length; at += at === 0 ? first : step) {
        const more = response.write(bytes.subarray(at, at + (at === 0 ? first : step)));
        if (!more) await new Promise((resolve) => response.once('drain', resolve));
        if (current.chunkDelayMs) await sleep(current.chunkDelayMs);
        if (at === 0 && current.holdUntil) {
          while (!fs.existsSync(path.join(dir, current.holdUntil))) await sleep(10);
        }
      }
      response.end();
      return;
    }
    response.writeHead(404).end();
  } catch (error) {
    if (!response.headersSent) response.writeHead(500);
    response.end(String(error));
  }
});

server.listen(0, '127.0.0.1', () => {
  const file = path.join(dir, 'port');
  fs.writeFileSync(file + '.tmp', String(server.address().port));
  fs.renameSync(file + '.tmp', file);
});
process.on('SIGTERM', () => process.exit(0));
// Started with a pipe as standard input by a test: its end means the test is gone.
if (!process.stdin.isTTY) {
  process.stdin.on('end', () => process.exit(0));
  process.stdin.resume();
}
