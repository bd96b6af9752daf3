import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import http from 'node:http';
import { REFUSED_PORT } from './refused_port.js';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const resourcesDir = process.env.QUILLOP_RESOURCES_DIR || path.join(here, '..', 'app');
const cli = path.join(resourcesDir, 'cli', 'quillop.js');

const { createSidecarServer } = await import(path.join(here, '..', 'app', 'lib', 'sidecar_server.js'));

const servers = [];
after(() => {
  for (const server of servers) server.close();
});

// A real global sidecar with a caller secret that the script does not have.
async function realSidecar() {
  const sidecar = createSidecarServer({
    args: { port: 0, role: 'global', agentDir: '/work/space', sessionId: null, preWarm: false, marker: true },
    env: { callerSecret: 'secret-the-script-never-sees' },
    dataDir: path.join(here, 'no-such-folder'),
  });
  servers.push(sidecar);
  return sidecar.listen();
}

// Answers 403 with a text of its own: not the sidecar's refusal.
function serveOtherRefusal() {
  return new Promise((resolve) => {
    const server = http.createServer((request, response) => {
      response.writeHead(403, { 'content-type': 'text/plain' });
      response.end('go away');
    });
    servers.push(server);
    server.listen(0, '127.0.0.1', () => resolve(server.address().port));
  });
}

function run(args, env = {}) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [cli, ...args], { env: { ...process.env, QUILLOP_PORT: '', ...env } });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => { stdout += chunk; });
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    child.on('exit', (code) => resolve({ code, stdout, stderr }));
  });
}

const seenHeaders = [];

function serve(status) {
  return new Promise((resolve) => {
    const server = http.createServer((request, response) => {
      seenHeaders.push(request.headers);
      response.writeHead(request.url === '/health' ? status : 404);
      response.end();
    });
    servers.push(server);
    server.listen(0, '127.0.0.1', () => resolve(server.address().port));
  });
}

test('help and unknown words', async () => {
  for (const word of ['--help', '-h']) {
    const result = await run([word]);
    assert.equal(result.code, 0);
    assert.match(result.stdout, /Usage: quillop/);
  }
  for (const args of [['frobnicate'], []]) {
    const result = await run(args);
    assert.equal(result.code, 2, args.join(' '));
    assert.match(result.stderr, /Usage: quillop/);
  }
});

test('status reports whether the global sidecar answers', async () => {
  const healthy = await serve(200);
  const failing = await serve(500);
  const closed = REFUSED_PORT;
  const sidecar = await realSidecar();
  const stranger = await serveOtherRefusal();
  const cases = [
    [String(healthy), 0, /reachable at http:\/\/127\.0\.0\.1:\d+\n$/],
    [String(sidecar), 0, /reachable at http:\/\/127\.0\.0\.1:\d+\n$/],
    [String(stranger), 1, /not reachable .*HTTP 403/],
    [String(failing), 1, /not reachable .*HTTP 500/],
    [String(closed), 1, /not reachable .*ECONNREFUSED/],
    ['', 1, /not running \(no port known/],
    ['99999', 1, /not running/],
  ];
  for (const [port, code, pattern] of cases) {
    const result = await run(['status'], { QUILLOP_PORT: port });
    assert.equal(result.code, code, `port ${port}: ${result.stdout}`);
    assert.match(result.stdout, pattern);
  }
});

// The script talks only to the global sidecar; the management API's token is not its to send,
// even when its environment happens to carry one.
test('status never sends a management token', async () => {
  const healthy = await serve(200);
  seenHeaders.length = 0;
  const token = 'feedface'.repeat(8);
  const result = await run(['status'], { QUILLOP_PORT: String(healthy), QUILLOP_MANAGEMENT_TOKEN: token });
  assert.equal(result.code, 0, result.stdout);
  assert.equal(seenHeaders.length, 1);
  assert.equal(seenHeaders[0].authorization, undefined);
  assert.ok(!JSON.stringify(seenHeaders[0]).includes(token));
  assert.ok(!result.stdout.includes(token) && !result.stderr.includes(token));
});
