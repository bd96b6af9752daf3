// The signed "/remote/" routes of the sidecar server: the signature check in front of them
// (remote_auth.js) and the session role's detail and stop routes, run in this process with a
// scratch data folder and, where a turn must stay open, an agent that waits for its stop.

import { after, mock, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { OWN_CALLER_HEADERS, CALLER_SECRET } from './own_caller.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const lib = path.join(here, '..', 'app', 'lib');
const { createSidecarServer } = await import(path.join(lib, 'sidecar_server.js'));
const { NonceMemory, createRemoteAuth, REMOTE_REFUSAL } = await import(path.join(lib, 'remote_auth.js'));
const { takeLaunchEnv, describeLaunch } = await import(path.join(lib, 'launch_args.js'));
const { appendTranscriptLine } = await import(path.join(lib, 'transcript.js'));

const AUTHORITY = '5f0c8a3e-1b2d-4c6e-9a7f-0123456789ab';

// Signed as the native side signs, written out here rather than taken from the code under test.
function sha256(bytes) {
  return crypto.createHash('sha256').update(bytes).digest('hex');
}
function header({ authority = AUTHORITY, nonce = crypto.randomUUID().replaceAll('-', ''), method, path: target, body = '' }) {
  return `${nonce}.${sha256(`${authority}\n${nonce}\n${method}\n${target}\n${sha256(body)}`)}`;
}

const scratchDirs = [];
const servers = [];
after(async () => {
  for (const server of servers) await server.close();
  for (const dir of scratchDirs) fs.rmSync(dir, { recursive: true, force: true });
});

function scratch() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillop-remote-'));
  scratchDirs.push(dir);
  return dir;
}

async function eventually(check, what) {
  for (let attempt = 0; attempt < 3000; attempt += 1) {
    if (await check()) return;
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  assert.fail(`timed out waiting for ${what}`);
}

// An agent whose turns end only when stopped; `started` counts the turns it was given.
function stoppableAgent() {
  const agent = { started: 0 };
  agent.turn = (kind, payload, signal) => {
    agent.started += 1;
    return new Promise((resolve, reject) => {
      if (signal?.aborted) reject(new Error('aborted'));
      signal?.addEventListener('abort', () => reject(new Error('aborted')));
    });
  };
  return agent;
}

async function start({ role = 'session', sessionId = 's1', authority = AUTHORITY, agentTurn, now } = {}) {
  const dataDir = scratch();
  const sidecar = createSidecarServer({
    args: { port: 0, role, agentDir: '/work/space', sessionId, preWarm: true, marker: true },
    env: { callerSecret: CALLER_SECRET, remoteAuthority: authority },
    dataDir,
    authorizeTurn: async () => null,
    agentTurn,
    now,
    stopWaitMs: 60_000,
  });
  servers.push(sidecar);
  const port = await sidecar.listen();
  await eventually(() => sidecar.readiness.state !== 'starting', 'start-up');
  // One raw exchange: the method, target and body exactly as given.
  // With `raw`, the answer's text is given as it came: {status, text}.
  const send = (method, target, { signature, body, headers = {}, raw = false } = {}) => new Promise((resolve, reject) => {
    const request = http.request({
      host: '127.0.0.1', port, method, path: target,
      headers: { ...OWN_CALLER_HEADERS, ...(signature ? { 'x-quillop-remote-signature': signature } : {}), ...headers },
    }, (answer) => {
      const chunks = [];
      answer.on('data', (chunk) => chunks.push(chunk));
      answer.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        if (raw) return resolve({ status: answer.statusCode, text });
        let parsed = text;
        try { parsed = JSON.parse(text); } catch { /* a plain-text refusal */ }
        resolve({ status: answer.statusCode, body: parsed });
      });
    });
    request.on('error', reject);
    request.end(body);
  });
  // A correctly signed request.
  const signed = (method, target, body) => send(method, target, { signature: header({ method, path: target.split('?')[0], body: body ?? '' }), body });
  return { sidecar, dataDir, port, send, signed };
}

