// The device link's remote control of the sidecars, through a server in this process with a
// scratch data folder: the global role's session creation, and the session role's messages,
// activity with decisions, decision answers and image landings. Requests are signed as the
// native side signs them; turns that must stay open run on an agent the test holds.

import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { OWN_CALLER_HEADERS, CALLER_SECRET } from './own_caller.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const lib = path.join(here, '..', 'app', 'lib');
const { createSidecarServer } = await import(path.join(lib, 'sidecar_server.js'));
const { REMOTE_REFUSAL } = await import(path.join(lib, 'remote_auth.js'));
const { readSessions, upsertSession } = await import(path.join(lib, 'sessions_store.js'));
const { readTranscriptLines } = await import(path.join(lib, 'transcript.js'));
const { MAX_IMAGE_BYTES } = await import(path.join(lib, 'user_images.js'));

const AUTHORITY = '0b7d2c44-93aa-4f61-8e15-7c3b9d2e6a10';
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const FIXED_NOW = new Date('2026-03-04T05:06:07.089Z');
// A one-pixel PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');

function sha256(bytes) {
  return crypto.createHash('sha256').update(bytes).digest('hex');
}
function signature(method, target, body = '') {
  const nonce = crypto.randomUUID().replaceAll('-', '');
  return `${nonce}.${sha256(`${AUTHORITY}\n${nonce}\n${method}\n${target}\n${sha256(body)}`)}`;
}

const scratchDirs = [];
const servers = [];
after(async () => {
  for (const server of servers) await server.close();
  for (const dir of scratchDirs) fs.rmSync(dir, { recursive: true, force: true });
});

function scratch() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillop-remote-control-'));
  scratchDirs.push(dir);
  return dir;
}

// Waits for `check` to hold; the bound is one only a real hang reaches.
async function eventually(check, what) {
  const deadline = Date.now() + 60_000;
  while (Date.now() < deadline) {
    if (await check()) return;
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  assert.fail(`timed out waiting for ${what}`);
}

function deferred() {
  let resolve;
  const promise = new Promise((res) => { resolve = res; });
  return { promise, resolve };
}

// An agent whose chat turns end when the test says so (or when stopped); `calls` holds the
// payloads it was given.
function heldAgent() {
  const agent = { calls: [], release: deferred() };
  agent.turn = (kind, payload, signal) => {
    agent.calls.push(payload);
    return new Promise((resolve, reject) => {
      signal?.addEventListener('abort', () => reject(new Error('aborted')));
      agent.release.promise.then(() => resolve(`done: ${payload.text}`));
    });
  };
  return agent;
}

async function start({ role = 'session', sessionId = 's1', agentTurn, dataDir = scratch() } = {}) {
  const sidecar = createSidecarServer({
    args: { port: 0, role, agentDir: '/work/space', sessionId, preWarm: true, marker: true },
    env: { callerSecret: CALLER_SECRET, remoteAuthority: AUTHORITY },
    dataDir,
    authorizeTurn: async () => null,
    agentTurn,
    now: () => FIXED_NOW,
    stopWaitMs: 60_000,
  });
  servers.push(sidecar);
  const port = await sidecar.listen();
  await eventually(() => sidecar.readiness.state !== 'starting', 'start-up');
  const send = (method, target, { body, signed = true } = {}) => new Promise((resolve, reject) => {
    const bytes = body === undefined ? Buffer.alloc(0) : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
    const headers = { ...OWN_CALLER_HEADERS, 'content-length': bytes.length };
    if (signed) headers['x-quillop-remote-signature'] = signature(method, target, bytes);
    const request = http.request({ host: '127.0.0.1', port, method, path: target, headers }, (answer) => {
      const chunks = [];
      answer.on('data', (chunk) => chunks.push(chunk));
      answer.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        let parsed = text;
        try { parsed = JSON.parse(text); } catch { /* not JSON */ }
        resolve({ status: answer.statusCode, body: parsed, allow: answer.headers.allow });
      });
    });
    request.on('error', reject);
    request.end(bytes);
  });
  return { sidecar, dataDir, port, send };
}

