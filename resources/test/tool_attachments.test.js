// The session sidecar's tool-attachment route: GET "/api/attachment/tool/<sessionId>/<callId>/
// <name>" serves that file of the session's own folder with its type and caching, refuses
// unsafe segments with 400, and answers 404 for anything else (another session, no regular
// file, a link anywhere on the way); a session's deletion takes its folder with it.

import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { CALLER_SECRET, OWN_CALLER_HEADERS } from './own_caller.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const lib = path.join(here, '..', 'app', 'lib');
const { createSidecarServer } = await import(path.join(lib, 'sidecar_server.js'));
const { contentTypeFor, isSafeSegment } = await import(path.join(lib, 'tool_attachments.js'));
const { deleteSession, upsertSession } = await import(path.join(lib, 'sessions_store.js'));

const scratchDirs = [];
const servers = [];
after(async () => {
  for (const server of servers) await server.close();
  for (const dir of scratchDirs) fs.rmSync(dir, { recursive: true, force: true });
});

function scratch() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillop-tool-attachments-'));
  scratchDirs.push(dir);
  return dir;
}

function put(file, content) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, content);
  return file;
}

async function start({ role = 'session', sessionId = 's1' } = {}) {
  const dataDir = scratch();
  const sidecar = createSidecarServer({
    args: { port: 0, role, agentDir: '/work/space', sessionId, preWarm: true, marker: true },
    env: { callerSecret: CALLER_SECRET },
    dataDir,
    initialise: async () => {},
  });
  servers.push(sidecar);
  const port = await sidecar.listen();
  return { dataDir, port, folder: (id = sessionId) => path.join(dataDir, 'sessions', id, 'tool-attachments') };
}

// A request with its path exactly as given: fetch would resolve "." and ".." segments first.
function rawRequest(port, requestPath, method = 'GET') {
  return new Promise((resolve, reject) => {
    const request = http.request({ host: '127.0.0.1', port, path: requestPath, method, headers: OWN_CALLER_HEADERS }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => resolve({ status: response.statusCode, headers: response.headers, body: Buffer.concat(chunks) }));
      response.on('error', reject);
    });
    request.on('error', reject);
    request.end();
  });
}

test('the safe-segment rule and the content types', () => {
  for (const [text, safe] of [
    ['', false], ['.', false], ['..', false], ['a..b', false], ['a/b', false], ['a\\b', false], ['a\tb', false],
    ['a\u0000b', false], ['a.b', true], ['file name.png', true], ['é', true], ['a\u007f', true], ['.hidden', true],
  ]) assert.equal(isSafeSegment(text), safe, JSON.stringify(text));
  for (const [name, type] of [
    ['a.png', 'image/png'], ['A.JPG', 'image/jpeg'], ['x.webp', 'image/webp'], ['r.pdf', 'application/pdf'],
    ['n.txt', 'text/plain; charset=utf-8'], ['out.bin', 'application/octet-stream'], ['noext', 'application/octet-stream'],
    ['.png', 'application/octet-stream'],
  ]) assert.equal(contentTypeFor(name), type, name);
});

test('a file of the own session is served whole with its type, length and caching', async () => {
  const sidecar = await start();
  const bytes = Buffer.from(Array.from({ length: 70000 }, (_, i) => (i * 31) % 256));
  put(path.join(sidecar.folder(), 'c1', 'out.bin'), bytes);
  put(path.join(sidecar.folder(), 'c1', 'file name.png'), 'png');
  put(path.join(sidecar.folder(), 'c1', 'é'), 'accent');
  put(path.join(sidecar.folder(), 'c1', 'empty.txt'), '');

  const answer = await rawRequest(sidecar.port, '/api/attachment/tool/s1/c1/out.bin');
  assert.equal(answer.status, 200);
  assert.ok(answer.body.equals(bytes));
  assert.equal(answer.headers['content-type'], 'application/octet-stream');
  assert.equal(answer.headers['content-length'], '70000');
  assert.equal(answer.headers['cache-control'], 'private, max-age=3600');

  for (const [requestPath, body, type] of [
    ['/api/attachment/tool/s1/c1/file%20name.png', 'png', 'image/png'],
    ['/api/attachment/tool/s1/c1/%C3%A9', 'accent', 'application/octet-stream'],
    ['/api/attachment/tool/s%31/c1/file%20name.png?x=1', 'png', 'image/png'],
    ['/api/attachment/tool/s1/c1/empty.txt', '', 'text/plain; charset=utf-8'],
  ]) {
    const served = await rawRequest(sidecar.port, requestPath);
    assert.equal(served.status, 200, requestPath);
    assert.equal(served.body.toString('utf8'), body, requestPath);
    assert.equal(served.headers['content-type'], type, requestPath);
    assert.equal(served.headers['content-length'], String(Buffer.byteLength(body)), requestPath);
  }
});

