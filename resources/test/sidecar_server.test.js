import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { CALLER_SECRET, ownFetch } from './own_caller.js';
import { portForChild } from './refused_port.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const appDir = path.join(here, '..', 'app');
const { parseLaunchArgs, readLaunchEnv, describeLaunch } = await import(path.join(appDir, 'lib', 'launch_args.js'));
const { authorityMatches } = await import(path.join(appDir, 'lib', 'sidecar_server.js'));
// The staged tree when ctest provides it, so the test covers what the app really starts.
const resourcesDir = process.env.QUILLOP_RESOURCES_DIR || appDir;
const serverScript = path.join(resourcesDir, 'server-dist.js');

const scratchDirs = [];
const children = [];
const apiServers = [];
after(() => {
  for (const server of apiServers) server.close();
  for (const child of children) if (child.exitCode === null) child.kill('SIGKILL');
  for (const dir of scratchDirs) fs.rmSync(dir, { recursive: true, force: true });
});

function scratch() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillop-server-'));
  scratchDirs.push(dir);
  return dir;
}

function freePort() {
  return portForChild(net);
}

test('launch arguments parse strictly', () => {
  const ok = [
    [['--port', '31415', '--quillop-sidecar', '--sidecar-role', 'global', '--no-pre-warm', '--agent-dir', '/tmp/g'],
      { port: 31415, marker: true, role: 'global', preWarm: false, agentDir: '/tmp/g', sessionId: null }],
    [['--port', '1', '--sidecar-role', 'session', '--agent-dir', 'a', '--session-id', 's1'],
      { port: 1, marker: false, role: 'session', preWarm: true, agentDir: 'a', sessionId: 's1' }],
  ];
  for (const [argv, expected] of ok) assert.deepEqual(parseLaunchArgs(argv), expected);
  const bad = [
    [['--agent-dir', 'a'], /missing --port/],
    [['--port', '0', '--agent-dir', 'a'], /invalid --port/],
    [['--port', '65536', '--agent-dir', 'a'], /invalid --port/],
    [['--port', '12x', '--agent-dir', 'a'], /invalid --port/],
    [['--port', '5'], /missing --agent-dir/],
    [['--port', '5', '--agent-dir'], /needs a value/],
    [['--port', '5', '--agent-dir', 'a', '--sidecar-role', 'admin'], /invalid --sidecar-role/],
    [['--port', '5', '--agent-dir', 'a', '--surprise'], /unknown argument/],
  ];
  for (const [argv, pattern] of bad) assert.throws(() => parseLaunchArgs(argv), pattern, argv.join(' '));
});

test('the launch environment is read and authorities never appear in the description', () => {
  const env = readLaunchEnv({
    QUILLOP_MANAGEMENT_PORT: '4000', QUILLOP_SIDECAR_ID: '__global__', QUILLOP_SIDECAR_GENERATION: '7',
    QUILLOP_SESSION_DELETE_AUTHORITY: 'secret-token-value', QUILLOP_REMOTE_AUTHORITY: 'remote-secret',
  });
  assert.equal(env.managementPort, 4000);
  assert.equal(env.generation, 7n);
  assert.equal(readLaunchEnv({ QUILLOP_MANAGEMENT_PORT: 'x' }).managementPort, null);
  const text = describeLaunch(parseLaunchArgs(['--port', '5', '--agent-dir', 'a']), env);
  assert.ok(!text.includes('secret-token-value') && !text.includes('remote-secret'), text);
  assert.match(text, /deleteAuthority=set/);
});

test('the management token is read but described only as set or none', () => {
  const args = parseLaunchArgs(['--port', '5', '--agent-dir', 'a']);
  const cases = [
    [{ QUILLOP_MANAGEMENT_PORT: '4000', QUILLOP_MANAGEMENT_TOKEN: 'management-secret' }, 'management-secret', 'set'],
    [{ QUILLOP_MANAGEMENT_PORT: '4000', QUILLOP_MANAGEMENT_TOKEN: '' }, null, 'none'],
    [{ QUILLOP_MANAGEMENT_PORT: '4000' }, null, 'none'],
  ];
  for (const [variables, token, described] of cases) {
    const env = readLaunchEnv(variables);
    assert.equal(env.managementToken, token);
    const text = describeLaunch(args, env);
    assert.ok(text.includes(` managementToken=${described}`), text);
    assert.ok(!text.includes('management-secret'), text);
  }
});

test('authority comparison needs an exact, non-empty match', () => {
  const cases = [['abc', 'abc', true], ['abc', 'abd', false], ['abc', 'ab', false], ['', '', false], ['abc', undefined, false], [null, 'x', false]];
  for (const [expected, presented, answer] of cases) assert.equal(authorityMatches(expected, presented), answer);
});

