// The session routes of the sidecar server, run in this process with a scratch data folder
// and, where a test needs to hold a turn open, an agent it controls.

import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { CALLER_SECRET, ownFetch } from './own_caller.js';
import { REFUSED_PORT } from './refused_port.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const { createSidecarServer, MAX_BODY_BYTES } = await import(path.join(here, '..', 'app', 'lib', 'sidecar_server.js'));
const { readLaunchEnv } = await import(path.join(here, '..', 'app', 'lib', 'launch_args.js'));

const scratchDirs = [];
const servers = [];
const apiServers = [];
after(async () => {
  for (const server of servers) await server.close();
  for (const server of apiServers) server.close();
  for (const dir of scratchDirs) fs.rmSync(dir, { recursive: true, force: true });
});

function scratch() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillop-routes-'));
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

async function eventually(check, what) {
  for (let attempt = 0; attempt < 200; attempt += 1) {
    if (await check()) return;
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  assert.fail(`timed out waiting for ${what}`);
}

// A stand-in for the goal calls of the management API that records each call and answers as
// the test says: by default every claim is granted and the session has no goal.
function recordingGoalApi(answers = {}) {
  const calls = [];
  const defaults = {
    current: () => ({ goal: null, ok: true }),
    claim: (body) => ({ goal: { id: body.goalId }, ok: true, turn: { queueId: body.queueId, turnNumber: 1 } }),
    abort: () => ({ goal: null, ok: true }),
    update: () => ({ goal: null, ok: true }),
    finalize: () => ({ applied: true, goal: null, ok: true }),
  };
  const api = { calls, of: (name) => calls.filter(([called]) => called === name).map(([, body]) => body) };
  for (const name of Object.keys(defaults)) {
    api[name] = async (body) => {
      calls.push([name, body]);
      return (answers[name] ?? defaults[name])(body);
    };
  }
  return api;
}

// Starts a server; resolves once its start-up has settled unless `waitReady` is false.
// Task turns are confirmed by a stand-in that always agrees unless the test hands in its own
// `authorizeTurn` (or `null`, for the management API of `env`); goal calls go to a recording
// stand-in unless the test hands in its own `goalApi` (or `null`, likewise).
async function start({ sessionId = 's1', role = 'session', dataDir = scratch(), env = {}, waitReady = true, authorizeTurn = async () => null, goalApi = recordingGoalApi(), ...options } = {}) {
  const logs = [];
  const sidecar = createSidecarServer({
    args: { port: 0, role, agentDir: '/work/space', sessionId, preWarm: true, marker: true },
    env: { ...env, callerSecret: env.callerSecret ?? CALLER_SECRET },
    dataDir,
    log: (line) => logs.push(line),
    authorizeTurn: authorizeTurn ?? undefined,
    goalApi: goalApi ?? undefined,
    ...options,
  });
  servers.push(sidecar);
  const port = await sidecar.listen();
  const base = `http://127.0.0.1:${port}`;
  if (waitReady) await eventually(() => sidecar.readiness.state !== 'starting', 'start-up');
  const call = async (method, route, body) => {
    const init = { method };
    if (body !== undefined) init.body = typeof body === 'string' ? body : JSON.stringify(body);
    const answer = await ownFetch(`${base}${route}`, init);
    const text = await answer.text();
    return { status: answer.status, body: text === '' ? null : JSON.parse(text) };
  };
  return {
    sidecar,
    dataDir,
    logs,
    goalApi,
    call,
    post: (route, body) => call('POST', route, body),
    get: (route) => call('GET', route),
    rows: () => JSON.parse(fs.readFileSync(path.join(dataDir, 'sessions.json'), 'utf8')),
    transcript: (id = sessionId) => fs
      .readFileSync(path.join(dataDir, 'sessions', `${id}.jsonl`), 'utf8')
      .split('\n')
      .filter((line) => line !== '')
      .map((line) => JSON.parse(line)),
  };
}

const cronBody = (overrides = {}) => ({ taskId: 't1', queueId: 'q1', prompt: 'Tidy the notes\nthen report', initializeSession: false, sessionId: 's1', ...overrides });
// A detector-approved activation as a task run carries it.
const activation = (overrides = {}) => ({
  event: { id: 'evt-42', kind: 'Issue.Opened', occurredAt: '2025-03-01T08:00:00Z' },
  handoff: { summary: 'Issue 42 was opened\nby someone', text: 'Body', data: { number: 42 } },
  reason: { code: 'new-issue', message: 'One new issue' },
  detectedAt: 1740816000000,
  ...overrides,
});
const goalBody = (overrides = {}) => ({
  goalId: 'g1', objective: 'Ship the release', sessionId: 's1', turnNumber: 2, aiCanExit: true,
  permissionMode: 'default', queueId: 'gq1', expectedControlRevision: 7, ...overrides,
});
const message = (overrides = {}) => ({ messageId: 'm1', fromSessionId: 'other', toSessionId: 's1', text: 'hello', replyBack: true, ...overrides });
const watchBody = (overrides = {}) => ({
  observedSidecarState: 'healthy', targetLabel: 'Target', targetSessionId: 's1', watchId: 'w1',
  watcherResumeWorkspacePath: null, watcherSessionId: 'watcher', ...overrides,
});
const refusedTurn = (error) => ({
  success: false, error, sessionId: null, exitReason: null, turnDispatched: false,
  aiRequestedExit: null, outputText: null, terminationUnconfirmed: false,
});

test('while starting the session routes answer 503 with the phase; a failed start-up answers state failed', async () => {
  const gate = deferred();
  const sidecar = await start({ waitReady: false, initialise: async (phase) => { phase('indexing'); await gate.promise; } });
  await eventually(async () => (await sidecar.get('/health/ready')).body.phase === 'indexing', 'the indexing phase');
  assert.deepEqual(await sidecar.get('/health/ready'), { status: 503, body: { state: 'starting', phase: 'indexing' } });
  assert.deepEqual(await sidecar.post('/api/session-watch/register', watchBody()), { status: 503, body: { state: 'starting', phase: 'indexing' } });
  assert.equal((await sidecar.get('/api/session-state')).status, 503);
  assert.equal((await sidecar.post('/api/inbox/drain', { messages: [message()] })).status, 503);
  const turn = await sidecar.post('/cron/execute-sync', cronBody());
  assert.equal(turn.status, 503);
  assert.equal(turn.body.turnDispatched, false);
  assert.match(turn.body.error, /not ready: indexing/);
  gate.resolve();
  await eventually(async () => (await sidecar.get('/health/ready')).status === 200, 'readiness');
  assert.equal(fs.existsSync(path.join(sidecar.dataDir, 'sessions')), false, 'nothing was taken while starting');

  const broken = await start({ initialise: async () => { throw new Error('index corrupt'); } });
  assert.deepEqual(await broken.get('/health/ready'), { status: 503, body: { state: 'failed', error: 'index corrupt' } });
  assert.deepEqual(await broken.post('/api/session-watch/register', watchBody()), { status: 503, body: { state: 'failed', error: 'index corrupt' } });

  // A launch session id that could leave the sessions folder fails the start-up.
  const escaping = await start({ sessionId: '../outside' });
  const ready = await escaping.get('/health/ready');
  assert.equal(ready.body.state, 'failed');
  assert.match(ready.body.error, /invalid session id/);
});

test('a background turn runs the session while it lasts and answers when it ends', async () => {
  const gate = deferred();
  const sidecar = await start({ agentTurn: async (kind, payload) => { await gate.promise; return `did ${payload.taskId}`; } });
  assert.deepEqual(await sidecar.get('/api/session-state'), { status: 200, body: { sessionState: 'idle', completionTerminal: null } });
  const idleWatch = await sidecar.post('/api/session-watch/register', watchBody());
  assert.deepEqual(idleWatch.body, { accepted: true, delivery: 'already_idle', targetStateAtRegistration: 'idle', finalState: 'idle' });

  const pending = sidecar.post('/cron/execute-sync', cronBody());
  await eventually(async () => (await sidecar.get('/api/session-state')).body.sessionState === 'running', 'the running state');
  const second = await sidecar.post('/goal/execute-sync', goalBody());
  assert.equal(second.status, 409);
  assert.equal(second.body.turnDispatched, false);
  assert.match(second.body.error, /already running/);
  const watch = await sidecar.post('/api/session-watch/register', watchBody({ watchId: 'w2' }));
  assert.deepEqual(watch, { status: 200, body: { accepted: true, delivery: 'registered', targetStateAtRegistration: 'running' } });
  assert.equal(sidecar.sidecar.session.watches.size, 1);

  gate.resolve();
  const done = await pending;
  assert.equal(done.status, 200);
  assert.deepEqual(done.body, {
    success: true, error: null, sessionId: 's1', exitReason: 'completed', turnDispatched: true,
    aiRequestedExit: false, outputText: 'did t1', terminationUnconfirmed: false,
  });
  assert.deepEqual(Object.keys(done.body), ['success', 'error', 'sessionId', 'exitReason', 'turnDispatched', 'aiRequestedExit', 'outputText', 'terminationUnconfirmed']);
  assert.equal(sidecar.sidecar.session.watches.size, 0, 'the watch ended with the turn');

  const state = await sidecar.get('/api/session-state');
  const terminal = state.body.completionTerminal;
  assert.equal(state.body.sessionState, 'idle');
  assert.deepEqual(terminal, {
    sessionId: 's1', workspacePath: '/work/space', turnId: terminal.turnId,
    turnOwner: { kind: 'task', id: 't1' }, origin: { kind: 'automation', surface: 'cron' }, status: 'complete',
  });
  const after = await sidecar.post('/api/session-watch/register', watchBody({ watchId: 'w3' }));
  assert.deepEqual(after.body, {
    accepted: true, delivery: 'already_idle', targetStateAtRegistration: 'idle',
    finalState: 'complete', terminalReason: 'completed', latestResult: 'did t1',
  });

  const lines = sidecar.transcript();
  assert.deepEqual(lines.map((line) => [line.role, line.content, line.turnId]), [
    ['user', 'Tidy the notes\nthen report', terminal.turnId],
    ['assistant', 'did t1', terminal.turnId],
  ]);
  const [row] = sidecar.rows();
  assert.deepEqual(
    { ...row, createdAt: typeof row.createdAt, updatedAt: typeof row.updatedAt, lastActiveAt: typeof row.lastActiveAt },
    {
      id: 's1', agentDir: '/work/space', runtime: 'builtin', title: 'Tidy the notes', createdAt: 'string',
      cronTaskId: 't1', stats: { messageCount: 1 }, updatedAt: 'string', lastMessagePreview: 'did t1',
      lastActiveAt: 'string',
    },
  );
  assert.equal(row.lastActiveAt, row.updatedAt);
});

test('the built-in agent echoes a summary; rows keep what others wrote and count each turn', async () => {
  const dataDir = scratch();
  fs.writeFileSync(path.join(dataDir, 'sessions.json'), JSON.stringify([
    { id: 'other', agentDir: '/elsewhere' },
    { id: 's1', agentDir: '/work/space', title: 'Chosen title', titleSource: 'user', favorite: true, stats: { messageCount: 2, totalInputTokens: 9 } },
  ]));
  const sidecar = await start({ dataDir, env: { runtime: 'codex', runtimeSource: null } });
  const goal = await sidecar.post('/goal/execute-sync', goalBody());
  assert.equal(goal.body.success, true);
  assert.equal(goal.body.outputText, 'Goal g1 turn 2 done. Objective: Ship the release');
  const cron = await sidecar.post('/cron/execute-sync', cronBody({ model: 'm-1', providerId: 'p-1', runtimeConfig: { source: 'system-cli' } }));
  assert.equal(cron.body.outputText, 'Task t1 run done. Prompt: Tidy the notes');
  const rows = sidecar.rows();
  assert.deepEqual(rows[0], { id: 'other', agentDir: '/elsewhere' });
  assert.equal(rows[1].title, 'Chosen title');
  assert.equal(rows[1].favorite, true);
  assert.deepEqual(rows[1].stats, { messageCount: 4, totalInputTokens: 9 });
  assert.equal(rows[1].cronTaskId, undefined, 'only a row a task creates belongs to the task');
  assert.equal(rows[1].model, undefined, 'settings travel only when the task initializes the session');

  // A new session records the runtime it runs on and the task's settings when it initializes it.
  const fresh = await start({ dataDir, sessionId: 's2', env: { runtime: 'codex', runtimeSource: null } });
  await fresh.post('/cron/execute-sync', cronBody({
    sessionId: 's2', initializeSession: true, model: 'm-1', providerId: 'p-1', runtime: 'codex',
    runtimeConfig: { source: 'system-cli' }, mcpEnabledServers: ['fs'], permissionMode: 'plan',
  }));
  const row = fresh.rows().find((entry) => entry.id === 's2');
  assert.deepEqual(
    [row.runtime, row.runtimeSource, row.model, row.providerId, row.runtimeConfig, row.mcpEnabledServers, row.permissionMode],
    ['codex', 'system-cli', 'm-1', 'p-1', { source: 'system-cli' }, ['fs'], 'plan'],
  );
});

test('a detector-woken run keeps its activation on the user line and names it in the answer', async () => {
  const sidecar = await start();
  const turn = await sidecar.post('/cron/execute-sync', cronBody({ activationEvent: activation() }));
  assert.equal(turn.status, 200);
  assert.equal(turn.body.success, true);
  assert.equal(turn.body.outputText, 'Task t1 run done. Prompt: Tidy the notes Activation event: evt-42. Hand-off: Issue 42 was opened');
  const [user, assistant] = sidecar.transcript();
  assert.equal(user.role, 'user');
  assert.equal(user.content, 'Tidy the notes\nthen report');
  assert.deepEqual(user.activationEvent, activation());
  assert.equal(assistant.content, turn.body.outputText);

  // A run without one records and says nothing of it.
  const plain = await sidecar.post('/cron/execute-sync', cronBody({ queueId: 'q2' }));
  assert.equal(plain.body.outputText, 'Task t1 run done. Prompt: Tidy the notes');
  assert.equal(sidecar.transcript()[2].activationEvent, undefined);
});

test('turn bodies are checked before anything runs or is written', async () => {
  const sidecar = await start();
  const cases = [
    ['/cron/execute-sync', '{"taskId":', 400, /invalid JSON body/],
    ['/cron/execute-sync', '[1]', 400, /body must be a JSON object/],
    ['/cron/execute-sync', cronBody({ prompt: undefined }), 400, /body\.prompt is required/],
    ['/cron/execute-sync', cronBody({ initializeSession: 'yes' }), 400, /body\.initializeSession must be a boolean/],
    ['/cron/execute-sync', cronBody({ mcpEnabledServers: ['a', 3] }), 400, /mcpEnabledServers must be an array of strings/],
    ['/cron/execute-sync', cronBody({ executionNumber: 4294967296 }), 400, /executionNumber must be an unsigned 32-bit integer/],
    ['/cron/execute-sync', cronBody({ activationEvent: [] }), 400, /activationEvent must be an object/],
    ['/cron/execute-sync', cronBody({ activationEvent: activation({ handoff: undefined }) }), 400, /body\.activationEvent\.handoff is required/],
    ['/cron/execute-sync', cronBody({ activationEvent: activation({ event: { id: 7, kind: 'k', occurredAt: 'x' } }) }), 400, /body\.activationEvent\.event\.id must be a string/],
    ['/cron/execute-sync', cronBody({ activationEvent: activation({ event: 'evt-1' }) }), 400, /body\.activationEvent\.event must be a JSON object/],
    ['/cron/execute-sync', cronBody({ activationEvent: activation({ reason: { code: 'a' } }) }), 400, /body\.activationEvent\.reason\.message is required/],
    ['/cron/execute-sync', cronBody({ activationEvent: activation({ handoff: { summary: 's', data: [1] } }) }), 400, /body\.activationEvent\.handoff\.data must be an object/],
    ['/cron/execute-sync', cronBody({ activationEvent: activation({ detectedAt: '2025-03-01' }) }), 400, /body\.activationEvent\.detectedAt must be an integer/],
    ['/cron/execute-sync', cronBody({ sessionId: '../../etc/x' }), 400, /invalid session id/],
    ['/cron/execute-sync', cronBody({ sessionId: 's9' }), 409, /serves session s1, not s9/],
    ['/goal/execute-sync', goalBody({ expectedControlRevision: undefined }), 400, /expectedControlRevision is required/],
    ['/goal/execute-sync', goalBody({ turnNumber: -1 }), 400, /turnNumber must be an unsigned 32-bit integer/],
    ['/goal/execute-sync', goalBody({ sessionId: null }), 400, /body\.sessionId must be a string/],
  ];
  for (const [route, body, status, pattern] of cases) {
    const answer = await sidecar.post(route, body);
    assert.equal(answer.status, status, JSON.stringify(body));
    assert.equal(answer.body.success, false);
    assert.equal(answer.body.turnDispatched, false);
    assert.equal(answer.body.terminationUnconfirmed, false);
    assert.match(answer.body.error, pattern);
  }
  // Optional members may be null; absent ones leave the row alone.
  assert.equal((await sidecar.post('/cron/execute-sync', cronBody({ model: null, managedKind: null }))).body.success, true);
  assert.equal(fs.readdirSync(path.join(sidecar.dataDir, 'sessions')).join(), 's1.jsonl', 'no other session file was made');
  assert.equal((await sidecar.call('GET', '/cron/execute-sync')).status, 405);
});

test('a turn that cannot start is not dispatched; an agent that fails ends the turn as an error', async () => {
  const dataDir = scratch();
  fs.writeFileSync(path.join(dataDir, 'sessions.json'), '{"not":"an array"}');
  let fail = true;
  const sidecar = await start({ dataDir, agentTurn: async () => { if (fail) throw new Error('agent crashed'); return 'ok'; } });
  const blocked = await sidecar.post('/cron/execute-sync', cronBody());
  assert.equal(blocked.status, 500);
  assert.equal(blocked.body.turnDispatched, false);
  assert.match(blocked.body.error, /turn could not start: .*does not hold a JSON array/);
  assert.equal(fs.readFileSync(path.join(dataDir, 'sessions.json'), 'utf8'), '{"not":"an array"}');
  assert.equal((await sidecar.get('/api/session-state')).body.sessionState, 'idle');

  fs.writeFileSync(path.join(dataDir, 'sessions.json'), '[]');
  const failed = await sidecar.post('/goal/execute-sync', goalBody());
  assert.equal(failed.status, 500);
  assert.deepEqual(failed.body, {
    success: false, error: 'agent crashed', sessionId: 's1', exitReason: 'error', turnDispatched: true,
    aiRequestedExit: false, outputText: null, terminationUnconfirmed: false,
  });
  const state = await sidecar.get('/api/session-state');
  assert.equal(state.body.sessionState, 'idle');
  assert.equal(state.body.completionTerminal.status, 'error');
  assert.deepEqual(state.body.completionTerminal.turnOwner, { kind: 'goal', id: 'g1' });
  fail = false;
  assert.equal((await sidecar.post('/goal/execute-sync', goalBody())).body.success, true, 'the session takes turns again');
});

test('the inbox takes each message once, survives a restart and refuses other sessions', async () => {
  const dataDir = scratch();
  const sidecar = await start({ dataDir });
  const drain = (messages) => sidecar.post('/api/inbox/drain', { messages });
  assert.deepEqual(await drain([message({ extra: 'dropped' })]), { status: 200, body: { accepted: true } });
  assert.deepEqual(await drain([message()]), { status: 200, body: { accepted: true } }, 'a repeated delivery is accepted');
  const full = message({ messageId: 'm2', fromLabel: 'Other', kind: 'event', timestampMs: 17, inReplyTo: 'm0', sessionEvent: { state: 'idle' } });
  await drain([full]);
  const other = await drain([message({ messageId: 'm3', toSessionId: 'someone-else' })]);
  assert.equal(other.status, 200);
  assert.equal(other.body.accepted, false);
  assert.match(other.body.reason, /serves session s1, not someone-else/);
  const mixed = await drain([message({ messageId: 'm4' }), message({ messageId: 'm5', toSessionId: 's2' })]);
  assert.equal(mixed.body.accepted, false);

  const inbox = () => sidecar.transcript().filter((line) => line.role === 'inbox');
  assert.deepEqual(inbox().map((line) => line.message), [
    { messageId: 'm1', fromSessionId: 'other', fromLabel: '', toSessionId: 's1', text: 'hello', replyBack: true, timestampMs: 0, kind: 'request', inReplyTo: null, sessionEvent: null },
    { messageId: 'm2', fromSessionId: 'other', fromLabel: 'Other', toSessionId: 's1', text: 'hello', replyBack: true, timestampMs: 17, kind: 'event', inReplyTo: 'm0', sessionEvent: { state: 'idle' } },
  ]);

  const restarted = await start({ dataDir });
  assert.deepEqual((await restarted.post('/api/inbox/drain', { messages: [message()] })).body, { accepted: true });
  assert.equal(inbox().length, 2, 'a restarted sidecar still knows which messages it holds');
});

test('inbox and watch bodies of the wrong shape get a 400 and change nothing', async () => {
  const sidecar = await start();
  const cases = [
    ['/api/inbox/drain', 'not json', /invalid JSON body/],
    ['/api/inbox/drain', {}, /body\.messages must be an array/],
    ['/api/inbox/drain', { messages: [message({ kind: 'Request' })] }, /messages\[0\]\.kind must be one of request, reply, event/],
    ['/api/inbox/drain', { messages: [message(), message({ replyBack: undefined })] }, /messages\[1\]\.replyBack is required/],
    ['/api/inbox/drain', { messages: [message({ timestampMs: 1.5 })] }, /timestampMs must be an integer/],
    ['/api/inbox/drain', { messages: [message({ messageId: '' })] }, /messageId must not be empty/],
    ['/api/inbox/drain', { messages: [message({ toSessionId: '../x' })] }, null],
    ['/api/session-watch/register', watchBody({ watchId: undefined }), /body\.watchId is required/],
    ['/api/session-watch/register', watchBody({ watcherResumeWorkspacePath: 5 }), /watcherResumeWorkspacePath must be a string/],
    ['/api/session-watch/register', '', /invalid JSON body/],
  ];
  for (const [route, body, pattern] of cases) {
    const answer = await sidecar.post(route, body);
    if (pattern === null) {
      assert.equal(answer.body.accepted, false, JSON.stringify(body));
      continue;
    }
    assert.equal(answer.status, 400, JSON.stringify(body));
    assert.match(answer.body.error, pattern);
  }
  assert.equal(fs.existsSync(path.join(sidecar.dataDir, 'sessions')), false);
  assert.equal(sidecar.sidecar.session.watches.size, 0);

  const large = await sidecar.post('/api/inbox/drain', JSON.stringify({ messages: [message({ text: 'x'.repeat(MAX_BODY_BYTES) })] }));
  assert.equal(large.status, 413);
  assert.equal((await sidecar.get('/api/inbox/drain')).status, 405);

  const mismatch = await sidecar.post('/api/session-watch/register', watchBody({ targetSessionId: 's7' }));
  assert.equal(mismatch.status, 200);
  assert.equal(mismatch.body.accepted, false);
  assert.match(mismatch.body.reason, /not s7/);
});

test('a sidecar started without a session serves the first one named to it, and only that one', async () => {
  const sidecar = await start({ sessionId: null });
  const noSession = await sidecar.post('/cron/execute-sync', cronBody({ sessionId: undefined }));
  assert.equal(noSession.status, 400);
  assert.match(noSession.body.error, /sessionId is required/);
  assert.equal((await sidecar.post('/api/session-watch/register', watchBody({ targetSessionId: 'any' }))).body.delivery, 'already_idle');
  assert.equal((await sidecar.post('/api/inbox/drain', { messages: [message({ toSessionId: 'real-1' })] })).body.accepted, true);
  assert.equal((await sidecar.post('/cron/execute-sync', cronBody({ sessionId: 'real-2' }))).status, 409);
  const turn = await sidecar.post('/cron/execute-sync', cronBody({ sessionId: undefined }));
  assert.equal(turn.body.sessionId, 'real-1');
  assert.deepEqual(sidecar.transcript('real-1').map((line) => line.role), ['inbox', 'user', 'assistant']);
});

test('the global sidecar serves no session routes', async () => {
  const sidecar = await start({ role: 'global' });
  for (const route of ['/api/session-state', '/api/inbox/drain', '/cron/execute-sync']) {
    assert.equal((await sidecar.call(route === '/api/session-state' ? 'GET' : 'POST', route, route === '/api/session-state' ? undefined : {})).status, 404, route);
  }
});

// An agent that runs until its signal aborts, unless told to ignore it.
function abortableAgent({ ignoreAbort = false } = {}) {
  const started = deferred();
  const finish = deferred();
  const agentTurn = (kind, payload, signal) => new Promise((resolve, reject) => {
    started.resolve({ kind, payload, signal });
    finish.promise.then(resolve);
    if (!ignoreAbort) signal.addEventListener('abort', () => reject(new Error('agent aborted')));
  });
  return { agentTurn, started: started.promise, finish: finish.resolve };
}

test('a stop for the live turn of that run aborts its agent and answers once the turn has ended', async () => {
  const agent = abortableAgent();
  const sidecar = await start({ agentTurn: agent.agentTurn });
  const turn = sidecar.post('/cron/execute-sync', cronBody());
  const { signal } = await agent.started;
  assert.equal(signal.aborted, false);

  // A stop naming another run or another task leaves the turn alone.
  for (const other of [{ queueId: 'q-other', taskId: 't1' }, { queueId: 'q1', taskId: 't-other' }]) {
    assert.deepEqual(await sidecar.post('/task/stop', other), { status: 200, body: { success: true } });
    assert.equal(signal.aborted, false, JSON.stringify(other));
  }

  const stop = await sidecar.post('/task/stop', { queueId: 'q1', taskId: 't1' });
  assert.deepEqual(stop, { status: 200, body: { success: true } });
  assert.equal(signal.aborted, true);
  assert.equal(sidecar.sidecar.session.turn, null, 'the turn had ended when the stop answered');
  const ended = await turn;
  assert.equal(ended.status, 200);
  assert.deepEqual(ended.body, {
    success: false, error: 'the turn was stopped', sessionId: 's1', exitReason: 'stopped', turnDispatched: true,
    aiRequestedExit: false, outputText: null, terminationUnconfirmed: false,
  });
  assert.equal((await sidecar.get('/api/session-state')).body.completionTerminal.status, 'stopped');
  assert.deepEqual(sidecar.transcript().map((line) => line.role), ['user'], 'a stopped turn records no answer');

  // A later stop of that run finds nothing live; as the run had started here, its queue id
  // is not refused afterwards.
  assert.deepEqual(await sidecar.post('/task/stop', { queueId: 'q1', taskId: 't1' }), { status: 200, body: { success: true } });
  assert.equal(sidecar.sidecar.session.stoppedQueues.has('q1'), false);
  assert.equal(sidecar.sidecar.session.stoppedQueues.has('q-other'), true, 'a queue id never run here is refused');
});

test('a turn that does not end after its stop is reported as not stopped', async () => {
  const agent = abortableAgent({ ignoreAbort: true });
  const sidecar = await start({ agentTurn: agent.agentTurn, stopWaitMs: 20 });
  const turn = sidecar.post('/cron/execute-sync', cronBody());
  await agent.started;
  const stop = await sidecar.post('/task/stop', { queueId: 'q1', taskId: 't1' });
  assert.equal(stop.status, 200);
  assert.equal(stop.body.success, false);
  assert.match(stop.body.error, /did not end within 20 ms/);
  // When the agent finally returns, its result is not taken as the run's.
  agent.finish('late answer');
  const ended = await turn;
  assert.equal(ended.body.success, false);
  assert.equal(ended.body.exitReason, 'stopped');
  assert.equal(ended.body.outputText, null);
});

test('a queue id stopped before its turn arrived is refused for a minute, then runs', async () => {
  let clock = Date.parse('2026-03-01T10:00:00Z');
  const sidecar = await start({ now: () => new Date(clock) });
  assert.deepEqual(await sidecar.post('/task/stop', { queueId: 'q-early', taskId: 't1' }), { status: 200, body: { success: true } });

  const cases = [
    { at: 0, queueId: 'q-early', dispatched: false },
    { at: 59_999, queueId: 'q-early', dispatched: false },
    { at: 59_999, queueId: 'q-other', dispatched: true },
    { at: 60_000, queueId: 'q-early', dispatched: true },
  ];
  const start0 = clock;
  for (const { at, queueId, dispatched } of cases) {
    clock = start0 + at;
    const answer = await sidecar.post('/cron/execute-sync', cronBody({ queueId }));
    assert.equal(answer.body.turnDispatched, dispatched, `${queueId} at +${at} ms`);
    if (!dispatched) {
      assert.equal(answer.status, 409);
      assert.deepEqual(answer.body, { ...refusedTurn('task run q-early was stopped before it started'), sessionId: 's1' });
    }
  }
  assert.ok(sidecar.logs.some((line) => line.includes('refused task t1 run q-early')));
});

test('stop bodies of the wrong shape get a 400 and refuse nothing', async () => {
  const sidecar = await start();
  for (const body of ['not json', [], { queueId: 'q1' }, { taskId: 't1' }, { queueId: 7, taskId: 't1' }]) {
    const answer = await sidecar.post('/task/stop', body);
    assert.equal(answer.status, 400, JSON.stringify(body));
    assert.equal(typeof answer.body.error, 'string');
  }
  assert.equal(sidecar.sidecar.session.stoppedQueues.size, 0);
  assert.equal((await sidecar.call('GET', '/task/stop')).status, 405);
});

test('a goal stop aborts the goal turn it names, or any turn of the goal without a queue id', async () => {
  const cases = [
    { name: 'by queue id', stop: { goalId: 'g1', queueId: 'gq1' } },
    { name: 'queue id null', stop: { goalId: 'g1', queueId: null } },
    { name: 'queue id left out', stop: { goalId: 'g1' } },
  ];
  for (const { name, stop } of cases) {
    const agent = abortableAgent();
    const sidecar = await start({ agentTurn: agent.agentTurn });
    const turn = sidecar.post('/goal/execute-sync', goalBody());
    const { signal } = await agent.started;

    // Another goal, or another turn of this goal, is not this turn: nothing runs for it here.
    for (const other of [{ goalId: 'g-other', queueId: null }, { goalId: 'g1', queueId: 'gq-other' }]) {
      assert.deepEqual(await sidecar.post('/goal/stop', other), { status: 200, body: { success: true, alreadyStopped: true } }, `${name}: ${JSON.stringify(other)}`);
      assert.equal(signal.aborted, false, `${name}: ${JSON.stringify(other)}`);
    }

    assert.deepEqual(await sidecar.post('/goal/stop', stop), { status: 200, body: { success: true } }, name);
    assert.equal(signal.aborted, true, name);
    assert.equal(sidecar.sidecar.session.turn, null, `${name}: the turn had ended when the stop answered`);
    const ended = await turn;
    assert.equal(ended.status, 200, name);
    assert.deepEqual(ended.body, {
      success: false, error: 'the turn was stopped', sessionId: 's1', exitReason: 'stopped', turnDispatched: true,
      aiRequestedExit: false, outputText: null, terminationUnconfirmed: false,
    }, name);
    assert.deepEqual(await sidecar.post('/goal/stop', stop), { status: 200, body: { success: true, alreadyStopped: true } }, `${name}: again`);
  }
});

test('a goal stop leaves a task turn alone and is already stopped on an idle session', async () => {
  const agent = abortableAgent();
  const sidecar = await start({ agentTurn: agent.agentTurn });
  assert.deepEqual(await sidecar.post('/goal/stop', { goalId: 'g1', queueId: null }), { status: 200, body: { success: true, alreadyStopped: true } });
  const turn = sidecar.post('/cron/execute-sync', cronBody({ queueId: 'gq1' }));
  const { signal } = await agent.started;
  assert.deepEqual(await sidecar.post('/goal/stop', { goalId: 't1', queueId: 'gq1' }), { status: 200, body: { success: true, alreadyStopped: true } });
  assert.equal(signal.aborted, false);
  agent.finish('done');
  assert.equal((await turn).body.success, true);
  assert.equal(sidecar.sidecar.session.stoppedQueues.size, 0, 'a goal stop refuses no later turn');
});

test('a goal turn that does not end after its stop is reported as not stopped', async () => {
  const agent = abortableAgent({ ignoreAbort: true });
  const sidecar = await start({ agentTurn: agent.agentTurn, stopWaitMs: 20 });
  const turn = sidecar.post('/goal/execute-sync', goalBody());
  await agent.started;
  const stop = await sidecar.post('/goal/stop', { goalId: 'g1', queueId: 'gq1' });
  assert.equal(stop.status, 200);
  assert.equal(stop.body.success, false);
  assert.equal(stop.body.alreadyStopped, undefined);
  assert.match(stop.body.error, /goal g1 did not end within 20 ms/);
  agent.finish('late answer');
  const ended = await turn;
  assert.equal(ended.body.exitReason, 'stopped');
  assert.equal(ended.body.outputText, null);
});

test('goal stop bodies of the wrong shape get a 400 and stop nothing', async () => {
  const agent = abortableAgent();
  const sidecar = await start({ agentTurn: agent.agentTurn });
  const turn = sidecar.post('/goal/execute-sync', goalBody());
  const { signal } = await agent.started;
  for (const body of ['not json', [], { queueId: 'gq1' }, { goalId: 7, queueId: null }, { goalId: 'g1', queueId: 5 }]) {
    const answer = await sidecar.post('/goal/stop', body);
    assert.equal(answer.status, 400, JSON.stringify(body));
    assert.equal(typeof answer.body.error, 'string');
  }
  assert.equal(signal.aborted, false);
  assert.equal((await sidecar.call('GET', '/goal/stop')).status, 405);
  agent.finish('done');
  assert.equal((await turn).body.success, true);
});

// A stand-in for the management API's turn authorization: records each call and answers as
// told.
function fakeAuthorization(answer) {
  const calls = [];
  return new Promise((resolve) => {
    const server = http.createServer((request, response) => {
      const chunks = [];
      request.on('data', (chunk) => chunks.push(chunk));
      request.on('end', () => {
        calls.push({ url: request.url, headers: request.headers, body: JSON.parse(Buffer.concat(chunks).toString('utf8')) });
        response.writeHead(200, { 'content-type': 'application/json' });
        response.end(JSON.stringify(answer));
      });
    });
    apiServers.push(server);
    server.listen(0, '127.0.0.1', () => resolve({ port: server.address().port, calls }));
  });
}

const TOKEN = 'ab'.repeat(32);
const launchEnv = (port) => readLaunchEnv({
  QUILLOP_MANAGEMENT_PORT: port === null ? undefined : String(port),
  QUILLOP_MANAGEMENT_TOKEN: TOKEN,
  QUILLOP_SIDECAR_GENERATION: '12',
});

test('a task turn starts only once the management API confirms it, with this launch\'s token and generation', async () => {
  const api = await fakeAuthorization({ ok: true });
  let ran = 0;
  const sidecar = await start({ env: launchEnv(api.port), authorizeTurn: null, agentTurn: async () => { ran += 1; return 'done'; } });
  const turn = await sidecar.post('/cron/execute-sync', cronBody({ taskId: 't-7', queueId: 'q-7' }));
  assert.equal(turn.status, 200);
  assert.equal(turn.body.success, true);
  assert.equal(ran, 1);
  assert.equal(api.calls.length, 1);
  const [call] = api.calls;
  assert.equal(call.url, '/api/task/turn/authorize');
  assert.deepEqual(call.body, { taskId: 't-7', queueId: 'q-7', sessionId: 's1' });
  assert.equal(call.headers.authorization, `Bearer ${TOKEN}`);
  assert.equal(call.headers['x-quillop-sidecar-generation'], '12');
  assert.equal(call.headers['content-type'], 'application/json');
});

test('a refused, unreachable or unconfigured authorization ends the task turn before anything is written', async () => {
  const refusing = await fakeAuthorization({ ok: false, code: 'stale_sidecar', error: 'Task dispatch came from a stale Sidecar' });
  const cases = [
    ['a refusal', launchEnv(refusing.port), 409, 'stale_sidecar: Task dispatch came from a stale Sidecar'],
    ['no port', launchEnv(null), 502, /^authorization_failed: management API port is not set/],
    ['nothing listening', launchEnv(REFUSED_PORT), 502, /^authorization_failed: POST \/api\/task\/turn\/authorize: ECONNREFUSED/],
  ];
  for (const [name, env, status, error] of cases) {
    let ran = 0;
    const sidecar = await start({ env, authorizeTurn: null, agentTurn: async () => { ran += 1; return 'done'; } });
    const turn = await sidecar.post('/cron/execute-sync', cronBody());
    assert.equal(turn.status, status, name);
    assert.equal(turn.body.success, false, name);
    assert.equal(turn.body.turnDispatched, false, name);
    if (typeof error === 'string') assert.equal(turn.body.error, error, name);
    else assert.match(turn.body.error, error, name);
    assert.equal(ran, 0, name);
    assert.equal(fs.existsSync(path.join(sidecar.dataDir, 'sessions')), false, `${name}: no transcript`);
    assert.equal(fs.existsSync(path.join(sidecar.dataDir, 'sessions.json')), false, `${name}: no session row`);
    assert.ok(sidecar.logs.some((line) => line.includes('[turn] refused task t1 run q1')), name);
    // Only task turns are confirmed: a goal turn in the same sidecar still runs.
    const goal = await sidecar.post('/goal/execute-sync', goalBody());
    assert.equal(goal.body.turnDispatched, true, `${name}: goal turn`);
  }
  assert.equal(refusing.calls.length, 1);
});


// A stand-in for the management API's goal routes: answers each path from `answers` (a
// function of the parsed body, or of the query for GET) and records every request.
function fakeGoalRoutes(answers) {
  const calls = [];
  return new Promise((resolve) => {
    const server = http.createServer((request, response) => {
      const chunks = [];
      request.on('data', (chunk) => chunks.push(chunk));
      request.on('end', () => {
        const url = new URL(request.url, 'http://127.0.0.1');
        const text = Buffer.concat(chunks).toString('utf8');
        const input = request.method === 'GET' ? Object.fromEntries(url.searchParams) : JSON.parse(text);
        calls.push({ method: request.method, path: url.pathname, headers: request.headers, input });
        const answer = answers[url.pathname];
        response.writeHead(answer ? 200 : 404, { 'content-type': 'application/json' });
        response.end(answer ? JSON.stringify(answer(input)) : '');
      });
    });
    apiServers.push(server);
    server.listen(0, '127.0.0.1', () => resolve({ port: server.address().port, calls }));
  });
}

const { GOAL_COMPLETE_REASON } = await import(path.join(here, '..', 'app', 'lib', 'goal_turns.js'));

test('a goal turn is claimed, run, ended when the agent may end it, and finalized over the management API', async () => {
  const api = await fakeGoalRoutes({
    '/api/goal/turn/claim': (body) => ({ goal: { id: body.goalId }, ok: true, turn: { queueId: body.queueId, turnNumber: 2 } }),
    '/api/goal/update': () => ({ goal: {}, ok: true }),
    '/api/goal/turn/finalize': () => ({ applied: true, goal: {}, ok: true }),
  });
  for (const aiCanExit of [true, false]) {
    api.calls.length = 0;
    const sidecar = await start({ env: launchEnv(api.port), goalApi: null });
    const turn = await sidecar.post('/goal/execute-sync', goalBody({ aiCanExit }));
    assert.equal(turn.status, 200);
    assert.equal(turn.body.success, true);
    assert.equal(turn.body.turnDispatched, true);
    assert.deepEqual(api.calls.map((call) => call.path), [
      '/api/goal/turn/claim', ...(aiCanExit ? ['/api/goal/update'] : []), '/api/goal/turn/finalize',
    ], `aiCanExit ${aiCanExit}`);
    for (const call of api.calls) {
      assert.equal(call.headers.authorization, `Bearer ${TOKEN}`);
      assert.equal(call.headers['x-quillop-sidecar-generation'], '12');
    }
    const [claim] = api.calls;
    assert.deepEqual(claim.input, { sessionId: 's1', goalId: 'g1', queueId: 'gq1', kind: 'continuation', expectedControlRevision: 7 }, 'no workspacePath');
    if (aiCanExit) {
      assert.deepEqual(api.calls[1].input, { sessionId: 's1', goalId: 'g1', queueId: 'gq1', status: 'complete', reason: GOAL_COMPLETE_REASON });
    }
    const finalize = api.calls.at(-1).input;
    assert.equal(typeof finalize.durationMs, 'number');
    assert.deepEqual({ ...finalize, durationMs: 0 }, { sessionId: 's1', goalId: 'g1', queueId: 'gq1', success: true, error: null, durationMs: 0, consumedTokens: 0 });
    assert.equal(sidecar.transcript().filter((line) => line.role === 'user' && line.content === 'Ship the release').length, 1);
  }
});

test('a refused goal claim runs nothing; a terminal refusal gives its queue id back', async () => {
  const cases = [
    { name: 'stale', code: 'stale_revision', error: 'stale_revision: expected control revision 7, current 8', aborts: false },
    { name: 'end condition', code: 'terminal', error: 'terminal: Goal maximum executions reached', aborts: true },
  ];
  for (const { name, code, error, aborts } of cases) {
    let ran = 0;
    const goalApi = recordingGoalApi({ claim: () => ({ code, error, goal: null, ok: false }) });
    const sidecar = await start({ goalApi, agentTurn: async () => { ran += 1; return 'done'; } });
    const turn = await sidecar.post('/goal/execute-sync', goalBody());
    assert.equal(turn.body.success, false, name);
    assert.equal(turn.body.turnDispatched, false, name);
    assert.equal(turn.body.error, error, name);
    assert.equal(ran, 0, name);
    assert.equal(fs.existsSync(path.join(sidecar.dataDir, 'sessions')), false, `${name}: no transcript`);
    assert.deepEqual(goalApi.of('abort'), aborts ? [{ sessionId: 's1', goalId: 'g1', queueId: 'gq1' }] : [], name);
    assert.deepEqual(goalApi.of('finalize'), [], name);
  }

  // A claim that cannot be made at all (no management port) is refused the same way.
  const unconfigured = await start({ env: launchEnv(null), goalApi: null });
  const turn = await unconfigured.post('/goal/execute-sync', goalBody());
  assert.equal(turn.status, 502);
  assert.match(turn.body.error, /^claim_failed: management API port is not set/);
});

test('a goal turn stopped through the sidecar is not settled by it; a failed one is finalized as failed', async () => {
  const agent = abortableAgent();
  const goalApi = recordingGoalApi();
  const sidecar = await start({ agentTurn: agent.agentTurn, goalApi });
  const turn = sidecar.post('/goal/execute-sync', goalBody());
  await agent.started;
  assert.deepEqual((await sidecar.post('/goal/stop', { goalId: 'g1', queueId: 'gq1' })).body, { success: true });
  assert.equal((await turn).body.exitReason, 'stopped');
  assert.deepEqual(goalApi.calls.map(([name]) => name), ['claim'], 'the stop calls nothing back');

  const failing = recordingGoalApi();
  const crashed = await start({ goalApi: failing, agentTurn: async () => { throw new Error('agent crashed'); } });
  assert.equal((await crashed.post('/goal/execute-sync', goalBody())).body.error, 'agent crashed');
  assert.deepEqual(failing.calls.map(([name]) => name), ['claim', 'finalize'], 'no goal end after a failure');
  assert.equal(failing.of('finalize')[0].success, false);
  assert.equal(failing.of('finalize')[0].error, 'agent crashed');
});

test('a chat message runs as a user query turn of the session goal and is finalized after it', async () => {
  const goalApi = recordingGoalApi({ current: () => ({ goal: { id: 'g1', status: 'paused', controlRevision: 3 }, ok: true }) });
  const sidecar = await start({ goalApi });
  const sent = await sidecar.post('/api/chat/send', { text: 'Please start', sessionId: 's1' });
  assert.equal(sent.status, 202);
  await eventually(() => goalApi.of('finalize').length === 1, 'the finalize');
  assert.deepEqual(goalApi.of('current'), ['s1']);
  assert.deepEqual(goalApi.of('claim'), [{ sessionId: 's1', goalId: 'g1', queueId: sent.body.turnId, kind: 'user_query', expectedControlRevision: 3 }]);
  const [finalize] = goalApi.of('finalize');
  assert.deepEqual({ ...finalize, durationMs: 0 }, { sessionId: 's1', goalId: 'g1', queueId: sent.body.turnId, success: true, error: null, durationMs: 0, consumedTokens: 0 });
  assert.deepEqual(goalApi.of('update'), [], 'a chat turn does not end the goal');

  // Without a goal, or with a refused claim, the chat turn runs alone.
  const plain = recordingGoalApi();
  const alone = await start({ goalApi: plain });
  await alone.post('/api/chat/send', { text: 'Hello', sessionId: 's1' });
  await eventually(() => alone.sidecar.session.turn === null && alone.sidecar.session.lastTurn !== null, 'the chat turn');
  assert.deepEqual(plain.calls.map(([name]) => name), ['current']);
  const refused = recordingGoalApi({
    current: () => ({ goal: { id: 'g1', controlRevision: 1 }, ok: true }),
    claim: () => ({ code: 'turn_conflict', error: 'turn_conflict: Another Goal turn currently owns this Session', goal: null, ok: false }),
  });
  const busy = await start({ goalApi: refused });
  await busy.post('/api/chat/send', { text: 'Hello', sessionId: 's1' });
  await eventually(() => busy.sidecar.session.lastTurn !== null, 'the chat turn');
  assert.equal(busy.sidecar.session.lastTurn.terminal.status, 'complete');
  assert.deepEqual(refused.calls.map(([name]) => name), ['current', 'claim']);
});
