// A stand-in for the object store that remote attachments are downloaded from, for the
// native tests. Usage:
//   node fake_object_store.js STATE_DIR --cert PEM --key PEM [--host H] [--port P]
// It listens over HTTPS on H:P (127.0.0.1 and a free port by default) and writes the port it
// got to STATE_DIR/port once it listens. Every request is appended to
// STATE_DIR/requests.jsonl as {method, path, headers} when it arrives; when its answer ends,
// {path, sent (body bytes handed to the socket), outcome: "finished" | "cut" (the fake cut it
// short) | "closed" (the client went first)} is appended to STATE_DIR/deliveries.jsonl.
//
// What it serves, from STATE_DIR/script.json (read again for every request):
//   objects: {"/path": object}; an object is
//     {file (the bytes, relative to STATE_DIR), status (default 200),
//      length: "declared" (default: the file's size) | "none" (chunked, no length) | a number
//        (declared as given; a declared length the body does not match is sent as a head only),
//      extraBytes (this many pattern bytes after the file), endless (pattern bytes after the
//      file until the client goes), cutAfter (destroy the socket after this many body bytes)}.
//   Pattern byte i is i % 251. Any other path answers 404.

import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';

const args = process.argv.slice(2);
const stateDir = args[0];
function option(name, fallback) {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : fallback;
}
const host = option('--host', '127.0.0.1');
const port = Number(option('--port', '0'));

function readScript() {
  try { return JSON.parse(fs.readFileSync(path.join(stateDir, 'script.json'), 'utf8')); } catch { return {}; }
}

function append(name, record) {
  fs.appendFileSync(path.join(stateDir, name), JSON.stringify(record) + '\n');
}

const patternChunk = Buffer.alloc(65536);
for (let i = 0; i < patternChunk.length; i += 1) patternChunk[i] = i % 251;

function pattern(offset, length) {
  const out = Buffer.alloc(length);
  for (let i = 0; i < length; i += 1) out[i] = (offset + i) % 251;
  return out;
}

function serve(request, response) {
  const url = new URL(request.url, 'https://store.invalid');
  append('requests.jsonl', { method: request.method, path: request.url, headers: request.headers });
  const object = (readScript().objects || {})[url.pathname];
  let sent = 0;
  let done = false;
  const finish = (outcome) => {
    if (done) return;
    done = true;
    append('deliveries.jsonl', { path: url.pathname, sent, outcome });
  };
  response.on('close', () => finish('closed'));
  if (!object) {
    response.writeHead(404, { 'Content-Type': 'text/plain' });
    response.end('no such object');
    return;
  }
  const file = object.file ? fs.readFileSync(path.join(stateDir, object.file)) : Buffer.alloc(0);
  const extra = object.extraBytes ? pattern(0, object.extraBytes) : Buffer.alloc(0);
  const body = Buffer.concat([file, extra]);
  const headers = { 'Content-Type': 'application/octet-stream' };
  const length = object.length ?? 'declared';
  if (!object.endless && length === 'declared') headers['Content-Length'] = String(body.length);
  if (typeof length === 'number') headers['Content-Length'] = String(length);
  response.writeHead(object.status ?? 200, headers);
  if (typeof length === 'number' && length !== body.length && !object.endless) {
    // The head alone: the body could not match what it declares.
    response.flushHeaders();
    return;
  }
  const cutAfter = object.cutAfter;
  if (cutAfter !== undefined) {
    const part = body.subarray(0, cutAfter);
    response.write(part, () => {
      sent += part.length;
      finish('cut');
      response.socket?.destroy();
    });
    return;
  }
  if (!object.endless) {
    response.end(body, () => {
      sent += body.length;
      finish('finished');
    });
    return;
  }
  // An endless body, written as fast as the client takes it and no faster.
  response.write(body);
  sent += body.length;
  let offset = 0;
  const more = () => {
    while (!done) {
      const chunk = pattern(offset, patternChunk.length);
      offset += chunk.length;
      sent += chunk.length;
      if (!response.write(chunk)) {
        response.once('drain', more);
        return;
      }
    }
  };
  more();
}

const server = https.createServer({
  cert: fs.readFileSync(option('--cert')),
  key: fs.readFileSync(option('--key')),
}, serve);
server.listen(port, host, () => {
  const tmp = path.join(stateDir, 'port.tmp');
  fs.writeFileSync(tmp, String(server.address().port));
  fs.renameSync(tmp, path.join(stateDir, 'port'));
});