async function startServer({ role = 'global', authority = 'a1b2c3d4-0000-4000-8000-00000000abcd', sessionId = null, extraEnv = {} } = {}) {
  const home = scratch();
  const port = await freePort();
  const args = [serverScript, '--port', String(port), '--quillop-sidecar', '--sidecar-role', role, '--agent-dir', home];
  if (role === 'global') args.push('--no-pre-warm');
  if (sessionId !== null) args.push('--session-id', sessionId);
  const env = { ...process.env, HOME: home, QUILLOP_SIDECAR_ID: sessionId ?? '__global__', QUILLOP_SIDECAR_GENERATION: '3', QUILLOP_SIDECAR_CALLER_SECRET: CALLER_SECRET, ...extraEnv };
  if (authority !== null) env.QUILLOP_SESSION_DELETE_AUTHORITY = authority;
  else delete env.QUILLOP_SESSION_DELETE_AUTHORITY;
  const child = spawn(process.execPath, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  children.push(child);
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (chunk) => { stdout += chunk; });
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const base = `http://127.0.0.1:${port}`;
  for (let attempt = 0; attempt < 200; attempt += 1) {
    try {
      await ownFetch(`${base}/health`);
      break;
    } catch {
      await new Promise((resolve) => setTimeout(resolve, 25));
    }
  }
  return { child, base, home, authority, stdout: () => stdout, stderr: () => stderr };
}

function writeIndex(home, rows) {
  const dir = path.join(home, '.quillop');
  fs.mkdirSync(path.join(dir, 'sessions'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'sessions.json'), JSON.stringify(rows));
  for (const row of rows) fs.writeFileSync(path.join(dir, 'sessions', `${row.id}.jsonl`), '{}\n');
}