test('the checker accepts a correct signature once and refuses every altered one', () => {
  const auth = createRemoteAuth(AUTHORITY);
  const good = { method: 'POST', url: '/remote/sessions/s1/stop', body: Buffer.from('{}') };
  const nonce = 'a'.repeat(32);
  const valid = header({ nonce, method: 'POST', path: '/remote/sessions/s1/stop', body: '{}' });
  const cases = [
    ['no header', { ...good, header: undefined }],
    ['an empty header', { ...good, header: '' }],
    ['no dot', { ...good, header: valid.replace('.', '') }],
    ['no nonce', { ...good, header: valid.slice(32) }],
    ['another authority', { ...good, header: header({ authority: 'other', nonce, method: 'POST', path: '/remote/sessions/s1/stop', body: '{}' }) }],
    ['a changed byte of the path', { ...good, url: '/remote/sessions/s2/stop', header: valid }],
    ['the method in another case', { ...good, header: header({ nonce, method: 'post', path: '/remote/sessions/s1/stop', body: '{}' }) }],
    ['a changed byte of the body', { ...good, body: Buffer.from('{ }'), header: valid }],
    ['an upper-case signature', { ...good, header: `${nonce}.${valid.slice(33).toUpperCase()}` }],
    ['a signature cut short', { ...good, header: valid.slice(0, -1) }],
    ['a signature one longer', { ...good, header: `${valid}0` }],
    ['the last digit changed', { ...good, header: `${valid.slice(0, -1)}${valid.endsWith('0') ? '1' : '0'}` }],
    ['a letter outside ASCII in its place', { ...good, header: `${valid.slice(0, -1)}\u00e9` }],
    ['one digit short, a two-byte letter in place of two', { ...good, header: `${valid.slice(0, -2)}\u00e9` }],
    ['a letter outside ASCII first', { ...good, header: `${nonce}.\u00e9${valid.slice(34)}` }],
    // Letters whose low byte is the right digit: read as bytes one by one they would match.
    ['the last digit as a letter past Latin-1 with its low byte', { ...good, header: `${valid.slice(0, -1)}${String.fromCharCode(0x100 + valid.charCodeAt(96))}` }],
    ['the first digit as a CJK letter with its low byte', { ...good, header: `${nonce}.${String.fromCharCode(0x4e00 + valid.charCodeAt(33))}${valid.slice(34)}` }],
  ];
  for (const [name, request] of cases) assert.equal(auth.verify(request), false, name);
  // The whole signature presented for another path, then all of it but a last letter that
  // does not fit as one byte: what the first left behind must not complete the second.
  assert.equal(auth.verify({ ...good, url: '/remote/sessions/s2/stop', header: valid }), false, 'another path');
  assert.equal(auth.verify({ ...good, header: `${valid.slice(0, -1)}\u00e9` }), false, 'a last letter outside ASCII');
  // Nothing refused was remembered: the untouched request still passes, once.
  assert.equal(auth.verify({ ...good, header: valid }), true);
  assert.equal(auth.verify({ ...good, header: valid }), false, 'a replay');
  // The query is not part of what is signed.
  const other = header({ method: 'GET', path: '/remote/sessions/s1' });
  assert.equal(auth.verify({ method: 'GET', url: '/remote/sessions/s1?x=1', header: other, body: Buffer.alloc(0) }), true);
});

