// A scriptable stand-in for the sidecar server, for the native tests. It accepts the launch
// contract's arguments and behaves as its configuration says: a JSON file named by
// QUILLOP_FAKE_SIDECAR_CONFIG, else `fake_sidecar.config.json` beside the script it was
// started as (tests stage it as Resources/server-dist.js in a scratch tree).
//
// Configuration (every member optional):
//   exitImmediately: exit code to exit with at once
//   silent: true to stay alive without ever listening
//   occupyPortOnce: {marker, pidFile}: unless `marker` exists, create it, start a detached
//     process that listens on the launch's port (writing its pid to `pidFile` once it does)
//     and never listen; otherwise start as usual
//   listenDelayMs: pause before listening
//   readyDelayMs: /health/ready answers 503 {"phase":"indexing"} for this long, then 200
//   readinessFails: /health/ready answers 503 {"state":"failed",...}
//   healthStatus: status code of GET /health (default 200)
//   closeMidRequest: list of paths whose requests get their socket destroyed mid-answer
//   exitAfterMs: exit (code 0) after this long
//   stdout, stderr: lists of lines to print at start
//   log: file to append one JSON line per event to (start, request, signal)
//   routes: scripted answers by "METHOD /path" (query left out), each a list of answers
//     {status, body, headers, delayMs, headDelayMs, stallAfterHeadMs, close} served in turn;
//     the last one repeats. `body` is sent as JSON unless it is a string. `headDelayMs`
//     waits before the head, `stallAfterHeadMs` sends the head and waits before the body,
//     `close` destroys the socket without an answer, `closeAfterHead` sends the head (with a
//     length beyond the body) and the body, then destroys the socket, so the answer's body is
//     cut short. `bodyBytes: N` sends N bytes of the pattern byte i = i % 251 instead of
//     `body`, with a Content-Length unless `chunked` is true (then in pieces of `chunkBytes`,
//     default 65536). `headerList` is a list of [name, value] pairs sent in order after the
//     others, so a name may repeat. `stream` scripts an event stream: a list of pieces
//     {text, delayMs} written in turn after the head (text/event-stream, no length), each
//     `delayMs` after the one before; the answer then ends unless `holdOpen` is true.
//     `declaredBytes: N` sends only a head declaring a length of N and then holds the
//     connection, sending no body, until the client goes.
//     The configuration is read again for
//     every request, so a test can change the script while the fake runs.
//   A request's body is recorded with it (as `body`, the text received), and with
//   QUILLOP_REMOTE_AUTHORITY set, a signed request's `remoteSignature` ("valid"/"invalid").
//   With QUILLOP_SIDECAR_CALLER_SECRET set, callers are checked as the real server checks
//   them; a refused request is logged as a "refused" event and never handled.
//   memoryUpdate: the answer to POST /api/memory/update when no route scripts it: a
//     MemoryUpdateResponse object (default {"status":"completed"}), or a list of them served
//     in turn (the last repeats); `delayMs` on one delays it, `close` drops the connection.
//   wiki: the wiki job routes when no route scripts them:
//     start: the answer to POST /api/wiki/start, or a list of them served in turn (the last
//       repeats): {status, body, delayMs, silent}; default {"status":202,"body":{"accepted":true}}.
//       `silent` never answers; `delayMs` answers late.
//     posts: after a 2xx start, these are posted in order to the management API (port and
//       token from the launch environment): a list of {path, body, delayMs}, each `delayMs`
//       after the one before. Any string in `body` that is exactly "$generationId" or
//       "$workspacePath" becomes the start request's value. Each outcome is logged as a
//       "managementPost" event.
//     cancel: the answer to POST /api/wiki/cancel; default {"status":200,"body":{"cancelled":true}}.

import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import { spawn } from 'node:child_process';
import path from 'node:path';

const scriptDir = path.dirname(path.resolve(process.argv[1]));
const configPath = process.env.QUILLOP_FAKE_SIDECAR_CONFIG || path.join(scriptDir, 'fake_sidecar.config.json');
function readConfig() {
  try {
    return JSON.parse(fs.readFileSync(configPath, 'utf8'));
  } catch {
    return {};
  }
}
let config = readConfig();
const routeTurns = new Map();

function scriptedAnswer(request) {
  const routes = readConfig().routes ?? {};
  const key = `${request.method} ${request.url.split('?')[0]}`;
  const answers = routes[key];
  if (!Array.isArray(answers) || answers.length === 0) return undefined;
  const turn = routeTurns.get(key) ?? 0;
  routeTurns.set(key, turn + 1);
  return answers[Math.min(turn, answers.length - 1)];
}