// The session's event stream, as the interface reads it.
function openEvents(port) {
  const events = [];
  const opened = deferred();
  let buffer = '';
  const request = http.get({ host: '127.0.0.1', port, path: '/api/events', headers: OWN_CALLER_HEADERS }, (response) => {
    response.setEncoding('utf8');
    response.on('data', (text) => {
      buffer += text;
      let cut;
      while ((cut = buffer.indexOf('\n\n')) >= 0) {
        const block = buffer.slice(0, cut);
        buffer = buffer.slice(cut + 2);
        const type = /^event: (.*)$/m.exec(block)?.[1];
        const data = /^data: (.*)$/m.exec(block)?.[1];
        if (data !== undefined) events.push({ type, data: JSON.parse(data) });
        else opened.resolve();
      }
    });
  });
  return { events, opened: opened.promise, close: () => request.destroy() };
}

const idle = (sidecar) => sidecar.session.turn === null;

test('the global sidecar makes a session and its row, refusing anything but an existing absolute folder', async () => {
  const dataDir = scratch();
  const workspace = scratch();
  await upsertSession(dataDir, { id: 'old', agentDir: '/elsewhere', title: 'Kept', pinned: true });
  const { send } = await start({ role: 'global', sessionId: null, dataDir });

  const made = await send('POST', '/remote/sessions', { body: { workspacePath: workspace } });
  assert.equal(made.status, 200, JSON.stringify(made.body));
  assert.deepEqual(Object.keys(made.body), ['sessionId']);
  assert.match(made.body.sessionId, UUID_V4);
  const rows = readSessions(dataDir);
  assert.deepEqual(rows[0], { id: 'old', agentDir: '/elsewhere', title: 'Kept', pinned: true });
  const stamp = FIXED_NOW.toISOString();
  assert.deepEqual(rows[1], { id: made.body.sessionId, agentDir: workspace, title: 'New Chat', createdAt: stamp, updatedAt: stamp });

  const file = path.join(workspace, 'notes.txt');
  fs.writeFileSync(file, 'x');
  const refusals = [
    ['not JSON', '{"workspacePath":', 400],
    ['not an object', '["/tmp"]', 400],
    ['no workspace', {}, 400],
    ['a number', { workspacePath: 7 }, 400],
    ['empty', { workspacePath: '' }, 400],
    ['relative', { workspacePath: path.relative(process.cwd(), workspace) || '.' }, 400],
    ['missing', { workspacePath: path.join(workspace, 'gone') }, 400],
    ['a file', { workspacePath: file }, 400],
  ];
  for (const [name, body, status] of refusals) {
    const answer = await send('POST', '/remote/sessions', { body });
    assert.equal(answer.status, status, name);
    assert.equal(typeof answer.body.error, 'string', name);
  }
  const wrong = await send('GET', '/remote/sessions');
  assert.equal(wrong.status, 405);
  assert.equal(wrong.allow, 'POST');
  const unsigned = await send('POST', '/remote/sessions', { body: { workspacePath: workspace }, signed: false });
  assert.deepEqual({ status: unsigned.status, body: unsigned.body }, { status: 403, body: { error: REMOTE_REFUSAL } });
  // None of the refusals wrote anything.
  assert.equal(readSessions(dataDir).length, 2);

  // Sessions are made on the global role only.
  const session = await start();
  assert.equal((await session.send('POST', '/remote/sessions', { body: { workspacePath: workspace } })).status, 404);
});