test('the checker forgets only the oldest nonces past its capacity, and refuses all without an authority', () => {
  const auth = createRemoteAuth(AUTHORITY, { capacity: 3 });
  const request = (nonce) => ({ method: 'GET', url: '/remote/tasks', body: Buffer.alloc(0), header: header({ nonce, method: 'GET', path: '/remote/tasks' }) });
  for (const nonce of ['n1', 'n2', 'n3', 'n4']) assert.equal(auth.verify(request(nonce)), true, nonce);
  assert.equal(auth.nonceCount(), 3);
  assert.equal(auth.verify(request('n2')), false, 'still remembered');
  assert.equal(auth.verify(request('n4')), false, 'still remembered');
  assert.equal(auth.verify(request('n1')), true, 'the oldest was let go');
  for (const authority of [null, undefined, '']) {
    const none = createRemoteAuth(authority);
    const unsigned = { method: 'GET', url: '/remote/tasks', body: Buffer.alloc(0), header: header({ authority: authority ?? '', method: 'GET', path: '/remote/tasks' }) };
    assert.equal(none.verify(unsigned), false, String(authority));
  }
});

// The nonce memory against the plainest model of it: a list of the last `capacity` accepted.
// Nonces come from a small pool, so replays, evictions and probe runs that wrap around the
// table's end (where a removal must move entries back) all happen many times over.
test('the nonce memory holds exactly the last nonces accepted, as a list of them would', () => {
  let seed = 0x2545f491;
  const random = (below) => {
    seed ^= seed << 13;
    seed ^= seed >>> 17;
    seed ^= seed << 5;
    return (seed >>> 0) % below;
  };
  const cases = [
    // [capacity, pool of distinct nonces, steps]
    [1, 3, 200],
    [2, 5, 500],
    [3, 8, 2000],
    [7, 20, 5000],
    [64, 150, 20000],
    [1000, 1500, 20000],
  ];
  for (const [capacity, pool, steps] of cases) {
    const memory = new NonceMemory(capacity);
    const model = [];
    for (let step = 0; step < steps; step += 1) {
      const nonce = `n${random(pool)}`;
      const expected = !model.includes(nonce);
      if (expected) {
        model.push(nonce);
        if (model.length > capacity) model.shift();
      }
      assert.equal(memory.remember(nonce), expected, `capacity ${capacity}, step ${step}: ${nonce}`);
      assert.equal(memory.size, model.length);
    }
    // Every nonce of the pool answers as the model says, held or not.
    for (let n = 0; n < pool; n += 1) {
      const nonce = `n${n}`;
      const held = model.includes(nonce);
      assert.equal(memory.remember(nonce), !held, `capacity ${capacity}: ${nonce} at the end`);
      if (!held) {
        model.push(nonce);
        if (model.length > capacity) model.shift();
      }
    }
  }
  for (const capacity of [0, -1, 1.5, NaN]) assert.throws(() => new NonceMemory(capacity), RangeError, String(capacity));
});

test('the launch takes the remote authority out of the environment and never prints it', () => {
  const env = { QUILLOP_REMOTE_AUTHORITY: AUTHORITY, PATH: '/bin' };
  const launch = takeLaunchEnv(env);
  assert.equal(launch.remoteAuthority, AUTHORITY);
  assert.deepEqual(env, { PATH: '/bin' });
  const line = describeLaunch({ role: 'session', port: 1, agentDir: '/w' }, launch);
  assert.match(line, /remoteAuthority=set/);
  assert.doesNotMatch(line, new RegExp(AUTHORITY));
  assert.equal(takeLaunchEnv({ QUILLOP_REMOTE_AUTHORITY: '' }).remoteAuthority, null);
});