export function patternBytes(start, length) {
  const bytes = Buffer.alloc(length);
  for (let i = 0; i < length; i += 1) bytes[i] = (start + i) % 251;
  return bytes;
}

// The head as one list, so that repeated names survive.
function rawHead(headers, headerList) {
  const raw = [];
  for (const [name, value] of Object.entries(headers)) raw.push(name, value);
  for (const [name, value] of headerList ?? []) raw.push(name, value);
  return raw;
}

function serveBytes(response, answer, headers) {
  const total = answer.bodyBytes;
  const chunk = answer.chunkBytes ?? 65536;
  const head = { 'content-type': 'application/octet-stream', ...(answer.headers ?? {}) };
  if (!answer.chunked) head['content-length'] = String(total);
  response.writeHead(answer.status ?? 200, rawHead({ ...headers, ...head }, answer.headerList));
  let sent = 0;
  const more = () => {
    while (sent < total) {
      const length = Math.min(chunk, total - sent);
      const piece = patternBytes(sent, length);
      sent += length;
      if (!response.write(piece)) {
        response.once('drain', more);
        return;
      }
    }
    response.end();
  };
  more();
}

function serveStream(request, response, answer) {
  response.writeHead(answer.status ?? 200, rawHead({ 'content-type': 'text/event-stream', ...(answer.headers ?? {}) }, answer.headerList));
  response.flushHeaders();
  const pieces = answer.stream;
  let index = 0;
  let timer = null;
  request.on('close', () => clearTimeout(timer));
  const next = () => {
    if (index >= pieces.length) {
      if (!answer.holdOpen) response.end();
      return;
    }
    const piece = pieces[index];
    index += 1;
    timer = setTimeout(() => {
      response.write(piece.text ?? '');
      next();
    }, piece.delayMs ?? 0);
  };
  next();
}

function serveScripted(request, response, answer) {
  if (answer.close) {
    request.socket.destroy();
    return;
  }
  if (typeof answer.declaredBytes === 'number') {
    response.writeHead(answer.status ?? 200, { 'content-type': 'application/octet-stream', 'content-length': String(answer.declaredBytes) });
    response.flushHeaders();
    return;
  }
  if (Array.isArray(answer.stream)) {
    setTimeout(() => serveStream(request, response, answer), answer.headDelayMs ?? 0);
    return;
  }
  if (typeof answer.bodyBytes === 'number') {
    setTimeout(() => serveBytes(response, answer, {}), (answer.delayMs ?? 0) + (answer.headDelayMs ?? 0));
    return;
  }
  const body = answer.body === undefined ? '' : typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body);
  const headers = { 'content-type': 'application/json', ...(answer.headers ?? {}) };
  if (answer.closeAfterHead) {
    response.writeHead(answer.status ?? 200, { ...headers, 'content-length': String(Buffer.byteLength(body) + 100) });
    response.write(body);
    setTimeout(() => request.socket.destroy(), 50);
    return;
  }
  setTimeout(() => {
    response.writeHead(answer.status ?? 200, rawHead(headers, answer.headerList));
    if (answer.stallAfterHeadMs) {
      response.write(body.slice(0, 1));
      setTimeout(() => response.end(body.slice(1)), answer.stallAfterHeadMs);
    } else {
      response.end(body);
    }
  }, (answer.delayMs ?? 0) + (answer.headDelayMs ?? 0));
}

let memoryUpdateTurn = 0;
function serveMemoryUpdate(request, response) {
  const scripted = readConfig().memoryUpdate ?? { status: 'completed' };
  const answers = Array.isArray(scripted) ? scripted : [scripted];
  const answer = answers.length === 0 ? { status: 'completed' } : answers[Math.min(memoryUpdateTurn, answers.length - 1)];
  memoryUpdateTurn += 1;
  const { delayMs, close, ...body } = answer;
  if (close) {
    request.socket.destroy();
    return;
  }
  setTimeout(() => {
    response.writeHead(200, { 'content-type': 'application/json' });
    response.end(JSON.stringify(body));
  }, delayMs ?? 0);
}

let wikiStartTurn = 0;
function fillPlaceholders(value, start) {
  if (value === '$generationId') return start.generationId;
  if (value === '$workspacePath') return start.workspacePath;
  if (Array.isArray(value)) return value.map((item) => fillPlaceholders(item, start));
  if (value !== null && typeof value === 'object') {
    return Object.fromEntries(Object.entries(value).map(([key, item]) => [key, fillPlaceholders(item, start)]));
  }
  return value;
}

