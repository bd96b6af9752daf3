// A stand-in for the device relay, for the native tests. Usage:
//   node fake_relay.js STATE_DIR [--host H] [--port P] [--cert PEM --key PEM] [--upstream URL]
// It listens on H:P (127.0.0.1 and a free port by default; TLS with the given certificate),
// writes the port it got to STATE_DIR/port once it listens, and takes websocket connections on
// "/device-link". Plain HTTP requests are forwarded to --upstream (the account service fake),
// so that one base address serves both, as the product's does.
//
// Log: STATE_DIR/requests.jsonl, one JSON line per event, in order, each with "at" (ms since
// the epoch) and "connection" (1, 2, ... in connection order):
//   {event:"connect", path, query, headers}  a websocket upgrade ("query" is the raw query
//                                       text, "headers" the names of the request's headers)
//   {event:"frame", text}               a text message received, reassembled from its pieces
//   {event:"binary", size}              a binary message received
//   {event:"sent", text | size}         a message this fake sent (size for a large one)
//   {event:"closed", code}              the client's close frame
//   {event:"gone"}                      the socket ended
//   {event:"burst-done", count, ms}     an "invokes" burst got every answer (see below)
//
// Behaviour, from STATE_DIR/script.json (read again for every message; every member optional):
//   ack: "hello-ack" (default) | "none" | "relay-error": the answer to a "hello";
//   pong: true (default) | false: whether each "ping" is answered with a "pong";
//   actions: [{seq, ...}]: run once each, in seq order, on the newest open connection, as
//     soon as the script holds them (polled every 10 ms). An action is one of
//       {send: <JSON value>}              a text message of that value
//       {sendText: "..."}                 a text message as given
//       {oversized: N, kind: "..."}       a text message of N bytes: an envelope of that kind
//                                         padded with spaces (sent in 64 KiB frames)
//       {binary: N}                       a binary message of N bytes
//       {close: CODE}                     a close frame with that code
//       {cut: true}                       the socket destroyed without a close
//       {pauseReading: true}              nothing more is read from the socket, which stays
//                                         open; logged as {event:"paused"}
//       {invokes: N, src, dst, channel}   N invokes "b-1".."b-N" at once; every text message
//                                         received until N have come back counts as an answer
//                                         (not logged), then "burst-done" is logged with the
//                                         time from the first send.
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';
import crypto from 'node:crypto';

const args = process.argv.slice(2);
const stateDir = args[0];
function option(name, fallback) {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : fallback;
}
const host = option('--host', '127.0.0.1');
const port = Number(option('--port', '0'));
const certFile = option('--cert', null);
const keyFile = option('--key', null);
const upstream = option('--upstream', null);

const logFile = path.join(stateDir, 'requests.jsonl');
function log(entry) {
  fs.appendFileSync(logFile, JSON.stringify({ at: Date.now(), ...entry }) + '\n');
}

let scriptText = null;
let script = {};
function readScript() {
  let text = '{}';
  try { text = fs.readFileSync(path.join(stateDir, 'script.json'), 'utf8'); } catch { /* none yet */ }
  if (text !== scriptText) {
    scriptText = text;
    try { script = JSON.parse(text); } catch { script = {}; }
  }
  return script;
}

// --- websocket framing (server side: frames out unmasked, frames in masked) ---

function frameHeader(opcode, length, fin = true) {
  const first = (fin ? 0x80 : 0) | opcode;
  if (length < 126) return Buffer.from([first, length]);
  if (length < 65536) {
    const head = Buffer.alloc(4);
    head[0] = first; head[1] = 126; head.writeUInt16BE(length, 2);
    return head;
  }
  const head = Buffer.alloc(10);
  head[0] = first; head[1] = 127; head.writeBigUInt64BE(BigInt(length), 2);
  return head;
}