test('an unsigned, wrongly signed or replayed remote request is refused with 403 and nothing is done', async () => {
  const agent = stoppableAgent();
  const { send, signed, sidecar } = await start({ agentTurn: agent.turn });
  const chat = await send('POST', '/api/chat/send', { body: JSON.stringify({ text: 'Keep going', sessionId: 's1' }) });
  assert.equal(chat.status, 202);
  await eventually(() => agent.started === 1, 'the chat turn');
  const stopPath = '/remote/sessions/s1/stop';
  const refusals = [
    ['no header', await send('POST', stopPath, { body: '{}' })],
    ['a wrong signature', await send('POST', stopPath, { body: '{}', signature: `${'b'.repeat(32)}.${'0'.repeat(64)}` })],
    ['signed for another path', await send('POST', stopPath, { body: '{}', signature: header({ method: 'POST', path: '/remote/sessions/s2/stop', body: '{}' }) })],
    ['signed with the method in lower case', await send('POST', stopPath, { body: '{}', signature: header({ method: 'post', path: stopPath, body: '{}' }) })],
    ['a body other than the signed one', await send('POST', stopPath, { body: '{"x":1}', signature: header({ method: 'POST', path: stopPath, body: '{}' }) })],
    ['signed with another authority', await send('POST', stopPath, { body: '{}', signature: header({ authority: 'inherited', method: 'POST', path: stopPath, body: '{}' }) })],
  ];
  for (const [name, answer] of refusals) {
    assert.equal(answer.status, 403, name);
    assert.deepEqual(answer.body, { error: REMOTE_REFUSAL }, name);
  }
  assert.ok(sidecar.session.turn, 'the turn still runs');
  // A recorded good request works once; played again it is refused and does nothing more.
  const signature = header({ method: 'GET', path: '/remote/sessions/s1' });
  assert.equal((await send('GET', '/remote/sessions/s1', { signature })).status, 200);
  assert.equal((await send('GET', '/remote/sessions/s1', { signature })).status, 403);
  // A GET signed over no body, sent with one, is refused.
  const withBody = await send('GET', '/remote/sessions/s1', { signature: header({ method: 'GET', path: '/remote/sessions/s1' }), body: '{}', headers: { 'content-type': 'application/json', 'content-length': '2' } });
  assert.equal(withBody.status, 403, JSON.stringify(withBody.body));
  // The signature does not stand in for the caller secret.
  const stranger = await new Promise((resolve, reject) => {
    const request = http.request({ host: '127.0.0.1', port: sidecar.server.address().port, method: 'GET', path: '/remote/sessions/s1', headers: { 'x-quillop-remote-signature': header({ method: 'GET', path: '/remote/sessions/s1' }) } }, (answer) => {
      answer.resume();
      answer.on('end', () => resolve(answer.statusCode));
    });
    request.on('error', reject);
    request.end();
  });
  assert.equal(stranger, 403);
  assert.equal((await signed('POST', stopPath, '{}')).body.success, true);
});

test('the detail shows a running turn and the last twenty transcript lines; the stop ends the turn', async () => {
  const agent = stoppableAgent();
  const { send, signed, dataDir, sidecar } = await start({ agentTurn: agent.turn });
  for (let i = 0; i < 24; i += 1) {
    appendTranscriptLine(dataDir, 's1', { role: i % 2 === 0 ? 'user' : 'assistant', content: `line ${i}`, timestamp: `2025-01-01T00:00:${String(i).padStart(2, '0')}.000Z` });
  }
  appendTranscriptLine(dataDir, 's1', { role: 'inbox', messageId: 'm1', receivedAt: '2025-01-01T00:01:00.000Z', message: { text: 'from afar' } });

  const idle = await signed('GET', '/remote/sessions/s1');
  assert.equal(idle.status, 200);
  assert.deepEqual(idle.body.activity, { status: 'idle', currentStep: '', updatedAt: '2025-01-01T00:01:00.000Z' });
  assert.equal(idle.body.recentSteps.length, 20);
  assert.deepEqual(idle.body.recentSteps[0], { role: 'assistant', text: 'line 5', at: '2025-01-01T00:00:05.000Z' });
  assert.deepEqual(idle.body.recentSteps[19], { role: 'inbox', text: 'from afar', at: '2025-01-01T00:01:00.000Z' });

  assert.equal((await send('POST', '/api/chat/send', { body: JSON.stringify({ text: '\n  Summarise the week  \nin detail', sessionId: 's1' }) })).status, 202);
  await eventually(() => agent.started === 1, 'the chat turn');
  const running = await signed('GET', '/remote/sessions/s1');
  assert.equal(running.body.activity.status, 'running');
  assert.equal(running.body.activity.currentStep, 'Summarise the week');
  assert.notEqual(running.body.activity.updatedAt, '');
  assert.deepEqual(running.body.recentSteps.at(-1).text, '\n  Summarise the week  \nin detail');

  const stopped = await signed('POST', '/remote/sessions/s1/stop', '{}');
  assert.deepEqual(stopped, { status: 200, body: { success: true } });
  assert.equal(sidecar.session.turn, null);
  assert.equal(sidecar.session.lastTurn.exitReason, 'stopped');
  assert.equal((await signed('GET', '/remote/sessions/s1')).body.activity.status, 'idle');
  // Nothing left to stop.
  assert.equal((await signed('POST', '/remote/sessions/s1/stop', '{}')).body.success, false);
});