test('sessions made at once, while another process writes the index too, all keep their rows', async () => {
  const dataDir = scratch();
  const workspace = scratch();
  const { send } = await start({ role: 'global', sessionId: null, dataDir });
  // Another writer of the index, in a process of its own, under the same lock.
  const store = pathToFileURL(path.join(lib, 'sessions_store.js')).href;
  const script = `const { upsertSession } = await import(${JSON.stringify(store)});
    await Promise.all(Array.from({ length: 12 }, (_, i) => upsertSession(${JSON.stringify(dataDir)}, { id: 'other-' + i, agentDir: '/w' })));`;
  const child = spawn(process.execPath, ['--input-type=module', '-e', script], { stdio: ['ignore', 'ignore', 'pipe'] });
  let childErrors = '';
  child.stderr.on('data', (chunk) => { childErrors += chunk; });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const answers = await Promise.all(Array.from({ length: 12 }, () => send('POST', '/remote/sessions', { body: { workspacePath: workspace } })));
  assert.equal(await exited, 0, childErrors);
  for (const answer of answers) assert.equal(answer.status, 200, JSON.stringify(answer.body));
  const made = answers.map((answer) => answer.body.sessionId);
  assert.equal(new Set(made).size, made.length, 'every id is new');
  const ids = new Set(readSessions(dataDir).map((row) => row.id));
  for (const id of made) assert.ok(ids.has(id), `row of ${id}`);
  for (let i = 0; i < 12; i += 1) assert.ok(ids.has(`other-${i}`), `row other-${i}`);
});

test('a message is queued as a chat turn with its events and answered before the turn runs', async () => {
  const agent = heldAgent();
  const { send, sidecar, dataDir, port } = await start({ agentTurn: agent.turn });
  const stream = openEvents(port);
  await stream.opened;
  const attachments = [{ id: 'a1', relativePath: 's1/a1.png', mimeType: 'image/png' }];
  const queued = await send('POST', '/remote/sessions/s1/messages', { body: { text: 'Look at this', attachments } });
  assert.deepEqual(queued.body, { queued: true });
  assert.equal(queued.status, 200);
  // The turn is held by the agent: the answer came while it still runs.
  await eventually(() => agent.calls.length === 1, 'the agent');
  assert.ok(sidecar.session.turn, 'the turn still runs');
  assert.deepEqual(agent.calls[0].attachments, attachments);
  const running = await send('GET', '/remote/tasks');
  assert.deepEqual(running.body.activity, { status: 'running', currentStep: 'Look at this', updatedAt: FIXED_NOW.toISOString(), decisions: [] });
  // One turn at a time: a second message is not queued while the first runs.
  const second = await send('POST', '/remote/sessions/s1/messages', { body: { text: 'And this' } });
  assert.equal(second.status, 200);
  assert.equal(second.body.queued, false);
  assert.equal(typeof second.body.error, 'string');

  agent.release.resolve();
  await eventually(() => stream.events.some((event) => event.type === 'chat:message-complete'), 'the turn to complete');
  stream.close();
  const types = stream.events.map((event) => event.type);
  assert.equal(types[0], 'chat:message-start');
  assert.ok(types.includes('chat:message-delta'));
  assert.equal(stream.events.at(-1).data.text, 'done: Look at this');
  const lines = readTranscriptLines(dataDir, 's1');
  assert.deepEqual(lines.map((line) => [line.role, line.content]), [['user', 'Look at this'], ['assistant', 'done: Look at this']]);
  assert.deepEqual(lines[0].attachments, attachments);
  assert.equal(agent.calls.length, 1, 'the refused message ran no turn');
  const after = await send('GET', '/remote/tasks');
  assert.deepEqual(after.body.activity.status, 'idle');
  assert.deepEqual(after.body.activity.decisions, []);
});