class Connection {
  constructor(socket, number) {
    this.socket = socket;
    this.number = number;
    this.buffer = Buffer.alloc(0);
    this.pieces = [];
    this.pieceOpcode = 0;
    this.open = true;
    this.burst = null;
    socket.on('data', (chunk) => this.onData(chunk));
    // The HTTP server keeps its sockets half-open; a client that closed is done.
    socket.on('end', () => socket.end());
    socket.on('close', () => { this.open = false; log({ event: 'gone', connection: number }); });
    socket.on('error', () => {});
  }

  write(opcode, payload, fin = true) {
    if (!this.open) return;
    this.socket.write(Buffer.concat([frameHeader(opcode, payload.length, fin), payload]));
  }

  sendText(text) {
    const bytes = Buffer.from(text, 'utf8');
    this.write(1, bytes);
    log(bytes.length > 4096 ? { event: 'sent', connection: this.number, size: bytes.length }
                            : { event: 'sent', connection: this.number, text });
  }

  sendInPieces(opcode, bytes) {
    const piece = 65536;
    for (let at = 0; at < bytes.length || at === 0; at += piece) {
      const last = at + piece >= bytes.length;
      this.write(at === 0 ? opcode : 0, bytes.subarray(at, Math.min(at + piece, bytes.length)), last);
      if (bytes.length === 0) break;
    }
    log({ event: 'sent', connection: this.number, size: bytes.length });
  }

  close(code) {
    const payload = Buffer.alloc(2);
    payload.writeUInt16BE(code, 0);
    this.write(8, payload);
    log({ event: 'sent', connection: this.number, close: code });
  }

  onData(chunk) {
    this.buffer = Buffer.concat([this.buffer, chunk]);
    for (;;) {
      if (this.buffer.length < 2) return;
      const fin = (this.buffer[0] & 0x80) !== 0;
      const opcode = this.buffer[0] & 0x0f;
      const masked = (this.buffer[1] & 0x80) !== 0;
      let length = this.buffer[1] & 0x7f;
      let at = 2;
      if (length === 126) {
        if (this.buffer.length < 4) return;
        length = this.buffer.readUInt16BE(2); at = 4;
      } else if (length === 127) {
        if (this.buffer.length < 10) return;
        length = Number(this.buffer.readBigUInt64BE(2)); at = 10;
      }
      const maskAt = at;
      if (masked) at += 4;
      if (this.buffer.length < at + length) return;
      const payload = Buffer.from(this.buffer.subarray(at, at + length));
      if (masked) for (let i = 0; i < payload.length; i += 1) payload[i] ^= this.buffer[maskAt + (i % 4)];
      this.buffer = this.buffer.subarray(at + length);
      this.onFrame(fin, opcode, payload);
    }
  }

  onFrame(fin, opcode, payload) {
    if (opcode === 8) {
      const code = payload.length >= 2 ? payload.readUInt16BE(0) : null;
      log({ event: 'closed', connection: this.number, code });
      if (this.open) this.write(8, payload.subarray(0, 2));
      this.socket.end();
      return;
    }
    if (opcode === 9) { this.write(10, payload); return; }
    if (opcode === 10) return;
    if (opcode !== 0) { this.pieceOpcode = opcode; this.pieces = []; }
    this.pieces.push(payload);
    if (!fin) return;
    const whole = Buffer.concat(this.pieces);
    this.pieces = [];
    if (this.pieceOpcode === 1) this.onText(whole.toString('utf8'));
    else log({ event: 'binary', connection: this.number, size: whole.length });
  }