function postToManagement(route, body) {
  return new Promise((resolve) => {
    const payload = Buffer.from(JSON.stringify(body), 'utf8');
    const request = http.request({
      host: '127.0.0.1',
      port: Number(process.env.QUILLOP_MANAGEMENT_PORT),
      method: 'POST',
      path: route,
      headers: {
        authorization: `Bearer ${process.env.QUILLOP_MANAGEMENT_TOKEN ?? ''}`,
        'content-type': 'application/json',
        'content-length': String(payload.length),
      },
    }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => {
        record({ event: 'managementPost', path: route, status: response.statusCode, body: Buffer.concat(chunks).toString('utf8') });
        resolve();
      });
    });
    request.on('error', (error) => {
      record({ event: 'managementPost', path: route, status: null, error: error.message });
      resolve();
    });
    request.end(payload);
  });
}

async function runWikiPosts(posts, start) {
  for (const item of posts) {
    await new Promise((resolve) => setTimeout(resolve, item.delayMs ?? 0));
    await postToManagement(item.path, fillPlaceholders(item.body ?? {}, start));
  }
}

function serveWikiStart(response, body) {
  const wiki = readConfig().wiki ?? {};
  const scripted = wiki.start ?? { status: 202, body: { accepted: true } };
  const answers = Array.isArray(scripted) ? scripted : [scripted];
  const answer = answers.length === 0 ? { status: 202, body: { accepted: true } } : answers[Math.min(wikiStartTurn, answers.length - 1)];
  wikiStartTurn += 1;
  if (answer.silent) return;
  const status = answer.status ?? 202;
  setTimeout(() => {
    const text = answer.body === undefined ? '' : typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body);
    response.writeHead(status, { 'content-type': 'application/json' });
    response.end(text);
    if (status < 200 || status > 299 || !Array.isArray(wiki.posts)) return;
    let start = {};
    try {
      start = JSON.parse(body);
    } catch {
      // A start without a JSON body still gets the scripted posts, placeholders left empty.
    }
    runWikiPosts(wiki.posts, start);
  }, answer.delayMs ?? 0);
}

function serveWikiCancel(response) {
  const answer = (readConfig().wiki ?? {}).cancel ?? { status: 200, body: { cancelled: true } };
  response.writeHead(answer.status ?? 200, { 'content-type': 'application/json' });
  response.end(typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body ?? {}));
}

function record(event) {
  if (!config.log) return;
  fs.appendFileSync(config.log, `${JSON.stringify({ pid: process.pid, time: Date.now(), ...event })}\n`);
}

const argv = process.argv.slice(2);
const portIndex = argv.indexOf('--port');
const port = portIndex >= 0 ? Number(argv[portIndex + 1]) : 0;
const envKeys = Object.keys(process.env).filter((key) => key.startsWith('QUILLOP_'));
record({
  event: 'start',
  argv: process.argv.slice(1),
  cwd: process.cwd(),
  env: Object.fromEntries(envKeys.map((key) => [key, process.env[key]])),
});

for (const line of config.stdout ?? []) process.stdout.write(`${line}\n`);
for (const line of config.stderr ?? []) process.stderr.write(`${line}\n`);

process.on('SIGTERM', () => {
  record({ event: 'signal', signal: 'SIGTERM' });
  process.exit(0);
});

if (config.exitImmediately !== undefined) process.exit(config.exitImmediately);
if (config.exitAfterMs !== undefined) setTimeout(() => process.exit(0), config.exitAfterMs);

// As the real server: with a caller secret in the launch environment, a request without it,
// with another Host than 127.0.0.1:<port> or with an Origin is refused at its head, before
// any body is read, and recorded as a "refused" event.
const callerSecret = process.env.QUILLOP_SIDECAR_CALLER_SECRET ?? '';
function ownCaller(request) {
  const hosts = request.rawHeaders.filter((_, i) => i % 2 === 0 && request.rawHeaders[i].toLowerCase() === 'host').length;
  return hosts === 1 && request.headers.host === `127.0.0.1:${port}` && request.headers.origin === undefined &&
    request.headers['x-quillop-caller'] === callerSecret;
}

