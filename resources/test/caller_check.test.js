// The sidecar answers only the native side: every route refuses, before reading any body, a
// request without the caller secret, with a foreign Host or with an Origin; and the secrets
// never reach a child the sidecar starts.

import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import { portForChild } from './refused_port.js';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { CALLER_SECRET } from './own_caller.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const appDir = path.join(here, '..', 'app');
const lib = path.join(appDir, 'lib');
const { CALLER_REFUSAL, createSidecarServer } = await import(path.join(lib, 'sidecar_server.js'));
const { describeLaunch, parseLaunchArgs, takeLaunchEnv } = await import(path.join(lib, 'launch_args.js'));
const resourcesDir = process.env.QUILLOP_RESOURCES_DIR || appDir;
const serverScript = path.join(resourcesDir, 'server-dist.js');

const scratchDirs = [];
const servers = [];
const children = [];
after(async () => {
  for (const child of children) if (child.exitCode === null) child.kill('SIGKILL');
  for (const server of servers) await server.close();
  for (const dir of scratchDirs) fs.rmSync(dir, { recursive: true, force: true });
});

function scratch() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillop-caller-'));
  scratchDirs.push(dir);
  return dir;
}

// One request written by hand, so that the test decides every header line. A POST announces
// a 50 MiB body and sends none of it: an answer proves that the server did not wait for it.
// The server ends the connection (asked to with `close`); resolves with the status and body.
function rawExchange(port, { method, route, host = `127.0.0.1:${port}`, secret, origin, extraHosts = 0, close = false }) {
  return new Promise((resolve, reject) => {
    const lines = [`${method} ${route} HTTP/1.1`, `Host: ${host}`];
    for (let i = 0; i < extraHosts; i += 1) lines.push(`Host: ${host}`);
    if (secret !== undefined) lines.push(`X-Quillop-Caller: ${secret}`);
    if (origin !== undefined) lines.push(`Origin: ${origin}`);
    if (close) lines.push('Connection: close');
    if (method === 'POST') lines.push('Content-Type: application/json', `Content-Length: ${50 * 1024 * 1024}`);
    const socket = net.connect(port, '127.0.0.1', () => socket.write(`${lines.join('\r\n')}\r\n\r\n`));
    let received = '';
    const guard = setTimeout(() => {
      socket.destroy();
      reject(new Error(`no answer to ${method} ${route} within 10 s`));
    }, 10000);
    socket.setEncoding('latin1');
    socket.on('data', (text) => { received += text; });
    socket.on('error', () => {});
    socket.on('close', () => {
      clearTimeout(guard);
      const status = Number(/^HTTP\/1\.1 (\d{3})/.exec(received)?.[1] ?? 0);
      const body = received.slice(received.indexOf('\r\n\r\n') + 4);
      resolve({ status, body, received });
    });
  });
}

async function startServer(role) {
  const dataDir = scratch();
  fs.mkdirSync(path.join(dataDir, 'sessions'), { recursive: true });
  const rows = [{ id: 's1', title: 'kept', agentDir: '/work/space' }];
  fs.writeFileSync(path.join(dataDir, 'sessions.json'), JSON.stringify(rows));
  fs.writeFileSync(path.join(dataDir, 'sessions', 's1.jsonl'), '{}\n');
  let turns = 0;
  const logs = [];
  const sidecar = createSidecarServer({
    args: { port: 0, role, agentDir: '/work/space', sessionId: role === 'session' ? 's1' : null, preWarm: true, marker: true },
    env: { callerSecret: CALLER_SECRET, sessionDeleteAuthority: 'delete-authority', generation: 1n },
    dataDir,
    log: (line) => logs.push(line),
    agentTurn: async () => {
      turns += 1;
      return 'done';
    },
    authorizeTurn: async () => null,
  });
  servers.push(sidecar);
  const port = await sidecar.listen();
  while (sidecar.readiness.state === 'starting') await new Promise((resolve) => setImmediate(resolve));
  const sessionsText = () => fs.readFileSync(path.join(dataDir, 'sessions.json'), 'utf8');
  return { sidecar, port, logs, turns: () => turns, sessionsText, before: sessionsText() };
}

const commonRoutes = [
  ['GET', '/health'], ['GET', '/health/ready'], ['GET', '/api/events'], ['GET', '/refs/abc'],
  ['POST', '/api/proxy/set'], ['GET', '/nowhere'],
];
const routesByRole = {
  session: [
    ...commonRoutes,
    ['GET', '/api/session-state'], ['POST', '/api/inbox/drain'], ['POST', '/api/session-watch/register'],
    ['POST', '/api/chat/send'], ['POST', '/cron/execute-sync'], ['POST', '/goal/execute-sync'],
    ['POST', '/api/memory/update'], ['POST', '/task/stop'], ['POST', '/goal/stop'],
    ['GET', '/api/attachment/tool/s1/a.png'],
  ],
  global: [...commonRoutes, ['POST', '/api/wiki/start'], ['POST', '/api/wiki/cancel'], ['DELETE', '/sessions/s1']],
};

const foreignCallers = [
  ['no secret', {}],
  ['a wrong secret', { secret: 'x'.repeat(CALLER_SECRET.length) }],
  ['a secret one character short', { secret: CALLER_SECRET.slice(1) }],
  ['a foreign Host', { secret: CALLER_SECRET, host: 'evil.example' }],
  ['localhost as the Host', { secret: CALLER_SECRET, host: 'localhost:PORT' }],
  ['a Host with another port', { secret: CALLER_SECRET, host: '127.0.0.1:1' }],
  ['two Host lines', { secret: CALLER_SECRET, extraHosts: 1 }],
  ['an Origin', { secret: CALLER_SECRET, origin: 'http://evil.example' }],
  ['a null Origin', { secret: CALLER_SECRET, origin: 'null' }],
];

