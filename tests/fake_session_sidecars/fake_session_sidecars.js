// Many session sidecars' remote-control routes in one process, for the native tests and the
// benchmark. Usage:
//   node fake_session_sidecars.js STATE_DIR --count N
// It listens on N free ports of 127.0.0.1 (sidecars 0 .. N-1), writes them as a JSON array to
// STATE_DIR/ports.json and then the first one to STATE_DIR/port.
//
// Behaviour, from STATE_DIR/script.json (read again for every request; every member optional):
//   tasks: {"<n>": <JSON body>}   the answer of sidecar n to GET /remote/tasks; default
//                                 {"activity":{"status":"idle"}}
//   silent: [n, ...]              sidecars that take the connection and never answer
//   decisions: {"<n>": {"<requestId>": <JSON body>}}  the answer of sidecar n to
//                                 POST /remote/decisions/<requestId>; default {"success":false}
//   logTasks: false               leave GET /remote/tasks out of the log (the benchmark)
// Every answer is 200 with a JSON body; any other route answers 404 {"error":"no route"}.
//
// Log: STATE_DIR/requests.jsonl, one JSON line per request as it arrives:
//   {sidecar, method, path, body, signed}  ("signed": the signature header has the form
//   "<32 hex>.<64 hex>")
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

const state = process.argv[2];
const countAt = process.argv.indexOf('--count');
const count = countAt > 0 ? Number(process.argv[countAt + 1]) : 1;
const scriptFile = path.join(state, 'script.json');
const logFile = path.join(state, 'requests.jsonl');

function readScript() {
  try {
    return JSON.parse(fs.readFileSync(scriptFile, 'utf8'));
  } catch {
    return {};
  }
}

function log(entry) {
  fs.appendFileSync(logFile, JSON.stringify(entry) + '\n');
}

function answer(response, body, status = 200) {
  const text = JSON.stringify(body);
  response.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
  response.end(text);
}

function serve(index, request, response) {
  const chunks = [];
  request.on('data', (chunk) => chunks.push(chunk));
  request.on('end', () => {
    const script = readScript();
    const body = Buffer.concat(chunks).toString('utf8');
    const signature = String(request.headers['x-quillop-remote-signature'] ?? '');
    const route = request.url.split('?')[0];
    const isTasks = request.method === 'GET' && route === '/remote/tasks';
    if (!isTasks || script.logTasks !== false) {
      log({
        sidecar: index,
        method: request.method,
        path: request.url,
        body,
        signed: /^[0-9a-f]{32}\.[0-9a-f]{64}$/.test(signature),
      });
    }
    if ((script.silent ?? []).includes(index)) return;
    if (isTasks) {
      answer(response, script.tasks?.[String(index)] ?? { activity: { status: 'idle' } });
      return;
    }
    const decision = /^\/remote\/decisions\/([^/]+)$/.exec(route);
    if (request.method === 'POST' && decision) {
      const id = decodeURIComponent(decision[1]);
      answer(response, script.decisions?.[String(index)]?.[id] ?? { success: false });
      return;
    }
    answer(response, { error: 'no route' }, 404);
  });
}

const ports = [];
let listening = 0;
for (let index = 0; index < count; index += 1) {
  const server = http.createServer((request, response) => serve(index, request, response));
  server.keepAliveTimeout = 60_000;
  server.listen(0, '127.0.0.1', () => {
    ports[index] = server.address().port;
    listening += 1;
    if (listening === count) {
      fs.writeFileSync(path.join(state, 'ports.json'), JSON.stringify(ports));
      fs.writeFileSync(path.join(state, 'port.tmp'), String(ports[0]));
      fs.renameSync(path.join(state, 'port.tmp'), path.join(state, 'port'));
    }
  });
}
