// The session's event stream, chat turns over it, and the reference files a sidecar serves:
// the hub and the sweeps on their own (fake streams, mocked timers, given times), the routes
// through a server in this process with an agent the test holds open.

import { after, mock, test } from 'node:test';
import assert from 'node:assert/strict';
import { EventEmitter } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { CALLER_SECRET, OWN_CALLER_HEADERS, ownFetch } from './own_caller.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const lib = path.join(here, '..', 'app', 'lib');
const { createSidecarServer } = await import(path.join(lib, 'sidecar_server.js'));
const { EventHub, deltasOf, formatEvent, parseChatSend, timingScale } = await import(path.join(lib, 'chat_events.js'));
const { serveRef, startRefSweeps, sweepRefs } = await import(path.join(lib, 'refs_store.js'));

const scratchDirs = [];
const servers = [];
after(async () => {
  for (const server of servers) await server.close();
  for (const dir of scratchDirs) fs.rmSync(dir, { recursive: true, force: true });
});

function scratch() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillop-chat-'));
  scratchDirs.push(dir);
  return dir;
}

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// A response that records what is written, for the hub alone.
function fakeStream() {
  const request = new EventEmitter();
  const response = new EventEmitter();
  Object.assign(response, {
    head: null,
    written: [],
    ended: false,
    writeHead(status, headers) {
      this.head = { status, headers };
    },
    flushHeaders() {},
    write(text) {
      this.written.push(text);
    },
    end() {
      this.ended = true;
    },
  });
  return { request, response };
}

test('the timing scale is a positive decimal of at most 1000, else 1', () => {
  const cases = [
    [undefined, 1], ['0.001', 0.001], ['2', 2], ['.5', 0.5], ['1000', 1000],
    ['0', 1], ['-1', 1], ['1001', 1], ['1e-3', 1], ['fast', 1], ['', 1], [' 2', 1],
  ];
  for (const [text, expected] of cases) {
    assert.equal(timingScale(text === undefined ? {} : { QUILLOP_NET_TIMING_SCALE: text }), expected, String(text));
  }
});

test('a stream gets a keep-alive at once and at every heartbeat, and none after it closes', () => {
  mock.timers.enable({ apis: ['setInterval'] });
  try {
    const hub = new EventHub({ heartbeatMs: 15_000 });
    const { request, response } = fakeStream();
    hub.open(request, response);
    assert.equal(response.head.status, 200);
    assert.equal(response.head.headers['content-type'], 'text/event-stream');
    assert.deepEqual(response.written, [': keep-alive\n\n']);
    mock.timers.tick(14_999);
    assert.equal(response.written.length, 1);
    mock.timers.tick(1);
    assert.deepEqual(response.written, [': keep-alive\n\n', ': keep-alive\n\n']);
    request.emit('close');
    mock.timers.tick(60_000);
    assert.equal(response.written.length, 2);
    assert.equal(hub.streams.size, 0);
  } finally {
    mock.timers.reset();
  }
});

test('an event goes to every open stream, one line of JSON data each', () => {
  const hub = new EventHub({ heartbeatMs: 1 << 30 });
  const first = fakeStream();
  const second = fakeStream();
  hub.open(first.request, first.response);
  hub.open(second.request, second.response);
  second.response.emit('close');
  hub.broadcast('chat:message-delta', { delta: 'two\nlines' });
  const expected = 'event: chat:message-delta\ndata: {"delta":"two\\nlines"}\n\n';
  assert.equal(formatEvent('chat:message-delta', { delta: 'two\nlines' }), expected);
  assert.deepEqual(first.response.written.slice(1), [expected]);
  assert.deepEqual(second.response.written.slice(1), []);
  hub.close();
  assert.equal(first.response.ended, true);
});

test('a chat message body needs a non-empty text and at most a text session id', () => {
  assert.deepEqual(parseChatSend({ text: 'hi' }), { text: 'hi', sessionId: null });
  assert.deepEqual(parseChatSend({ text: 'hi', sessionId: 's2' }), { text: 'hi', sessionId: 's2' });
  const bad = [null, [], 'hi', {}, { text: '' }, { text: '  ' }, { text: 3 }, { text: 'x', sessionId: 4 }];
  for (const body of bad) assert.throws(() => parseChatSend(body), /body/, JSON.stringify(body));
});