for (const role of ['session', 'global']) {
  test(`every route of a ${role} sidecar refuses a foreign caller before reading the body`, async () => {
    const server = await startServer(role);
    for (const [method, route] of routesByRole[role]) {
      for (const [name, caller] of foreignCallers) {
        const host = caller.host?.replace('PORT', String(server.port));
        const answer = await rawExchange(server.port, { method, route, ...caller, host: host ?? `127.0.0.1:${server.port}` });
        assert.equal(answer.status, 403, `${method} ${route} with ${name}: ${answer.received}`);
        assert.equal(answer.body, CALLER_REFUSAL, `${method} ${route} with ${name}`);
      }
    }
    // Nothing started or changed: no turn, no proxy settings, no deletion, no log line.
    assert.equal(server.turns(), 0);
    assert.equal(server.sidecar.proxySettings(), null);
    assert.equal(server.sessionsText(), server.before);
    assert.deepEqual(server.logs, []);
  });
}

test('the native side, with the secret and its own Host, is answered', async () => {
  const server = await startServer('session');
  const health = await rawExchange(server.port, { method: 'GET', route: '/health', secret: CALLER_SECRET, close: true });
  assert.equal(health.status, 200, health.received);
  const missing = await rawExchange(server.port, { method: 'GET', route: '/nowhere', secret: CALLER_SECRET, close: true });
  assert.equal(missing.status, 404, missing.received);
});

test('a server launched without a caller secret answers nobody', async () => {
  const sidecar = createSidecarServer({
    args: { port: 0, role: 'global', agentDir: '/work/space', sessionId: null, preWarm: false, marker: true },
    env: { callerSecret: null },
    dataDir: scratch(),
  });
  servers.push(sidecar);
  const port = await sidecar.listen();
  for (const secret of [undefined, '', 'null']) {
    const answer = await rawExchange(port, { method: 'GET', route: '/health', secret });
    assert.equal(answer.status, 403, `secret ${secret}`);
  }
});

test('the secrets are taken out of the environment and never described', () => {
  const variables = {
    QUILLOP_SIDECAR_CALLER_SECRET: 'caller-secret-value',
    QUILLOP_SESSION_DELETE_AUTHORITY: 'delete-authority-value',
    QUILLOP_SIDECAR_ID: '__global__',
    QUILLOP_MANAGEMENT_PORT: '4000',
  };
  const env = takeLaunchEnv(variables);
  assert.equal(env.callerSecret, 'caller-secret-value');
  assert.equal(env.sessionDeleteAuthority, 'delete-authority-value');
  assert.deepEqual(Object.keys(variables).sort(), ['QUILLOP_MANAGEMENT_PORT', 'QUILLOP_SIDECAR_ID']);
  const text = describeLaunch(parseLaunchArgs(['--port', '5', '--agent-dir', 'a']), env);
  assert.ok(!text.includes('caller-secret-value') && !text.includes('delete-authority-value'), text);
  assert.match(text, /callerSecret=set/);
  assert.equal(takeLaunchEnv({}).callerSecret, null);
});

// The real entry point, with a preload that starts a child once the server listens, as a
// tool of an agent would be started: the child's initial environment, read from
// /proc/<pid>/environ, holds neither secret.
test('a child the sidecar starts inherits neither secret', async () => {
  const home = scratch();
  const preload = path.join(home, 'start_child.mjs');
  fs.writeFileSync(preload, `
import http from 'node:http';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
const listen = http.Server.prototype.listen;
http.Server.prototype.listen = function (...args) {
  this.once('listening', () => {
    const child = spawn('sleep', ['30'], { stdio: 'ignore' });
    const environ = fs.readFileSync('/proc/' + child.pid + '/environ', 'utf8');
    child.kill('SIGKILL');
    process.stdout.write('CHILD_ENVIRON ' + JSON.stringify(environ.split('\\0')) + '\\n');
  });
  return listen.apply(this, args);
};
`);
  const port = await portForChild(net);
  const child = spawn(process.execPath, ['--import', preload, serverScript, '--port', String(port), '--quillop-sidecar', '--sidecar-role', 'global', '--no-pre-warm', '--agent-dir', home], {
    env: { ...process.env, HOME: home, QUILLOP_SIDECAR_CALLER_SECRET: 'caller-secret-value', QUILLOP_SESSION_DELETE_AUTHORITY: 'delete-authority-value' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  children.push(child);
  let stdout = '';
  const environ = await new Promise((resolve, reject) => {
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (text) => {
      stdout += text;
      const line = /CHILD_ENVIRON (.*)\n/.exec(stdout);
      if (line) resolve(JSON.parse(line[1]));
    });
    child.on('exit', (code) => reject(new Error(`the sidecar exited (${code}) before starting its child: ${stdout}`)));
  });
  child.kill('SIGTERM');
  assert.ok(environ.some((entry) => entry.startsWith('HOME=')), 'the environment was read');
  for (const entry of environ) {
    assert.ok(!entry.startsWith('QUILLOP_SIDECAR_CALLER_SECRET=') && !entry.startsWith('QUILLOP_SESSION_DELETE_AUTHORITY='), entry);
    assert.ok(!entry.includes('caller-secret-value') && !entry.includes('delete-authority-value'), entry);
  }
});
