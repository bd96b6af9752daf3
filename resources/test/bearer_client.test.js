import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const appDir = path.join(here, '..', 'app');
const { createBearerClient, relayBearer, RelayBearerError, grokBearer, GrokBearerError } = await import(path.join(appDir, 'lib', 'bearer_client.js'));
const { ManagementClientError } = await import(path.join(appDir, 'lib', 'management_client.js'));
const { readLaunchEnv } = await import(path.join(appDir, 'lib', 'launch_args.js'));

const SECRET = '0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a089f86d081884c7d659a2feaa';
const RELAY_TOKEN = 'relay-token-that-must-stay-secret';

const servers = [];
after(() => {
  for (const server of servers) server.close();
});

// A management API stand-in that records each request and answers `answers` in turn.
function fakeManagementApi(answers) {
  const requests = [];
  return new Promise((resolve) => {
    const server = http.createServer((request, response) => {
      const chunks = [];
      request.on('data', (chunk) => chunks.push(chunk));
      request.on('end', () => {
        requests.push({ method: request.method, url: request.url, headers: request.headers, body: Buffer.concat(chunks).toString('utf8') });
        const answer = answers[Math.min(requests.length - 1, answers.length - 1)];
        response.writeHead(answer.status ?? 200, { 'content-type': 'application/json', 'cache-control': 'no-store' });
        response.end(typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body));
      });
    });
    servers.push(server);
    server.listen(0, '127.0.0.1', () => resolve({ port: server.address().port, requests }));
  });
}

function launchEnv(port, extra = {}) {
  return readLaunchEnv({
    QUILLOP_MANAGEMENT_PORT: String(port),
    QUILLOP_MANAGEMENT_TOKEN: SECRET,
    QUILLOP_SIDECAR_ID: 's-1',
    QUILLOP_SIDECAR_GENERATION: '12',
    ...extra,
  });
}

// Everything written to the console while `work` runs (the server script's console lines are
// what the native side logs). The standard streams stay the test runner's own.
async function printedDuring(work) {
  const printed = [];
  const names = ['log', 'error', 'warn', 'info', 'debug'];
  const saved = Object.fromEntries(names.map((name) => [name, console[name]]));
  for (const name of names) console[name] = (...parts) => { printed.push(parts.map(String).join(' ')); };
  try {
    return { result: await work().then((value) => ({ value }), (error) => ({ error })), printed: printed.join('\n') };
  } finally {
    Object.assign(console, saved);
  }
}

test('a bearer is asked for this sidecar and answered as token and address, printing nothing', async () => {
  const api = await fakeManagementApi([{ body: { accessToken: RELAY_TOKEN, baseUrl: 'https://account.example.test/relay/anthropic', ok: true } }]);
  const { result, printed } = await printedDuring(() => relayBearer(launchEnv(api.port), { sessionId: 'session-9' }));
  assert.deepEqual(result.value, { accessToken: RELAY_TOKEN, baseUrl: 'https://account.example.test/relay/anthropic' });
  assert.equal(printed, '');
  const [request] = api.requests;
  assert.equal(request.method, 'POST');
  assert.equal(request.url, '/api/relay/bearer');
  assert.equal(request.headers.authorization, `Bearer ${SECRET}`);
  assert.equal(request.headers['x-quillop-sidecar-generation'], '12');
  assert.deepEqual(JSON.parse(request.body), { sessionId: 'session-9', sidecarId: 's-1' });
});