test('the built-in answer is streamed in pieces that join to the whole', () => {
  const text = 'one two three four five six seven eight nine';
  const pieces = deltasOf(text);
  assert.ok(pieces.length > 1);
  assert.equal(pieces.join(''), text);
  assert.deepEqual(deltasOf('short'), ['short']);
});

// Reads a live event stream, parsing events as they come.
function openEvents(base) {
  const events = [];
  let comments = 0;
  let buffer = '';
  const waiters = [];
  const wake = () => {
    for (const waiter of waiters.splice(0)) waiter();
  };
  const opened = deferred();
  const request = http.get(`${base}/api/events`, { headers: OWN_CALLER_HEADERS }, (response) => {
    opened.resolve(response);
    response.setEncoding('utf8');
    response.on('data', (text) => {
      buffer += text;
      let cut;
      while ((cut = buffer.indexOf('\n\n')) >= 0) {
        const block = buffer.slice(0, cut);
        buffer = buffer.slice(cut + 2);
        const type = /^event: (.*)$/m.exec(block)?.[1];
        const data = /^data: (.*)$/m.exec(block)?.[1];
        if (data === undefined) comments += 1;
        else events.push({ type, data: JSON.parse(data) });
      }
      wake();
    });
  });
  const until = async (check) => {
    while (!check()) await new Promise((resolve) => waiters.push(resolve));
  };
  return { events, comments: () => comments, opened: opened.promise, until, close: () => request.destroy() };
}

async function startSession({ sessionId = 's1', agentTurn, dataDir = scratch(), now } = {}) {
  const sidecar = createSidecarServer({
    args: { port: 0, role: 'session', agentDir: '/work/space', sessionId, preWarm: true, marker: true },
    env: { callerSecret: CALLER_SECRET },
    dataDir,
    agentTurn,
    now,
  });
  servers.push(sidecar);
  const port = await sidecar.listen();
  while (sidecar.readiness.state === 'starting') await new Promise((resolve) => setImmediate(resolve));
  const base = `http://127.0.0.1:${port}`;
  const send = async (body) => {
    const answer = await ownFetch(`${base}/api/chat/send`, { method: 'POST', body: JSON.stringify(body) });
    return { status: answer.status, body: await answer.json() };
  };
  return { sidecar, base, dataDir, send };
}