// The native side gives a signed POST 8 s for its whole exchange and then reports the step as
// failed. A turn that is slow to end after its stop must not hold the stop's answer past that:
// the answer says it did not stop, while the turn still ends in its own time.
test('a stop of a turn slow to end answers within the native side\'s limit that it did not stop', async () => {
  const NATIVE_POST_LIMIT_MS = 8_000;
  // An agent that sees its stop but ends only when released.
  const agent = { started: 0, aborted: false };
  let release;
  agent.turn = (kind, payload, signal) => {
    agent.started += 1;
    signal?.addEventListener('abort', () => {
      agent.aborted = true;
    });
    return new Promise((resolve) => {
      release = () => resolve('done late');
    });
  };
  const { send, signed, sidecar } = await start({ agentTurn: agent.turn });
  assert.equal((await send('POST', '/api/chat/send', { body: JSON.stringify({ text: 'Slow to stop', sessionId: 's1' }) })).status, 202);
  await eventually(() => agent.started === 1, 'the chat turn');
  // Waits on the real clock (only against a hang) while the mocked one stands still.
  const untilSeen = async (check, what) => {
    const giveUp = Date.now() + 10_000;
    while (!check()) {
      if (Date.now() > giveUp) assert.fail(`timed out waiting for ${what}`);
      await new Promise((resolve) => setImmediate(resolve));
    }
  };
  mock.timers.enable({ apis: ['setTimeout'] });
  let answer;
  try {
    const stopping = signed('POST', '/remote/sessions/s1/stop', '{}').then((got) => {
      answer = got;
    });
    await untilSeen(() => agent.aborted, 'the stop to reach the turn');
    // A second of the native limit left for the exchange itself.
    mock.timers.tick(NATIVE_POST_LIMIT_MS - 1_000);
    await untilSeen(() => answer !== undefined, 'the stop\'s answer');
    await stopping;
  } finally {
    mock.timers.reset();
    release?.();
  }
  assert.equal(answer.status, 200);
  assert.equal(answer.body.success, false);
  assert.match(answer.body.error, /did not end within/);
  await eventually(() => sidecar.session.turn === null, 'the turn to end');
  assert.equal(sidecar.session.lastTurn.exitReason, 'stopped');
});

test('another session, another route or the global role answer 404 once signed', async () => {
  const session = await start();
  const cases = [
    ['GET', '/remote/sessions/s2', 404],
    ['POST', '/remote/sessions/s2/stop', 404],
    ['GET', '/remote/sessions/s%31', 200],
    ['GET', '/remote/sessions/%E0%A4%A', 404],
    ['GET', '/remote/unknown', 404],
    ['POST', '/remote/sessions/s1', 405],
    ['GET', '/remote/sessions/s1/stop', 405],
  ];
  for (const [method, target, status] of cases) {
    const answer = await session.signed(method, target, method === 'POST' ? '{}' : undefined);
    assert.equal(answer.status, status, `${method} ${target}`);
  }
  const global = await start({ role: 'global', sessionId: null });
  assert.equal((await global.signed('GET', '/remote/sessions/s1')).status, 404);
  assert.equal((await global.send('GET', '/remote/sessions/s1')).status, 403);
  // A sidecar started without an authority refuses every remote request.
  const bare = await start({ authority: null });
  assert.equal((await bare.signed('GET', '/remote/sessions/s1')).status, 403);
});