test('health, readiness and the logging marker', async () => {
  const sidecar = await startServer();
  const health = await ownFetch(`${sidecar.base}/health`);
  assert.equal(health.status, 200);
  assert.deepEqual(await health.json(), { status: 'ok', role: 'global', sidecarId: '__global__', generation: '3' });
  let ready;
  for (let attempt = 0; attempt < 100; attempt += 1) {
    ready = await ownFetch(`${sidecar.base}/health/ready`);
    if (ready.status === 200) break;
    const body = await ready.json();
    assert.equal(typeof body.phase, 'string');
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  assert.equal(ready.status, 200);
  assert.equal((await ownFetch(`${sidecar.base}/nowhere`)).status, 404);
  assert.ok(sidecar.stdout().split('\n').includes('[Logger] Unified logging initialized'));
  sidecar.child.kill('SIGTERM');
  const code = await new Promise((resolve) => sidecar.child.on('exit', (c) => resolve(c)));
  assert.equal(code, 0);
});

test('a started sidecar says it has a management token but never prints it', async () => {
  const token = 'c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00';
  const sidecar = await startServer({ extraEnv: { QUILLOP_MANAGEMENT_PORT: '4000', QUILLOP_MANAGEMENT_TOKEN: token } });
  assert.equal((await ownFetch(`${sidecar.base}/health`)).status, 200);
  sidecar.child.kill('SIGTERM');
  await new Promise((resolve) => sidecar.child.on('exit', resolve));
  assert.match(sidecar.stderr(), /\[startup\] sidecar .* managementPort=4000 managementToken=set /);
  assert.ok(!sidecar.stdout().includes(token) && !sidecar.stderr().includes(token));
});

test('session deletion needs the right authority and removes the row and its files', async () => {
  const sidecar = await startServer();
  writeIndex(sidecar.home, [{ id: 'keep-1', agentDir: '/w' }, { id: 'gone-2', agentDir: '/w' }]);
  const remove = (id, headers = {}) => ownFetch(`${sidecar.base}/sessions/${id}`, { method: 'DELETE', headers });
  const header = (value) => ({ 'X-Quillop-Session-Delete-Authority': value });
  assert.equal((await remove('gone-2')).status, 403);
  assert.equal((await remove('gone-2', header('wrong'))).status, 403);
  assert.equal((await remove('..%2Fsecret', header(sidecar.authority))).status, 400);
  assert.equal((await remove('missing-3', header(sidecar.authority))).status, 404);
  const index = path.join(sidecar.home, '.quillop', 'sessions.json');
  assert.equal(JSON.parse(fs.readFileSync(index, 'utf8')).length, 2, 'refused requests change nothing');
  assert.equal((await remove('gone-2', header(sidecar.authority))).status, 200);
  assert.deepEqual(JSON.parse(fs.readFileSync(index, 'utf8')).map((row) => row.id), ['keep-1']);
  assert.ok(!fs.existsSync(path.join(sidecar.home, '.quillop', 'sessions', 'gone-2.jsonl')));
  assert.ok(fs.existsSync(path.join(sidecar.home, '.quillop', 'sessions', 'keep-1.jsonl')));
  assert.ok(!fs.existsSync(path.join(sidecar.home, '.quillop', 'sessions.lock')));
});

test('deletion is refused by a session sidecar and by a global one without an authority', async () => {
  for (const options of [{ role: 'session' }, { role: 'global', authority: null }]) {
    const sidecar = await startServer(options);
    writeIndex(sidecar.home, [{ id: 's1' }]);
    const answer = await ownFetch(`${sidecar.base}/sessions/s1`, { method: 'DELETE', headers: { 'X-Quillop-Session-Delete-Authority': '' } });
    assert.ok(answer.status === 403 || answer.status === 404, `${options.role}: ${answer.status}`);
    assert.equal(JSON.parse(fs.readFileSync(path.join(sidecar.home, '.quillop', 'sessions.json'), 'utf8')).length, 1);
    sidecar.child.kill('SIGTERM');
  }
});

async function waitReady(base) {
  for (let attempt = 0; attempt < 200; attempt += 1) {
    const answer = await ownFetch(`${base}/health/ready`);
    const body = await answer.json();
    if (answer.status === 200 || body.state === 'failed') return { status: answer.status, body };
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  return assert.fail('readiness never settled');
}

// A management API that confirms every task turn; the generation each confirmation carried.
async function confirmingManagementApi() {
  const generations = [];
  const server = http.createServer((request, response) => {
    request.resume();
    request.on('end', () => {
      generations.push(request.headers['x-quillop-sidecar-generation']);
      response.writeHead(200, { 'content-type': 'application/json' });
      response.end('{"ok":true}');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  apiServers.push(server);
  return { port: server.address().port, generations };
}

test('a session sidecar runs a task turn and writes the session row and transcript under HOME', async () => {
  const api = await confirmingManagementApi();
  const sidecar = await startServer({
    role: 'session', authority: null, sessionId: 'sess-1',
    extraEnv: { QUILLOP_RUNTIME: 'codex', QUILLOP_MANAGEMENT_PORT: String(api.port), QUILLOP_MANAGEMENT_TOKEN: 'cd'.repeat(32) },
  });
  assert.equal((await waitReady(sidecar.base)).status, 200);
  const answer = await ownFetch(`${sidecar.base}/cron/execute-sync`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ taskId: 'task-9', queueId: 'q', prompt: 'Summarise the inbox', initializeSession: true, sessionId: 'sess-1', runMode: 'new_session' }),
  });
  assert.equal(answer.status, 200);
  const body = await answer.json();
  assert.equal(body.success, true);
  assert.equal(body.outputText, 'Task task-9 run done. Prompt: Summarise the inbox');
  assert.deepEqual(api.generations, ['3']);
  const dataDir = path.join(sidecar.home, '.quillop');
  const [row] = JSON.parse(fs.readFileSync(path.join(dataDir, 'sessions.json'), 'utf8'));
  assert.deepEqual([row.id, row.agentDir, row.runtime, row.runtimeSource, row.stats.messageCount], ['sess-1', sidecar.home, 'codex', 'system-cli', 1]);
  const roles = fs.readFileSync(path.join(dataDir, 'sessions', 'sess-1.jsonl'), 'utf8').trim().split('\n').map((line) => JSON.parse(line).role);
  assert.deepEqual(roles, ['user', 'assistant']);
  assert.equal((fs.statSync(path.join(dataDir, 'sessions', 'sess-1.jsonl')).mode & 0o777), 0o600);
  sidecar.child.kill('SIGTERM');
});

test('a session sidecar whose session id could leave the sessions folder reports a failed start-up', async () => {
  const sidecar = await startServer({ role: 'session', authority: null, sessionId: '../escape' });
  const ready = await waitReady(sidecar.base);
  assert.equal(ready.status, 503);
  assert.equal(ready.body.state, 'failed');
  assert.match(ready.body.error, /invalid session id/);
  assert.deepEqual(fs.readdirSync(sidecar.home), [], 'nothing was written');
  sidecar.child.kill('SIGTERM');
});

test('bad launch arguments exit with code 2', async () => {
  const child = spawn(process.execPath, [serverScript, '--port', 'nope'], { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const code = await new Promise((resolve) => child.on('exit', resolve));
  assert.equal(code, 2);
  assert.match(stderr, /\[startup\] invalid --port/);
});
