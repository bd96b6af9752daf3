import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { REFUSED_PORT } from './refused_port.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const appDir = path.join(here, '..', 'app');
const { createManagementClient, ManagementClientError } = await import(path.join(appDir, 'lib', 'management_client.js'));
const { readLaunchEnv } = await import(path.join(appDir, 'lib', 'launch_args.js'));

const TOKEN = '9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08';

const servers = [];
after(() => {
  for (const server of servers) server.close();
});

// A stand-in for the management API that records what arrives and answers as told.
function fakeManagementApi(answer = (request, body, response) => {
  response.writeHead(200, { 'content-type': 'application/json' });
  response.end(JSON.stringify({ ok: true }));
}) {
  const requests = [];
  return new Promise((resolve) => {
    const server = http.createServer((request, response) => {
      const chunks = [];
      request.on('data', (chunk) => chunks.push(chunk));
      request.on('end', () => {
        const body = Buffer.concat(chunks).toString('utf8');
        requests.push({ method: request.method, url: request.url, headers: request.headers, body });
        answer(request, body, response);
      });
    });
    servers.push(server);
    server.listen(0, '127.0.0.1', () => resolve({ port: server.address().port, requests }));
  });
}

function launchEnv(port, extra = {}) {
  return readLaunchEnv({
    QUILLOP_MANAGEMENT_PORT: String(port),
    QUILLOP_MANAGEMENT_TOKEN: TOKEN,
    QUILLOP_SIDECAR_ID: 's-1',
    QUILLOP_SIDECAR_GENERATION: '7',
    ...extra,
  });
}

test('a call carries the bearer token and a JSON body, and the generation only when it acts for the sidecar', async () => {
  const api = await fakeManagementApi();
  const client = createManagementClient(launchEnv(api.port));
  assert.deepEqual(await client.post('/api/relay/bearer', { sessionId: 's-1' }, { forSidecar: true }), { ok: true });
  assert.deepEqual(await client.post('/api/app/config-changed'), { ok: true });
  assert.deepEqual(await client.get('/api/task/list', { workspacePath: '/w a', status: 'running' }), { ok: true });

  const [bearer, changed, list] = api.requests;
  assert.equal(bearer.method, 'POST');
  assert.equal(bearer.url, '/api/relay/bearer');
  assert.equal(bearer.headers.authorization, `Bearer ${TOKEN}`);
  assert.equal(bearer.headers['content-type'], 'application/json');
  assert.equal(bearer.headers['x-quillop-sidecar-generation'], '7');
  assert.deepEqual(JSON.parse(bearer.body), { sessionId: 's-1' });

  assert.equal(changed.headers.authorization, `Bearer ${TOKEN}`);
  assert.equal(changed.headers['x-quillop-sidecar-generation'], undefined, 'a call for no one sidecar names no generation');
  assert.equal(changed.body, '{}');

  assert.equal(list.method, 'GET');
  assert.equal(list.url, '/api/task/list?workspacePath=%2Fw+a&status=running');
  assert.equal(list.headers.authorization, `Bearer ${TOKEN}`);
  assert.equal(list.headers['content-type'], undefined, 'a GET has no body');
  assert.equal(list.body, '');
});

test('what a call needs but the launch lacks is a clear error, and nothing is sent', async () => {
  const api = await fakeManagementApi();
  const cases = [
    ['no port', { QUILLOP_MANAGEMENT_PORT: undefined }, {}, /management API port is not set \(QUILLOP_MANAGEMENT_PORT\)/],
    ['unreadable port', { QUILLOP_MANAGEMENT_PORT: '0' }, {}, /management API port is not set/],
    ['no token', { QUILLOP_MANAGEMENT_TOKEN: undefined }, {}, /management API token is not set \(QUILLOP_MANAGEMENT_TOKEN\)/],
    ['empty token', { QUILLOP_MANAGEMENT_TOKEN: '' }, {}, /management API token is not set/],
    ['no generation', { QUILLOP_SIDECAR_GENERATION: undefined }, { forSidecar: true }, /sidecar generation is not set/],
    ['generation 0', { QUILLOP_SIDECAR_GENERATION: '0' }, { forSidecar: true }, /sidecar generation is not set/],
  ];
  for (const [name, extra, options, pattern] of cases) {
    const client = createManagementClient(launchEnv(api.port, extra));
    await assert.rejects(client.post('/api/relay/bearer', { sessionId: 's-1' }, options), (error) => {
      assert.ok(error instanceof ManagementClientError, name);
      assert.match(error.message, pattern, name);
      assert.ok(!error.message.includes(TOKEN), name);
      return true;
    });
  }
  const client = createManagementClient(launchEnv(api.port));
  for (const bad of ['api/x', '//evil.example/api', 5]) {
    await assert.rejects(client.get(bad), /invalid management API path/);
  }
  assert.equal(api.requests.length, 0);
});

test("the server's own refusals and unreadable answers are errors that keep the token out", async () => {
  const api = await fakeManagementApi((request, body, response) => {
    if (request.url === '/api/refused') {
      response.writeHead(401, { 'content-type': 'text/plain' });
      response.end('Missing or invalid management API token');
    } else {
      response.writeHead(200, { 'content-type': 'application/json' });
      response.end('not json');
    }
  });
  const client = createManagementClient(launchEnv(api.port));
  await assert.rejects(client.post('/api/refused', {}), (error) => {
    assert.equal(error.status, 401);
    assert.equal(error.message, 'POST /api/refused: HTTP 401: Missing or invalid management API token');
    return true;
  });
  await assert.rejects(client.get('/api/garbled'), (error) => {
    assert.equal(error.status, 200);
    assert.match(error.message, /^GET \/api\/garbled: answer is not JSON/);
    assert.ok(!error.message.includes(TOKEN));
    return true;
  });
});

test('an unreachable or silent server ends the call with an error', async () => {
  const closed = REFUSED_PORT;
  await assert.rejects(createManagementClient(launchEnv(closed)).get('/api/task/list'), /ECONNREFUSED/);

  const silent = await fakeManagementApi(() => {});
  await assert.rejects(createManagementClient(launchEnv(silent.port), { timeoutMs: 50 }).get('/api/task/list'), /no answer within 50 ms/);
});