const started = Date.now();
const server = http.createServer((request, response) => {
  if (callerSecret !== '' && !ownCaller(request)) {
    record({ event: 'refused', method: request.method, url: request.url, headers: request.headers });
    response.writeHead(403, { 'content-type': 'text/plain; charset=utf-8', connection: 'close' });
    response.end('Forbidden: unknown caller', () => request.socket.destroy());
    return;
  }
  const chunks = [];
  request.on('data', (chunk) => chunks.push(chunk));
  request.on('end', () => {
    const bytes = Buffer.concat(chunks);
    handle(request, response, bytes.toString('utf8'), remoteSignatureCheck(request, bytes));
  });
});

// With QUILLOP_REMOTE_AUTHORITY in the launch environment, a request carrying the device
// link's signature header is recorded with whether that signature is right for the
// method, the path without query and the body bytes received: "valid" or "invalid"
// (nothing is refused for it; the fake only reports).
const remoteAuthority = process.env.QUILLOP_REMOTE_AUTHORITY ?? '';
function remoteSignatureCheck(request, bytes) {
  const presented = request.headers['x-quillop-remote-signature'];
  if (remoteAuthority === '' || typeof presented !== 'string') return undefined;
  const dot = presented.indexOf('.');
  const nonce = dot > 0 ? presented.slice(0, dot) : '';
  const sha256 = (data) => crypto.createHash('sha256').update(data).digest('hex');
  const path = request.url.split('?')[0];
  const expected = sha256(`${remoteAuthority}\n${nonce}\n${request.method}\n${path}\n${sha256(bytes)}`);
  return dot > 0 && presented.slice(dot + 1) === expected ? 'valid' : 'invalid';
}

function handle(request, response, body, remoteSignature) {
  record({ event: 'request', method: request.method, url: request.url, headers: request.headers, body, ...(remoteSignature ? { remoteSignature } : {}) });
  const answer = scriptedAnswer(request);
  if (answer) {
    serveScripted(request, response, answer);
    return;
  }
  if ((config.closeMidRequest ?? []).includes(request.url)) {
    response.writeHead(200, { 'content-type': 'application/json', 'content-length': '100' });
    response.write('{"partial":');
    request.socket.destroy();
    return;
  }
  if (request.method === 'POST' && request.url.split('?')[0] === '/api/memory/update') {
    serveMemoryUpdate(request, response);
    return;
  }
  if (request.method === 'POST' && request.url.split('?')[0] === '/api/wiki/start') {
    serveWikiStart(response, body);
    return;
  }
  if (request.method === 'POST' && request.url.split('?')[0] === '/api/wiki/cancel') {
    serveWikiCancel(response);
    return;
  }
  if (request.url === '/health') {
    const status = config.healthStatus ?? 200;
    response.writeHead(status, { 'content-type': 'application/json' });
    response.end(JSON.stringify({ status: status < 300 ? 'ok' : 'bad' }));
    return;
  }
  if (request.url === '/health/ready') {
    if (config.readinessFails) {
      response.writeHead(503, { 'content-type': 'application/json' });
      response.end(JSON.stringify({ state: 'failed', error: 'scripted failure' }));
      return;
    }
    if (Date.now() - started < (config.readyDelayMs ?? 0)) {
      response.writeHead(503, { 'content-type': 'application/json' });
      response.end(JSON.stringify({ state: 'starting', phase: 'indexing' }));
      return;
    }
    response.writeHead(200, { 'content-type': 'application/json' });
    response.end(JSON.stringify({ state: 'ready' }));
    return;
  }
  response.writeHead(404);
  response.end();
}

// Another program that takes our port between the native side's check and our listen: a
// detached process (a group of its own) listening on the port, after which this fake never
// listens. Only while `marker` does not exist (it is made here), so the next launch listens.
function occupyPortOnce({ marker, pidFile }) {
  if (fs.existsSync(marker)) return false;
  fs.writeFileSync(marker, '');
  const script = `require('net').createServer().listen(${port}, '127.0.0.1', () => require('fs').writeFileSync(${JSON.stringify(pidFile)}, String(process.pid)))`;
  const occupier = spawn(process.execPath, ['-e', script], { detached: true, stdio: 'ignore' });
  occupier.unref();
  record({ event: 'occupier', pid: occupier.pid });
  return true;
}

if (config.occupyPortOnce && occupyPortOnce(config.occupyPortOnce)) {
  setInterval(() => {}, 1 << 30);
} else if (config.silent) {
  setInterval(() => {}, 1 << 30);
} else {
  setTimeout(() => server.listen(port, '127.0.0.1'), config.listenDelayMs ?? 0);
}