test("refusals become errors with the route's code and the account error's message", async () => {
  const accountError = { code: 'auth_required', message: '请先登录 Quillop 账号', retryable: false };
  const cases = [
    ['no account', { code: 'relay_unavailable', error: accountError, ok: false }, 'relay_unavailable', '请先登录 Quillop 账号', accountError],
    ['a replaced sidecar', { code: 'stale_sidecar', error: 'Sidecar identity is no longer current', ok: false }, 'stale_sidecar', 'Sidecar identity is no longer current', null],
    ['a blank session', { code: 'invalid_request', error: 'sessionId is required', ok: false }, 'invalid_request', 'sessionId is required', null],
    ['ok without a token', { ok: true, baseUrl: 'x' }, null, 'relay bearer answer is incomplete', null],
  ];
  for (const [name, body, code, message, carried] of cases) {
    const api = await fakeManagementApi([{ body }]);
    const { result, printed } = await printedDuring(() => createBearerClient(launchEnv(api.port)).relayBearer({ sessionId: 's-1' }));
    assert.ok(result.error instanceof RelayBearerError, name);
    assert.equal(result.error.code, code, name);
    assert.equal(result.error.message, message, name);
    assert.deepEqual(result.error.accountError, carried, name);
    assert.equal(printed, '', name);
  }
});

test('a failed call is the management client error and never carries a secret', async () => {
  const api = await fakeManagementApi([{ status: 405, body: 'Method Not Allowed' }]);
  const { result } = await printedDuring(() => relayBearer(launchEnv(api.port), { sessionId: 's-1' }));
  assert.ok(result.error instanceof ManagementClientError);
  assert.equal(result.error.status, 405);
  assert.ok(!result.error.message.includes(SECRET));

  const unsent = await fakeManagementApi([{ body: {} }]);
  await assert.rejects(relayBearer(launchEnv(unsent.port, { QUILLOP_SIDECAR_GENERATION: undefined }), { sessionId: 's-1' }),
    /sidecar generation is not set/);
  assert.equal(unsent.requests.length, 0);
});

test('the xAI bearer is asked with the given fields and answered as token and version', async () => {
  const api = await fakeManagementApi([{ body: { accessToken: RELAY_TOKEN, credentialVersion: 9, ok: true } }, { body: { ok: true } }]);
  const env = launchEnv(api.port);
  const { result, printed } = await printedDuring(() =>
    grokBearer(env, { sessionId: 's-1', purpose: 'verification', expectedLineage: 'L1', reason: undefined }));
  assert.deepEqual(result.value, { accessToken: RELAY_TOKEN, credentialVersion: 9 });
  assert.equal(printed, '');
  assert.equal(api.requests[0].url, '/api/grok/bearer');
  assert.equal(api.requests[0].headers['x-quillop-sidecar-generation'], '12');
  assert.deepEqual(JSON.parse(api.requests[0].body), { sessionId: 's-1', sidecarId: 's-1', purpose: 'verification', expectedLineage: 'L1' });
  const reported = await grokBearer(env, { sessionId: 's-1', reason: 'report', rejectedCredentialVersion: 9, httpStatus: 503 });
  assert.deepEqual(reported, {});
  assert.deepEqual(JSON.parse(api.requests[1].body), { sessionId: 's-1', sidecarId: 's-1', reason: 'report', rejectedCredentialVersion: 9, httpStatus: 503 });
});

test('xAI bearer refusals carry the route error', async () => {
  const grokError = { code: 'login_unavailable', message: 'Grok 订阅账户尚未通过模型验证', retryable: false };
  const cases = [
    [{ error: grokError, ok: false }, 'login_unavailable', grokError.message, grokError],
    [{ code: 'stale_sidecar', error: 'Sidecar identity is no longer current', ok: false }, 'stale_sidecar', 'Sidecar identity is no longer current', null],
    [{ ok: true, accessToken: 'x' }, null, 'grok bearer answer is incomplete', null],
  ];
  for (const [body, code, message, carried] of cases) {
    const api = await fakeManagementApi([{ body }]);
    const { result, printed } = await printedDuring(() => grokBearer(launchEnv(api.port), { sessionId: 's-1' }));
    assert.ok(result.error instanceof GrokBearerError, message);
    assert.equal(result.error.code, code);
    assert.equal(result.error.message, message);
    assert.deepEqual(result.error.grokError, carried);
    assert.equal(printed, '');
  }
});
