import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { REFUSED_PORT } from './refused_port.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const appDir = path.join(here, '..', 'app');
const { createGrokVerify, parseConnectTo, GROK_VERIFY_PATH } = await import(path.join(appDir, 'lib', 'grok_verify.js'));
const { GrokBearerError } = await import(path.join(appDir, 'lib', 'bearer_client.js'));

const servers = [];
after(() => {
  for (const server of servers) server.close();
});

// An xAI API stand-in answering `statuses` in turn (the last repeating), recording requests.
function fakeApi(statuses) {
  const requests = [];
  return new Promise((resolve) => {
    const server = http.createServer((request, response) => {
      const chunks = [];
      request.on('data', (chunk) => chunks.push(chunk));
      request.on('end', () => {
        requests.push({ method: request.method, url: request.url, headers: request.headers, body: Buffer.concat(chunks).toString('utf8') });
        const status = statuses[Math.min(requests.length - 1, statuses.length - 1)];
        response.writeHead(status, { 'content-type': 'application/json' });
        response.end(JSON.stringify({ status }));
      });
    });
    servers.push(server);
    server.listen(0, '127.0.0.1', () => resolve({ port: server.address().port, requests }));
  });
}

// A bearer client stand-in: tokens "tok-<version>" from version 4 up; `refuse` rejects calls.
function fakeBearers({ refuse } = {}) {
  const calls = [];
  let version = 4;
  return {
    calls,
    async grokBearer(fields) {
      calls.push(fields);
      if (refuse) throw new GrokBearerError(refuse, { code: 'login_unavailable' });
      if (fields.reason === 'reject' || fields.reason === 'report') return {};
      if (fields.reason === 'auth_recovery') version += 1;
      return { accessToken: `tok-${version}`, credentialVersion: version };
    },
  };
}

async function verifyWith(statuses, body = { model: 'grok-4.5', verificationLineage: 'L1' }, options = {}) {
  const api = await fakeApi(statuses);
  const bearers = options.bearers ?? fakeBearers();
  const logged = [];
  const verify = createGrokVerify({
    env: { sidecarId: '__global__' },
    processEnv: options.processEnv ?? { QUILLOP_XAI_API_ORIGIN: `http://127.0.0.1:${api.port}/` },
    log: (line) => logged.push(line),
    bearerClient: bearers,
  });
  const answer = await verify.routes[GROK_VERIFY_PATH].handle(body);
  return { answer, api, bearers, logged: logged.join('\n') };
}

test('a 2xx answer confirms, the call carries the verification bearer and the fixed body', async () => {
  const { answer, api, bearers, logged } = await verifyWith([200]);
  assert.deepEqual(answer, { status: 200, body: { success: true } });
  assert.deepEqual(bearers.calls, [{ sessionId: '__global__', purpose: 'verification', expectedLineage: 'L1' }]);
  assert.equal(api.requests.length, 1);
  assert.equal(api.requests[0].url, '/v1/responses');
  assert.equal(api.requests[0].headers.authorization, 'Bearer tok-4');
  assert.deepEqual(JSON.parse(api.requests[0].body), { model: 'grok-4.5', input: 'ping', max_output_tokens: 16 });
  assert.ok(!logged.includes('tok-'), logged);
  assert.match(logged, /status=200 version=4/);
});

test('statuses lead to recovery, rejection or reports as tabled', async () => {
  const cases = [
    { statuses: [401, 200], success: true, reports: [{ reason: 'auth_recovery', rejectedCredentialVersion: 4 }] },
    { statuses: [401, 401], success: false, status: 401,
      reports: [{ reason: 'auth_recovery', rejectedCredentialVersion: 4 }, { reason: 'reject', rejectedCredentialVersion: 5 }] },
    { statuses: [403], success: false, status: 403, reports: [{ reason: 'report', rejectedCredentialVersion: 4, httpStatus: 403 }] },
    { statuses: [429], success: false, status: 429, reports: [{ reason: 'report', rejectedCredentialVersion: 4, httpStatus: 429 }] },
    { statuses: [503], success: false, status: 503, reports: [{ reason: 'report', rejectedCredentialVersion: 4, httpStatus: 503 }] },
    { statuses: [404], success: false, status: 404, reports: [] },
    { statuses: [302], success: false, status: 302, reports: [] },
  ];
  for (const c of cases) {
    const { answer, api, bearers, logged } = await verifyWith(c.statuses);
    const expected = c.success ? { success: true } : { success: false, error: `Grok 验证请求失败（HTTP ${c.status}）` };
    assert.deepEqual(answer, { status: 200, body: expected }, JSON.stringify(c.statuses));
    const later = bearers.calls.slice(1).map(({ sessionId, purpose, expectedLineage, ...rest }) => rest);
    assert.deepEqual(later, c.reports, JSON.stringify(c.statuses));
    if (c.statuses[0] === 401) assert.equal(api.requests[1].headers.authorization, 'Bearer tok-5');
    assert.ok(!logged.includes('tok-'), logged);
  }
});

test('refusals and failures answer success false with their text', async () => {
  const missing = await verifyWith([200], { verificationLineage: 'L1' });
  assert.deepEqual(missing.answer, { status: 400, body: { error: 'model is required' } });
  const blank = await verifyWith([200], { model: 'grok-4.5', verificationLineage: ' ' });
  assert.deepEqual(blank.answer, { status: 400, body: { error: 'verificationLineage is required' } });
  assert.equal(blank.api.requests.length, 0);

  const refused = await verifyWith([200], undefined, { bearers: fakeBearers({ refuse: 'Grok 登录账户已变化，请重新验证' }) });
  assert.deepEqual(refused.answer, { status: 200, body: { success: false, error: 'Grok 登录账户已变化，请重新验证' } });
  assert.equal(refused.api.requests.length, 0);

  const closed = REFUSED_PORT;
  const unreachable = await verifyWith([200], undefined, { processEnv: { QUILLOP_XAI_API_ORIGIN: `http://127.0.0.1:${closed}` } });
  assert.deepEqual(unreachable.answer, { status: 200, body: { success: false, error: '无法连接 Grok 服务' } });
});

test('connect-to entries send the API host elsewhere', async () => {
  const api = await fakeApi([200]);
  const { answer } = await verifyWith([500], undefined, {
    processEnv: { QUILLOP_XAI_API_ORIGIN: 'http://api.x.invalid:8080', QUILLOP_NET_CONNECT_TO: `api.x.invalid:8080:127.0.0.1:${api.port}` },
  });
  assert.deepEqual(answer, { status: 200, body: { success: true } });
  assert.equal(api.requests[0].headers.host, 'api.x.invalid:8080');
  assert.deepEqual([...parseConnectTo('a:1:b:2, bad ,c:3:d').entries()], [['a:1', { host: 'b', port: 2 }]]);
});