// The native side reads these answers and the session index with a JSON reader that refuses
// half of a surrogate pair, so a text cut to a limit must not end inside one.
test('a message cut to the step, title or preview limit inside an emoji leaves every remote text and the row well formed', async () => {
  const emoji = '\u{1F600}';
  const cases = [
    { what: 'the step (200)', text: `${'a'.repeat(198)}${emoji}tail`, step: `${'a'.repeat(198)}…` },
    { what: 'the title (60)', text: `${'b'.repeat(58)}${emoji}${'c'.repeat(10)}`, title: `${'b'.repeat(58)}…` },
    { what: 'the preview (120)', text: `${'d'.repeat(112)}${emoji}${'e'.repeat(10)}`, preview: `done: ${'d'.repeat(112)}…` },
  ];
  for (const { what, text, step, title, preview } of cases) {
    const agent = heldAgent();
    const { send, sidecar, dataDir } = await start({ agentTurn: agent.turn });
    const queued = await send('POST', '/remote/sessions/s1/messages', { body: { text } });
    assert.deepEqual(queued.body, { queued: true }, what);
    await eventually(() => agent.calls.length === 1, 'the agent');
    const tasks = await send('GET', '/remote/tasks');
    const detail = await send('GET', '/remote/sessions/s1');
    for (const currentStep of [tasks.body.activity.currentStep, detail.body.activity.currentStep]) {
      assert.ok(currentStep.isWellFormed(), `${what}: step ${JSON.stringify(currentStep)}`);
      if (step !== undefined) assert.equal(currentStep, step, what);
    }
    agent.release.resolve();
    await eventually(() => idle(sidecar) && readSessions(dataDir)[0]?.lastMessagePreview !== undefined, 'the turn to end');
    const [row] = readSessions(dataDir);
    assert.ok(row.title.isWellFormed(), `${what}: title ${JSON.stringify(row.title)}`);
    assert.ok(row.lastMessagePreview.isWellFormed(), `${what}: preview ${JSON.stringify(row.lastMessagePreview)}`);
    if (title !== undefined) assert.equal(row.title, title, what);
    if (preview !== undefined) assert.equal(row.lastMessagePreview, preview, what);
  }
});

test('messages and tasks refuse bad bodies, other sessions, other methods and unsigned requests', async () => {
  const agent = heldAgent();
  const { send, sidecar } = await start({ agentTurn: agent.turn });
  const cases = [
    ['another session', 'POST', '/remote/sessions/s2/messages', { text: 'hi' }, 404],
    ['an undecodable id', 'POST', '/remote/sessions/%E0%A4%A/messages', { text: 'hi' }, 404],
    ['not JSON', 'POST', '/remote/sessions/s1/messages', '{"text":', 400],
    ['not an object', 'POST', '/remote/sessions/s1/messages', '"hi"', 400],
    ['no text', 'POST', '/remote/sessions/s1/messages', {}, 400],
    ['blank text', 'POST', '/remote/sessions/s1/messages', { text: ' \n ' }, 400],
    ['text not a string', 'POST', '/remote/sessions/s1/messages', { text: 3 }, 400],
    ['attachments not an array', 'POST', '/remote/sessions/s1/messages', { text: 'hi', attachments: {} }, 400],
    ['an attachment not an object', 'POST', '/remote/sessions/s1/messages', { text: 'hi', attachments: ['s1/a.png'] }, 400],
    ['messages by GET', 'GET', '/remote/sessions/s1/messages', undefined, 405],
    ['tasks by POST', 'POST', '/remote/tasks', {}, 405],
  ];
  for (const [name, method, target, body, status] of cases) {
    const answer = await send(method, target, { body });
    assert.equal(answer.status, status, `${name}: ${JSON.stringify(answer.body)}`);
    assert.equal(typeof answer.body.error, 'string', name);
  }
  for (const [method, target, body] of [['POST', '/remote/sessions/s1/messages', { text: 'hi' }], ['GET', '/remote/tasks', undefined]]) {
    const unsigned = await send(method, target, { body, signed: false });
    assert.equal(unsigned.status, 403, target);
  }
  assert.equal(agent.calls.length, 0, 'no refused message ran a turn');
  assert.ok(idle(sidecar));
  // A message with null attachments is a plain one.
  assert.deepEqual((await send('POST', '/remote/sessions/s1/messages', { body: { text: 'plain', attachments: null } })).body, { queued: true });
  await eventually(() => agent.calls.length === 1, 'the agent');
  assert.equal('attachments' in agent.calls[0], false);
});