  onText(text) {
    let frame = null;
    try { frame = JSON.parse(text); } catch { /* logged as it is */ }
    // During a burst every text message is an answer (the device link's results, or an echo).
    if (this.burst) {
      this.burst.answered += 1;
      if (this.burst.answered === this.burst.count) {
        log({ event: 'burst-done', connection: this.number, count: this.burst.count, ms: Date.now() - this.burst.started });
        this.burst = null;
      }
      return;
    }
    log({ event: 'frame', connection: this.number, text });
    if (!frame) return;
    const config = readScript();
    if (frame.kind === 'hello') {
      const ack = config.ack ?? 'hello-ack';
      if (ack === 'hello-ack') this.sendText(JSON.stringify({ v: 1, kind: 'hello-ack', payload: {} }));
      else if (ack === 'relay-error') this.sendText(JSON.stringify({ v: 1, kind: 'relay-error', payload: { code: 'nope' } }));
    } else if (frame.kind === 'ping' && config.pong !== false) {
      this.sendText(JSON.stringify({ v: 1, kind: 'pong' }));
    }
  }

  run(action) {
    if (action.send !== undefined) this.sendText(JSON.stringify(action.send));
    else if (action.sendText !== undefined) this.sendText(action.sendText);
    else if (action.oversized !== undefined) {
      const head = JSON.stringify({ v: 1, kind: action.kind ?? 'link-open', src: 'big', payload: { protocolVersion: 1 } });
      const bytes = Buffer.alloc(action.oversized, 0x20);
      bytes.write(head, 0, 'utf8');
      this.sendInPieces(1, bytes);
    } else if (action.binary !== undefined) this.sendInPieces(2, Buffer.alloc(action.binary, 7));
    else if (action.close !== undefined) this.close(action.close);
    else if (action.cut) { this.socket.destroy(); }
    else if (action.pauseReading) {
      this.socket.pause();
      log({ event: 'paused', connection: this.number });
    }
    else if (action.invokes !== undefined) {
      this.burst = { count: action.invokes, answered: 0, started: Date.now() };
      const parts = [];
      for (let i = 1; i <= action.invokes; i += 1) {
        const text = JSON.stringify({ v: 1, kind: 'invoke', id: `b-${i}`, src: action.src, dst: action.dst,
                                      payload: { channel: action.channel, args: {} } });
        const bytes = Buffer.from(text, 'utf8');
        parts.push(frameHeader(1, bytes.length), bytes);
      }
      this.socket.write(Buffer.concat(parts));
    }
  }
}

let connectionCount = 0;
let newest = null;
let actionsDone = 0;  // highest seq run

setInterval(() => {
  const actions = readScript().actions ?? [];
  const due = actions.filter((action) => (action.seq ?? 0) > actionsDone).sort((a, b) => a.seq - b.seq);
  for (const action of due) {
    if (!newest || !newest.open) return;
    actionsDone = action.seq;
    newest.run(action);
  }
}, 10);

function onUpgrade(request, socket) {
  const url = new URL(request.url, 'http://relay');
  connectionCount += 1;
  const number = connectionCount;
  log({ event: 'connect', connection: number, path: url.pathname, query: request.url.split('?')[1] ?? '',
        headers: Object.keys(request.headers).sort() });
  if (url.pathname !== '/device-link' || !request.headers['sec-websocket-key']) {
    socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n');
    return;
  }
  const accept = crypto.createHash('sha1')
    .update(request.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
  socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
               `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
  socket.setNoDelay(true);
  newest = new Connection(socket, number);
}

function onRequest(request, response) {
  if (!upstream) { response.writeHead(404); response.end(); return; }
  const target = new URL(request.url, upstream);
  const forwarded = http.request(target, { method: request.method, headers: { ...request.headers, host: target.host } },
    (answer) => { response.writeHead(answer.statusCode, answer.headers); answer.pipe(response); });
  forwarded.on('error', () => { response.writeHead(502); response.end(); });
  request.pipe(forwarded);
}

const server = certFile
  ? https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) }, onRequest)
  : http.createServer(onRequest);
server.on('upgrade', onUpgrade);
server.listen(port, host, () => {
  const portFile = path.join(stateDir, 'port');
  fs.writeFileSync(`${portFile}.tmp`, String(server.address().port));
  fs.renameSync(`${portFile}.tmp`, portFile);
});