test('a chat message is accepted at once and its turn reaches every open stream in order', async () => {
  const hold = deferred();
  const { base, dataDir, send } = await startSession({ agentTurn: () => hold.promise });
  const streams = [openEvents(base), openEvents(base)];
  for (const stream of streams) {
    await stream.opened;
    await stream.until(() => stream.comments() >= 1);
  }
  const answer = await send({ text: 'hello there' });
  assert.equal(answer.status, 202);
  assert.deepEqual(Object.keys(answer.body), ['accepted', 'sessionId', 'turnId']);
  assert.equal(answer.body.accepted, true);
  assert.equal(answer.body.sessionId, 's1');
  const { turnId } = answer.body;

  // Mid-turn: a second message and a task turn are both refused.
  await streams[0].until(() => streams[0].events.length >= 1);
  const second = await send({ text: 'again' });
  assert.equal(second.status, 409);
  assert.equal(second.body.accepted, false);
  const cron = await ownFetch(`${base}/cron/execute-sync`, {
    method: 'POST',
    body: JSON.stringify({ taskId: 't1', queueId: 'q1', sessionId: 's1', prompt: 'p', initializeSession: false }),
  });
  assert.equal(cron.status, 409);
  assert.match((await cron.json()).error, /already running/);

  hold.resolve('the whole answer of the agent, in a few pieces here');
  for (const stream of streams) {
    await stream.until(() => stream.events.some((event) => event.type === 'chat:message-complete'));
    const types = stream.events.map((event) => event.type);
    assert.equal(types[0], 'chat:message-start');
    assert.equal(types.at(-1), 'chat:message-complete');
    assert.ok(types.slice(1, -1).length > 0 && types.slice(1, -1).every((type) => type === 'chat:message-delta'), types.join());
    for (const event of stream.events) assert.equal(event.data.turnId, turnId);
    const deltas = stream.events.filter((event) => event.type === 'chat:message-delta').map((event) => event.data.delta);
    assert.equal(deltas.join(''), 'the whole answer of the agent, in a few pieces here');
    assert.deepEqual(stream.events.at(-1).data.completionTerminal, {
      sessionId: 's1',
      workspacePath: '/work/space',
      turnId,
      turnOwner: null,
      origin: { kind: 'user', surface: 'chat' },
      status: 'complete',
    });
    stream.close();
  }
  const transcript = fs.readFileSync(path.join(dataDir, 'sessions', 's1.jsonl'), 'utf8').trim().split('\n').map((line) => JSON.parse(line));
  assert.deepEqual(transcript.map((line) => [line.role, line.turnId]), [['user', turnId], ['assistant', turnId]]);
  // Each line has an id of its own, and the row what the search index and its watcher read.
  const uuid = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
  for (const line of transcript) assert.match(line.id, uuid);
  assert.notEqual(transcript[0].id, transcript[1].id);
  const row = JSON.parse(fs.readFileSync(path.join(dataDir, 'sessions.json'), 'utf8')).find((entry) => entry.id === 's1');
  assert.equal(row.title, 'hello there');
  assert.equal(row.source, 'desktop');
  assert.equal(row.stats.messageCount, 1);
  assert.ok(!Number.isNaN(Date.parse(row.lastActiveAt)), row.lastActiveAt);
  assert.equal(row.lastActiveAt, row.updatedAt);
  // The turn has ended: the next message is taken.
  assert.equal((await send({ text: 'next' })).status, 202);
});

test('a failing agent ends the turn with chat:message-error carrying an error record', async () => {
  const { base, send } = await startSession({ agentTurn: async () => { throw new Error('model unreachable'); } });
  const stream = openEvents(base);
  await stream.opened;
  await stream.until(() => stream.comments() >= 1);
  const answer = await send({ text: 'hi' });
  assert.equal(answer.status, 202);
  await stream.until(() => stream.events.some((event) => event.type === 'chat:message-error'));
  assert.deepEqual(stream.events.map((event) => event.type), ['chat:message-start', 'chat:message-error']);
  const ended = stream.events[1].data;
  assert.equal(ended.error, 'model unreachable');
  assert.equal(ended.completionTerminal.status, 'error');
  assert.equal(ended.completionTerminal.turnId, answer.body.turnId);
  stream.close();
  assert.equal((await send({ text: 'again' })).status, 202);
});

test('chat messages are refused when they do not read or name another session', async () => {
  const { send } = await startSession();
  const cases = [
    [{ text: '' }, 400],
    [{ sessionId: 's1' }, 400],
    [{ text: 'x', sessionId: 'other' }, 409],
    [{ text: 'x', sessionId: '../x' }, 400],
  ];
  for (const [body, status] of cases) {
    const answer = await send(body);
    assert.equal(answer.status, status, JSON.stringify(body));
  }
});

// A published pair as the native spill store leaves it.
function publish(dataDir, id, { body = 'ref body', mimetype = 'text/plain', expiresAt }) {
  const dir = path.join(dataDir, 'refs');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, id), body);
  fs.writeFileSync(path.join(dir, `${id}.meta.json`), JSON.stringify({ expiresAt, id, kind: 'ref', mimetype, preview: '', sizeBytes: Buffer.byteLength(body) }));
}

const LIVE = 'a'.repeat(32);
const EXPIRED = 'b'.repeat(32);
const NOW = 1_700_000_000_000;