test('"/confirm " raises a decision the turn waits for; its answer ends the turn with the choice', async () => {
  for (const [choice, said] of [['approve', 'approved'], ['reject', 'rejected']]) {
    const agent = heldAgent();
    const { send, sidecar, dataDir } = await start({ agentTurn: agent.turn });
    assert.deepEqual((await send('POST', '/remote/sessions/s1/messages', { body: { text: '/confirm deploy v2 now' } })).body, { queued: true });
    let waiting;
    await eventually(async () => {
      waiting = (await send('GET', '/remote/tasks')).body.activity;
      return waiting.status === 'awaiting_decision';
    }, 'the decision');
    assert.equal(waiting.currentStep, '/confirm deploy v2 now');
    assert.equal(waiting.decisions.length, 1);
    const [decision] = waiting.decisions;
    assert.match(decision.requestId, UUID_V4);
    assert.deepEqual(decision, { requestId: decision.requestId, kind: 'confirm', title: 'Confirm', summary: 'deploy v2 now' });
    assert.equal((await send('GET', '/remote/sessions/s1')).body.activity.status, 'awaiting_decision');

    const target = `/remote/decisions/${decision.requestId}`;
    const refusals = [
      ['a choice in another case', { choice: choice[0].toUpperCase() + choice.slice(1) }, 400],
      ['no choice', {}, 400],
      ['not JSON', '{', 400],
    ];
    for (const [name, body, status] of refusals) assert.equal((await send('POST', target, { body })).status, status, name);
    assert.equal((await send('GET', target)).status, 405);
    assert.equal((await send('POST', target, { body: { choice }, signed: false })).status, 403);
    assert.deepEqual((await send('POST', `/remote/decisions/${crypto.randomUUID()}`, { body: { choice } })).body, { success: false });
    assert.ok(sidecar.session.turn, 'no refusal answered the decision');

    assert.deepEqual(await send('POST', target, { body: { choice } }), { status: 200, body: { success: true }, allow: undefined });
    await eventually(() => idle(sidecar), 'the turn to end');
    const lines = readTranscriptLines(dataDir, 's1');
    assert.deepEqual(lines.at(-1).role, 'assistant');
    assert.equal(lines.at(-1).content, said);
    assert.equal(agent.calls.length, 0, 'the decision turn did not ask the agent');
    assert.equal(sidecar.session.lastTurn.exitReason, 'completed');
    // Answered once only.
    assert.deepEqual((await send('POST', target, { body: { choice: 'approve' } })).body, { success: false });
    const after = (await send('GET', '/remote/tasks')).body.activity;
    assert.equal(after.status, 'idle');
    assert.deepEqual(after.decisions, []);
  }
});

test('a stop of a turn waiting for a decision withdraws the decision and ends the turn', async () => {
  const { send, sidecar, dataDir } = await start();
  await send('POST', '/remote/sessions/s1/messages', { body: { text: '/confirm drop the table' } });
  let decisions = [];
  await eventually(async () => {
    decisions = (await send('GET', '/remote/tasks')).body.activity.decisions;
    return decisions.length === 1;
  }, 'the decision');
  assert.deepEqual(await send('POST', '/remote/sessions/s1/stop', { body: {} }), { status: 200, body: { success: true }, allow: undefined });
  assert.ok(idle(sidecar));
  assert.equal(sidecar.session.lastTurn.exitReason, 'stopped');
  assert.deepEqual((await send('GET', '/remote/tasks')).body.activity.decisions, []);
  assert.deepEqual((await send('POST', `/remote/decisions/${decisions[0].requestId}`, { body: { choice: 'approve' } })).body, { success: false });
  assert.ok(!readTranscriptLines(dataDir, 's1').some((line) => line.role === 'assistant'), 'the stopped turn said nothing');
  // The built-in agent answers a plain message as before.
  await send('POST', '/remote/sessions/s1/messages', { body: { text: 'hello' } });
  await eventually(() => readTranscriptLines(dataDir, 's1').some((line) => line.role === 'assistant'), 'the plain turn');
  assert.equal(readTranscriptLines(dataDir, 's1').at(-1).content, 'You said: hello');
});