test('unsafe segments are 400; anything not the own session\'s regular file is 404', async () => {
  const sidecar = await start();
  const outside = put(path.join(sidecar.dataDir, 'secret.txt'), 'secret');
  put(path.join(sidecar.folder(), 'c1', 'out.bin'), 'bin');
  put(path.join(sidecar.folder('s2'), 'c1', 'out.bin'), 'other session');
  fs.symlinkSync(outside, path.join(sidecar.folder(), 'c1', 'link.txt'));
  fs.mkdirSync(path.join(sidecar.folder(), 'c1', 'folder.png'));
  execFileSync('mkfifo', [path.join(sidecar.folder(), 'c1', 'pipe.bin')]);
  fs.symlinkSync(path.join(sidecar.folder(), 'c1'), path.join(sidecar.folder(), 'linked-call'));

  for (const [requestPath, status] of [
    ['/api/attachment/tool/s1/c1/..', 400],
    ['/api/attachment/tool/s1/../c1', 400],
    ['/api/attachment/tool/s1/c1/.', 400],
    ['/api/attachment/tool/s1/c1/%2E%2E', 400],
    ['/api/attachment/tool/s1/c1/a%2Fb', 400],
    ['/api/attachment/tool/s1/c1/a%5Cb', 400],
    ['/api/attachment/tool/s1/c1/a%00b', 400],
    ['/api/attachment/tool/s1/c1/a%09b', 400],
    ['/api/attachment/tool/s1/c1/a..b', 400],
    ['/api/attachment/tool/s1/c1/a%zz', 400],
    ['/api/attachment/tool/s1/c1/%C3', 400],
    ['/api/attachment/tool/s1//out.bin', 400],
    ['/api/attachment/tool/s2/c1/out.bin', 404],
    ['/api/attachment/tool/s1/c1/missing.bin', 404],
    ['/api/attachment/tool/s1/c1/link.txt', 404],
    ['/api/attachment/tool/s1/c1/folder.png', 404],
    ['/api/attachment/tool/s1/c1/pipe.bin', 404],
    ['/api/attachment/tool/s1/linked-call/out.bin', 404],
    ['/api/attachment/tool/s1/c1/out.bin/x', 404],
    ['/api/attachment/tool/s1/out.bin', 404],
  ]) {
    const answer = await rawRequest(sidecar.port, requestPath);
    assert.equal(answer.status, status, requestPath);
    assert.ok(!answer.body.toString('utf8').includes('secret') && !answer.body.toString('utf8').includes('other session'), requestPath);
  }
  assert.equal((await rawRequest(sidecar.port, '/api/attachment/tool/s1/c1/out.bin', 'POST')).status, 405);

  // Served only to the sidecar of that session, and there only through real folders.
  const third = await start({ sessionId: 's3' });
  const elsewhere = path.join(third.dataDir, 'elsewhere');
  put(path.join(elsewhere, 'c1', 'out.bin'), 'via a linked folder');
  fs.mkdirSync(path.dirname(third.folder()), { recursive: true });
  fs.symlinkSync(elsewhere, third.folder());
  assert.equal((await rawRequest(third.port, '/api/attachment/tool/s3/c1/out.bin')).status, 404);
  const global = await start({ role: 'global' });
  put(path.join(global.folder(), 'c1', 'out.bin'), 'bin');
  assert.equal((await rawRequest(global.port, '/api/attachment/tool/s1/c1/out.bin')).status, 404);
});

test('deleting a session removes its folder, not what a link inside points at', async () => {
  const dataDir = scratch();
  const outside = put(path.join(dataDir, 'outside', 'keep.txt'), 'keep');
  await upsertSession(dataDir, { id: 's1' });
  await upsertSession(dataDir, { id: 's2' });
  put(path.join(dataDir, 'sessions', 's1', 'tool-attachments', 'c1', 'out.bin'), 'bin');
  fs.symlinkSync(path.dirname(outside), path.join(dataDir, 'sessions', 's1', 'tool-attachments', 'c1', 'linked'));
  put(path.join(dataDir, 'sessions', 's2', 'tool-attachments', 'c1', 'out.bin'), 'bin');

  assert.equal(await deleteSession(dataDir, 's1'), true);
  assert.ok(!fs.existsSync(path.join(dataDir, 'sessions', 's1')));
  assert.equal(fs.readFileSync(outside, 'utf8'), 'keep');
  assert.ok(fs.existsSync(path.join(dataDir, 'sessions', 's2', 'tool-attachments', 'c1', 'out.bin')));
});