test('a ref is served with its type until it expires; other ids are not found', async () => {
  const dataDir = scratch();
  const { base } = await startSession({ dataDir, now: () => new Date(NOW) });
  publish(dataDir, LIVE, { body: Buffer.from([0, 1, 2, 255]), mimetype: 'image/png', expiresAt: NOW + 1 });
  publish(dataDir, EXPIRED, { expiresAt: NOW });
  publish(dataDir, 'c'.repeat(32), { expiresAt: NOW + 1 });
  fs.rmSync(path.join(dataDir, 'refs', 'c'.repeat(32)));
  fs.writeFileSync(path.join(dataDir, 'refs', `${'d'.repeat(32)}`), 'body without metadata');
  const served = await ownFetch(`${base}/refs/${LIVE}`);
  assert.equal(served.status, 200);
  assert.equal(served.headers.get('content-type'), 'image/png');
  assert.deepEqual([...Buffer.from(await served.arrayBuffer())], [0, 1, 2, 255]);
  const missing = [EXPIRED, 'c'.repeat(32), 'd'.repeat(32), 'A'.repeat(32), 'a'.repeat(31), 'zz', `${LIVE}.meta.json`, '%2e%2e'];
  for (const id of missing) assert.equal((await ownFetch(`${base}/refs/${id}`)).status, 404, id);
});

test('a sweep removes expired pairs and leaves live pairs, parts and bare bodies', () => {
  const dataDir = scratch();
  const dir = path.join(dataDir, 'refs');
  publish(dataDir, LIVE, { expiresAt: NOW + 1 });
  publish(dataDir, EXPIRED, { expiresAt: NOW });
  const keep = [`${'e'.repeat(32)}.part`, `${'e'.repeat(32)}.meta.json.part`, 'f'.repeat(32), 'notes.txt', `${'1'.repeat(32)}.meta.json`];
  for (const name of keep.slice(0, 4)) fs.writeFileSync(path.join(dir, name), 'x');
  fs.writeFileSync(path.join(dir, keep[4]), 'not json');
  const logs = [];
  assert.deepEqual(sweepRefs(dataDir, { nowMs: NOW, log: (line) => logs.push(line) }), [EXPIRED]);
  assert.deepEqual(fs.readdirSync(dir).sort(), [LIVE, `${LIVE}.meta.json`, ...keep].sort());
  assert.deepEqual(logs, ['[refs] swept 1 expired refs']);
  assert.deepEqual(sweepRefs(scratch(), { nowMs: NOW }), []);
});

test('sweeps run at once and then every interval', () => {
  mock.timers.enable({ apis: ['setInterval'] });
  try {
    const dataDir = scratch();
    let now = NOW;
    publish(dataDir, LIVE, { expiresAt: NOW + 10 });
    publish(dataDir, EXPIRED, { expiresAt: NOW });
    const stop = startRefSweeps(dataDir, { intervalMs: 3_600_000, now: () => now });
    const names = () => fs.readdirSync(path.join(dataDir, 'refs')).sort();
    assert.deepEqual(names(), [LIVE, `${LIVE}.meta.json`]);
    now = NOW + 10;
    mock.timers.tick(3_599_999);
    assert.equal(names().length, 2);
    mock.timers.tick(1);
    assert.deepEqual(names(), []);
    stop();
  } finally {
    mock.timers.reset();
  }
});

test('serveRef answers 404 for a ref whose metadata does not read', () => {
  const dataDir = scratch();
  fs.mkdirSync(path.join(dataDir, 'refs'));
  fs.writeFileSync(path.join(dataDir, 'refs', LIVE), 'x');
  fs.writeFileSync(path.join(dataDir, 'refs', `${LIVE}.meta.json`), '{"expiresAt":"later"}');
  const { response } = fakeStream();
  serveRef(dataDir, LIVE, response, NOW);
  assert.equal(response.head.status, 404);
});

test('a sidecar that serves no session yet takes the one a message names, or a new one', async () => {
  const named = await startSession({ sessionId: null });
  const first = await named.send({ text: 'hi', sessionId: 's-named' });
  assert.equal(first.status, 202);
  assert.equal(first.body.sessionId, 's-named');
  const fresh = await startSession({ sessionId: null });
  const second = await fresh.send({ text: 'hi' });
  assert.equal(second.status, 202);
  assert.match(second.body.sessionId, /^[0-9a-f-]{36}$/);
  assert.equal(fresh.sidecar.session.sessionId, second.body.sessionId);
});