test('an image lands in the session folder of the user-image store and the answer is its record', async () => {
  const { send, dataDir } = await start();
  const cases = [
    ['image/png', 'shot.png', 'png', 'shot.png'],
    ['image/jpeg', '  a:b?.jpg', 'jpeg', 'a_b_.jpg'],
    ['image/webp', '../../outside/x.webp', 'webp', '.._.._outside_x.webp'],
    ['image/svg+xml', 'diagram', 'svg', 'diagram'],
  ];
  for (const [mimeType, name, extension, shown] of cases) {
    const answer = await send('POST', '/remote/attachments', { body: { base64: PNG.toString('base64'), mimeType, name, sessionId: 's1' } });
    assert.equal(answer.status, 200, JSON.stringify(answer.body));
    const record = answer.body.attachment;
    assert.deepEqual(Object.keys(record), ['id', 'name', 'mimeType', 'sizeBytes', 'relativePath']);
    assert.match(record.id, UUID_V4);
    assert.deepEqual(record, { id: record.id, name: shown, mimeType, sizeBytes: PNG.length, relativePath: `s1/${record.id}.${extension}` });
    assert.deepEqual(fs.readFileSync(path.join(dataDir, 'attachments', ...record.relativePath.split('/'))), PNG);
  }
  // The copies are the only files written, all in the session's own folder.
  const written = fs.readdirSync(dataDir, { recursive: true }).filter((entry) => fs.statSync(path.join(dataDir, entry)).isFile());
  assert.equal(written.length, cases.length, written.join(', '));
  for (const entry of written) assert.equal(path.dirname(entry), path.join('attachments', 's1'), entry);
});

test('an image landing refuses bad bodies, unknown types, other sessions and sizes past the store', async () => {
  const { send, dataDir } = await start();
  const good = { base64: PNG.toString('base64'), mimeType: 'image/png', name: 'a.png', sessionId: 's1' };
  const cases = [
    ['not JSON', '{"base64":', 400],
    ['not an object', '[]', 400],
    ...['base64', 'mimeType', 'name', 'sessionId'].flatMap((key) => [
      [`no ${key}`, { ...good, [key]: undefined }, 400],
      [`${key} not a string`, { ...good, [key]: 1 }, 400],
    ]),
    ['another session', { ...good, sessionId: 's2' }, 404],
    ['a path as session', { ...good, sessionId: '../s1' }, 404],
    ['a type that climbs folders', { ...good, mimeType: 'image/../../x' }, 415],
    ['a type outside the store', { ...good, mimeType: 'text/plain' }, 415],
    ['a type in upper case', { ...good, mimeType: 'IMAGE/PNG' }, 415],
    ['a type with blanks', { ...good, mimeType: ' image/png' }, 415],
    ['no padding', { ...good, base64: 'iVBORw0KGgo' }, 400],
    ['white space inside', { ...good, base64: 'iVBO Rw0K' }, 400],
    ['the URL alphabet', { ...good, base64: 'ab-_' }, 400],
    ['padding inside', { ...good, base64: 'ab==cdef' }, 400],
    ['no bytes', { ...good, base64: '' }, 400],
    ['one byte past the store', { ...good, base64: Buffer.alloc(MAX_IMAGE_BYTES + 1, 7).toString('base64') }, 413],
    ['GET', undefined, 405],
  ];
  for (const [name, body, status] of cases) {
    const answer = await send(name === 'GET' ? 'GET' : 'POST', '/remote/attachments', { body });
    assert.equal(answer.status, status, `${name}: ${JSON.stringify(answer.body)}`);
    assert.equal(typeof answer.body.error, 'string', name);
  }
  assert.equal((await send('POST', '/remote/attachments', { body: good, signed: false })).status, 403);
  assert.equal(fs.existsSync(path.join(dataDir, 'attachments')), false, 'no refusal stored anything');
  // The largest image the store takes comes through whole, Base64 and all.
  const largest = crypto.randomBytes(MAX_IMAGE_BYTES);
  const answer = await send('POST', '/remote/attachments', { body: { ...good, base64: largest.toString('base64') } });
  assert.equal(answer.status, 200, JSON.stringify(answer.body));
  assert.equal(answer.body.attachment.sizeBytes, MAX_IMAGE_BYTES);
  assert.equal(sha256(fs.readFileSync(path.join(dataDir, 'attachments', ...answer.body.attachment.relativePath.split('/')))), sha256(largest));
});
