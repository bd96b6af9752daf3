// The session route "/api/memory/update": every answer a MemoryUpdateResponse, the refusals,
// the built-in agent's daily note and the marker, the stop of the run, and the turn's own
// limit (shrunk here) with a turn that does or does not settle.

import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { CALLER_SECRET, ownFetch } from './own_caller.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const lib = path.join(here, '..', 'app', 'lib');
const { createSidecarServer } = await import(path.join(lib, 'sidecar_server.js'));
const { isMemoryUpdateMarker, humanMessagesSinceMarker } = await import(path.join(lib, 'memory_update.js'));

const scratchDirs = [];
const servers = [];
after(async () => {
  for (const server of servers) await server.close();
  for (const dir of scratchDirs) fs.rmSync(dir, { recursive: true, force: true });
});

function scratch() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillop-memory-'));
  scratchDirs.push(dir);
  return dir;
}

async function eventually(check, what) {
  for (let attempt = 0; attempt < 200; attempt += 1) {
    if (await check()) return;
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  assert.fail(`timed out waiting for ${what}`);
}

// 2025-03-06 10:00 local time: the daily note's name does not depend on the machine's zone.
const NOW = new Date(2025, 2, 6, 10, 0, 0);
const DATE = '2025-03-06';

async function start({ sessionId = 's1', workspace = scratch(), updateMemory = '# Update memory\n', ...options } = {}) {
  const dataDir = scratch();
  if (updateMemory !== null) fs.writeFileSync(path.join(workspace, 'UPDATE_MEMORY.md'), updateMemory);
  const sidecar = createSidecarServer({
    args: { port: 0, role: 'session', agentDir: workspace, sessionId, preWarm: true, marker: true },
    env: { callerSecret: CALLER_SECRET },
    dataDir,
    now: () => NOW,
    authorizeTurn: async () => null,
    goalApi: { current: async () => ({ ok: true, goal: null }) },
    ...options,
  });
  servers.push(sidecar);
  const port = await sidecar.listen();
  await eventually(() => sidecar.readiness.state !== 'starting', 'start-up');
  const call = async (method, route, body) => {
    const init = { method };
    if (body !== undefined) init.body = typeof body === 'string' ? body : JSON.stringify(body);
    const answer = await ownFetch(`http://127.0.0.1:${port}${route}`, init);
    const text = await answer.text();
    return { status: answer.status, body: text === '' ? null : JSON.parse(text) };
  };
  const transcriptFile = path.join(dataDir, 'sessions', `${sessionId}.jsonl`);
  return {
    sidecar,
    workspace,
    post: (route, body) => call('POST', route, body),
    call,
    writeTranscript: (lines) => {
      fs.mkdirSync(path.dirname(transcriptFile), { recursive: true });
      fs.writeFileSync(transcriptFile, lines.map((line) => `${JSON.stringify(line)}\n`).join(''));
    },
    transcript: () => fs.readFileSync(transcriptFile, 'utf8').split('\n').filter((line) => line !== '').map((line) => JSON.parse(line)),
    note: () => fs.readFileSync(path.join(workspace, 'memory', `${DATE}.md`), 'utf8'),
  };
}

const update = (overrides = {}) => ({ queueId: 'q1', sessionId: 's1', source: 'auto', taskId: 't1', ...overrides });
const response = (status, reason, terminationUnconfirmed = false) => ({ status, ...(reason === undefined ? {} : { reason }), terminationUnconfirmed });
const user = (content) => ({ role: 'user', content, timestamp: '2025-03-06T08:00:00.000Z' });

// An agent whose memory turns wait until the test lets them go or the turn is aborted
// (`ignoreAbort`: not even then).
function heldAgent({ ignoreAbort = false } = {}) {
  let release;
  const released = new Promise((resolve) => { release = resolve; });
  const agent = {
    started: false,
    release: () => release('done'),
    turn: (kind, payload, signal) => {
      agent.started = true;
      return new Promise((resolve, reject) => {
        released.then(resolve);
        if (!ignoreAbort) signal.addEventListener('abort', () => reject(new Error('aborted')));
      });
    },
  };
  return agent;
}

test('a body of the wrong shape is refused with 400 and an error MemoryUpdateResponse', async () => {
  const sidecar = await start();
  const cases = [
    ['not JSON', '{', /invalid JSON body/],
    ['not an object', '[1]', /body must be a JSON object/],
    ['no queueId', { sessionId: 's1', source: 'auto', taskId: 't1' }, /queueId/],
    ['a number for taskId', update({ taskId: 7 }), /taskId/],
    ['an unsafe session id', update({ sessionId: '../x' }), /invalid session id/],
  ];
  for (const [name, body, reason] of cases) {
    const answer = await sidecar.post('/api/memory/update', body);
    assert.equal(answer.status, 400, name);
    assert.equal(answer.body.status, 'error', name);
    assert.match(answer.body.reason, reason, name);
    assert.equal(answer.body.terminationUnconfirmed, false, name);
  }
  const wrongMethod = await sidecar.call('GET', '/api/memory/update');
  assert.equal(wrongMethod.status, 405);
  assert.equal(wrongMethod.body.status, 'error');
  assert.equal(fs.existsSync(path.join(sidecar.workspace, 'memory')), false);
});

test('another session is skipped as session_mismatch and a running turn as session_busy', async () => {
  const agent = heldAgent();
  const sidecar = await start({ agentTurn: agent.turn });
  assert.deepEqual(await sidecar.post('/api/memory/update', update({ sessionId: 's2' })), { status: 200, body: response('skipped', 'session_mismatch') });

  const cron = sidecar.post('/cron/execute-sync', { taskId: 't9', queueId: 'q9', prompt: 'work', initializeSession: false, sessionId: 's1' });
  await eventually(() => agent.started, 'the cron turn');
  assert.deepEqual(await sidecar.post('/api/memory/update', update()), { status: 200, body: response('skipped', 'session_busy') });
  agent.release();
  assert.equal((await cron).status, 200);
});

test('the built-in agent notes each human message since the last marker and leaves a new marker', async () => {
  const sidecar = await start();
  sidecar.writeTranscript([
    user('before the marker'),
    user('<system-reminder>\n<MEMORY_UPDATE>earlier</MEMORY_UPDATE>\n</system-reminder>'),
    { role: 'assistant', content: 'noted' },
    user('  \nFix the login bug\nand the tests'),
    user('<system-reminder>automatic text</system-reminder>'),
    user('Remember: tabs, not spaces'),
  ]);
  assert.deepEqual(await sidecar.post('/api/memory/update', update()), { status: 200, body: response('completed') });
  assert.equal(sidecar.note(), `# ${DATE}\n\n- Fix the login bug\n- Remember: tabs, not spaces\n`);
  const marker = sidecar.transcript().at(-1);
  assert.equal(marker.role, 'user');
  assert.equal(marker.timestamp, NOW.toISOString());
  assert.ok(marker.content.startsWith('<system-reminder>\n<MEMORY_UPDATE>'), marker.content);
  assert.ok(marker.content.endsWith('</MEMORY_UPDATE>\n</system-reminder>'), marker.content);
  assert.ok(isMemoryUpdateMarker(marker));

  // Nothing new since that marker: the note stays as it is; a new message is appended below.
  assert.deepEqual(await sidecar.post('/api/memory/update', update({ queueId: 'q2' })), { status: 200, body: response('completed') });
  assert.equal(sidecar.note(), `# ${DATE}\n\n- Fix the login bug\n- Remember: tabs, not spaces\n`);
  fs.appendFileSync(path.join(sidecar.sidecar.session.dataDir, 'sessions', 's1.jsonl'), `${JSON.stringify(user('Ship on Friday'))}\n`);
  assert.deepEqual(await sidecar.post('/api/memory/update', update({ queueId: 'q3' })), { status: 200, body: response('completed') });
  assert.equal(sidecar.note(), `# ${DATE}\n\n- Fix the login bug\n- Remember: tabs, not spaces\n- Ship on Friday\n`);
});

test('markers are recognised in each of their forms', () => {
  for (const content of ['<MEMORY_UPDATE>x</MEMORY_UPDATE>', '/UPDATE_MEMORY', '<system-reminder>\n<MEMORY_UPDATE>…</MEMORY_UPDATE>\n</system-reminder>']) {
    assert.equal(isMemoryUpdateMarker(user(content)), true, content);
  }
  for (const line of [user('<system-reminder>other</system-reminder>'), { role: 'assistant', content: '/UPDATE_MEMORY' }, user('update memory')]) {
    assert.equal(isMemoryUpdateMarker(line), false, line.content);
  }
  assert.deepEqual(humanMessagesSinceMarker([user('a'), user('/UPDATE_MEMORY'), user('b')]), ['b']);
});

test('a missing UPDATE_MEMORY.md or a linked memory folder or note fails the turn without a marker or a write elsewhere', async () => {
  const missing = await start({ updateMemory: null });
  missing.writeTranscript([user('hello')]);
  const answer = await missing.post('/api/memory/update', update());
  assert.equal(answer.body.status, 'error');
  assert.match(answer.body.reason, /UPDATE_MEMORY\.md is missing/);
  assert.equal(missing.transcript().length, 1);

  const outside = scratch();
  const linkedFolder = await start();
  fs.symlinkSync(outside, path.join(linkedFolder.workspace, 'memory'));
  linkedFolder.writeTranscript([user('hello')]);
  const folderAnswer = await linkedFolder.post('/api/memory/update', update());
  assert.equal(folderAnswer.body.status, 'error');
  assert.match(folderAnswer.body.reason, /memory is a symlink/);
  assert.deepEqual(fs.readdirSync(outside), []);

  const linkedNote = await start();
  fs.mkdirSync(path.join(linkedNote.workspace, 'memory'));
  const target = path.join(outside, 'target.md');
  fs.writeFileSync(target, 'keep');
  fs.symlinkSync(target, path.join(linkedNote.workspace, 'memory', `${DATE}.md`));
  linkedNote.writeTranscript([user('hello')]);
  const noteAnswer = await linkedNote.post('/api/memory/update', update());
  assert.equal(noteAnswer.body.status, 'error');
  assert.match(noteAnswer.body.reason, /symlink/);
  assert.equal(fs.readFileSync(target, 'utf8'), 'keep');
  assert.equal(linkedNote.transcript().length, 1);
});

test('the run\'s task stop ends the memory turn with error stopped', async () => {
  const agent = heldAgent();
  const sidecar = await start({ agentTurn: agent.turn });
  sidecar.writeTranscript([user('hello')]);
  const pending = sidecar.post('/api/memory/update', update());
  await eventually(() => agent.started, 'the memory turn');
  assert.deepEqual(await sidecar.post('/task/stop', { queueId: 'q1', taskId: 't1' }), { status: 200, body: { success: true } });
  assert.deepEqual(await pending, { status: 200, body: response('error', 'stopped') });
  assert.equal(sidecar.transcript().length, 1);
  assert.deepEqual((await sidecar.call('GET', '/api/session-state')).body.sessionState, 'idle');
});

test('past its limit the turn is aborted: timeout, and unconfirmed when it does not settle', async () => {
  const settles = heldAgent();
  const first = await start({ agentTurn: settles.turn, memoryTurnLimitMs: 30, stopWaitMs: 1000 });
  assert.deepEqual(await first.post('/api/memory/update', update()), { status: 200, body: response('timeout', undefined, false) });
  assert.deepEqual(await first.post('/api/memory/update', update({ queueId: 'q2' })), { status: 200, body: response('timeout', undefined, false) });

  const stuck = heldAgent({ ignoreAbort: true });
  const second = await start({ agentTurn: stuck.turn, memoryTurnLimitMs: 30, stopWaitMs: 30 });
  assert.deepEqual(await second.post('/api/memory/update', update()), { status: 200, body: response('timeout', undefined, true) });
  // The turn still holds the session until it settles.
  assert.deepEqual(await second.post('/api/memory/update', update({ queueId: 'q2' })), { status: 200, body: response('skipped', 'session_busy') });
  stuck.release();
  await eventually(async () => (await second.call('GET', '/api/session-state')).body.sessionState === 'idle', 'the stuck turn to settle');
});