test('the detail shows every change of the transcript at the next request: a message taken in, a line written from outside, a removal', async () => {
  // A clock well ahead of the files' times, so that the sidecar keeps what it read whenever
  // the file's state lets it, rather than reading again because the file just changed.
  const { send, signed, dataDir } = await start({ now: () => new Date(Date.now() + 60_000) });
  const steps = async () => {
    const detail = await signed('GET', '/remote/sessions/s1');
    assert.equal(detail.status, 200);
    return detail.body.recentSteps.map((step) => step.text);
  };
  assert.deepEqual(await steps(), []);
  // The same answer twice: what is kept between requests is given out unchanged.
  assert.deepEqual(await steps(), []);
  const message = (messageId, text) => ({ messageId, fromSessionId: 's9', toSessionId: 's1', text, replyBack: false });
  assert.equal((await send('POST', '/api/inbox/drain', { body: JSON.stringify({ messages: [message('m1', 'first')] }) })).status, 200);
  assert.deepEqual(await steps(), ['first']);
  assert.deepEqual(await steps(), ['first']);
  assert.equal((await send('POST', '/api/inbox/drain', { body: JSON.stringify({ messages: [message('m2', 'second')] }) })).status, 200);
  assert.deepEqual(await steps(), ['first', 'second']);
  // Another process's write, with nothing of this one's own to tell it.
  const file = path.join(dataDir, 'sessions', 's1.jsonl');
  fs.appendFileSync(file, `${JSON.stringify({ role: 'assistant', content: 'from outside', timestamp: '2025-01-01T00:00:00.000Z' })}\n`);
  const detail = await signed('GET', '/remote/sessions/s1');
  assert.deepEqual(detail.body.recentSteps.at(-1), { role: 'assistant', text: 'from outside', at: '2025-01-01T00:00:00.000Z' });
  assert.equal(detail.body.activity.updatedAt, '2025-01-01T00:00:00.000Z');
  fs.rmSync(file);
  assert.deepEqual(await steps(), []);
});

test('the detail answers the JSON text of the whole detail, written again when its steps or its activity change', async () => {
  // A clock well ahead of the files' times, moved by hand: the steps' text is kept between
  // requests whenever the file's state lets it.
  let at = Date.now() + 60_000;
  const { sidecar, send, dataDir } = await start({ now: () => new Date(at) });
  const detail = async () => {
    const answer = await send('GET', '/remote/sessions/s1', { signature: header({ method: 'GET', path: '/remote/sessions/s1' }), raw: true });
    assert.equal(answer.status, 200);
    // The same bytes as the detail written whole.
    assert.equal(answer.text, JSON.stringify(sidecar.session.remoteDetail(20)));
    return JSON.parse(answer.text);
  };
  assert.deepEqual((await detail()).recentSteps, []);
  // Texts that JSON writes with escapes, and some that it does not.
  const texts = ['"quoted" \\ back', 'two\nlines\ttab', 'line\u2028separator', 'non-ASCII é 中文 🙂', 'lone \ud800 half', '<script>&'];
  for (const [i, text] of texts.entries()) {
    appendTranscriptLine(dataDir, 's1', { role: i % 2 === 0 ? 'user' : 'assistant', content: text, timestamp: `2025-01-01T00:00:0${i}.000Z` });
  }
  const first = await detail();
  assert.deepEqual(first.recentSteps.map((step) => step.text), texts);
  assert.equal(first.activity.updatedAt, '2025-01-01T00:00:05.000Z');
  await detail();
  // The activity changes while the transcript stays as it is.
  at += 1000;
  sidecar.session.touchActivity();
  assert.equal((await detail()).activity.updatedAt, new Date(at).toISOString());
  // A line from another writer, then the file gone.
  const file = path.join(dataDir, 'sessions', 's1.jsonl');
  fs.appendFileSync(file, `${JSON.stringify({ role: 'assistant', content: 'from outside', timestamp: '2025-01-01T00:00:09.000Z' })}\n`);
  assert.equal((await detail()).recentSteps.at(-1).text, 'from outside');
  fs.rmSync(file);
  assert.deepEqual((await detail()).recentSteps, []);
});

