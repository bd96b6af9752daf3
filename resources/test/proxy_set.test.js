// POST /api/proxy/set on both roles: a valid body is kept whole, anything else is refused
// and changes nothing.

import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { CALLER_SECRET, ownFetch } from './own_caller.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const { createSidecarServer } = await import(path.join(here, '..', 'app', 'lib', 'sidecar_server.js'));

const scratchDirs = [];
const servers = [];
after(async () => {
  for (const server of servers) await server.close();
  for (const dir of scratchDirs) fs.rmSync(dir, { recursive: true, force: true });
});

async function start(role) {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillop-proxy-set-'));
  scratchDirs.push(dataDir);
  const sidecar = createSidecarServer({
    args: { port: 0, role, agentDir: '/work/space', sessionId: 's1', preWarm: true, marker: true },
    env: { callerSecret: CALLER_SECRET },
    dataDir,
  });
  servers.push(sidecar);
  const port = await sidecar.listen();
  const send = async (method, body) => {
    const init = { method };
    if (body !== undefined) init.body = typeof body === 'string' ? body : JSON.stringify(body);
    const answer = await ownFetch(`http://127.0.0.1:${port}/api/proxy/set`, init);
    return { status: answer.status, body: await answer.json() };
  };
  return { sidecar, send };
}

const valid = [
  ['nothing stored', { enabled: false, scope: { mode: 'all' } }, { enabled: false, scope: { mode: 'all' } }],
  [
    'a custom scope',
    { enabled: true, protocol: 'socks5', host: 'proxy.corp', port: 1080, scope: { mode: 'custom', generalRequests: false, providerIds: ['openai'] } },
    { enabled: true, protocol: 'socks5', host: 'proxy.corp', port: 1080, scope: { mode: 'custom', generalRequests: false, providerIds: ['openai'] } },
  ],
  [
    'port 0 is kept, not enabled',
    { enabled: true, protocol: 'http', host: 'h', port: 0, scope: { mode: 'all' } },
    { enabled: false, protocol: 'http', host: 'h', port: 0, scope: { mode: 'all' } },
  ],
  ['no scope means all', { enabled: true }, { enabled: true, scope: { mode: 'all' } }],
];

const invalid = [
  ['not JSON', '{"enabled":', /invalid JSON body/],
  ['not an object', [true], /must be an object/],
  ['enabled missing', { scope: { mode: 'all' } }, /enabled must be a boolean/],
  ['port too large', { enabled: true, port: 70000 }, /port must be an integer/],
  ['port not whole', { enabled: true, port: 1.5 }, /port must be an integer/],
  ['mode in capitals', { enabled: true, scope: { mode: 'ALL' } }, /scope.mode/],
  ['provider ids not strings', { enabled: true, scope: { mode: 'custom', providerIds: [1] } }, /providerIds/],
  ['host not a string', { enabled: true, host: 5 }, /host must be a string/],
];

for (const role of ['session', 'global']) {
  test(`${role} role: a valid body is kept, a wrong one is refused with 400 and changes nothing`, async () => {
    const { sidecar, send } = await start(role);
    assert.equal(sidecar.proxySettings(), null);
    for (const [name, body, kept] of valid) {
      assert.deepEqual(await send('POST', body), { status: 200, body: { ok: true } }, name);
      assert.deepEqual(sidecar.proxySettings(), kept, name);
    }
    const last = sidecar.proxySettings();
    for (const [name, body, message] of invalid) {
      const answer = await send('POST', body);
      assert.equal(answer.status, 400, name);
      assert.match(answer.body.error, message, name);
      assert.deepEqual(sidecar.proxySettings(), last, `${name} changed nothing`);
    }
    const wrongMethod = await send('GET');
    assert.equal(wrongMethod.status, 405);
  });
}