test('a detail kept from an earlier request is written again at the first request after any activity member changes', async () => {
  // The clock is moved by hand only where a case says so, so that each case changes one
  // member of the activity and nothing else.
  let at = Date.parse('2025-02-01T00:00:00.000Z');
  const agent = stoppableAgent();
  const { sidecar, send, signed } = await start({ agentTurn: agent.turn, now: () => new Date(at) });
  const session = sidecar.session;
  let decision = null;
  const cases = [
    { name: 'idle before any turn', change: () => {}, activity: { status: 'idle', currentStep: '', updatedAt: '' } },
    {
      name: 'a turn starts',
      change: async () => {
        assert.equal((await send('POST', '/api/chat/send', { body: JSON.stringify({ text: 'First step', sessionId: 's1' }) })).status, 202);
        await eventually(() => agent.started === 1, 'the chat turn');
      },
      activity: { status: 'running', currentStep: 'First step', updatedAt: '2025-02-01T00:00:00.000Z' },
    },
    {
      name: 'a decision is raised at the same time stamp',
      change: () => {
        decision = session.awaitDecision({ kind: 'command', title: 'Run it?', summary: '' });
      },
      activity: { status: 'awaiting_decision', currentStep: 'First step', updatedAt: '2025-02-01T00:00:00.000Z' },
    },
    {
      name: 'the decision is answered at the same time stamp',
      change: async () => {
        const [pending] = session.decisions.keys();
        assert.equal(session.answerDecision(pending, 'approve'), true);
        assert.equal(await decision, 'approve');
      },
      activity: { status: 'running', currentStep: 'First step', updatedAt: '2025-02-01T00:00:00.000Z' },
    },
    {
      name: 'only the time stamp moves',
      change: () => {
        at += 1000;
        session.touchActivity();
      },
      activity: { status: 'running', currentStep: 'First step', updatedAt: '2025-02-01T00:00:01.000Z' },
    },
    {
      // A turn's step is set as it starts; it is changed by hand here so that nothing else
      // differs.
      name: 'only the step changes',
      change: () => {
        session.turn.step = 'Second step';
      },
      activity: { status: 'running', currentStep: 'Second step', updatedAt: '2025-02-01T00:00:01.000Z' },
    },
    {
      name: 'the turn is stopped',
      change: async () => {
        assert.deepEqual(await signed('POST', '/remote/sessions/s1/stop', '{}'), { status: 200, body: { success: true } });
      },
      activity: { status: 'idle', currentStep: '', updatedAt: '2025-02-01T00:00:01.000Z' },
    },
  ];
  for (const { name, change, activity } of cases) {
    await change();
    // Twice: the second answer comes from what the first kept.
    for (let round = 0; round < 2; round += 1) {
      const answer = await send('GET', '/remote/sessions/s1', { signature: header({ method: 'GET', path: '/remote/sessions/s1' }), raw: true });
      assert.equal(answer.status, 200, name);
      assert.equal(answer.text, JSON.stringify(session.remoteDetail(20)), `${name}, round ${round}`);
      assert.deepEqual(JSON.parse(answer.text).activity, activity, `${name}, round ${round}`);
    }
  }
});
