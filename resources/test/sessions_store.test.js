import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const storePath = path.join(here, '..', 'app', 'lib', 'sessions_store.js');
const store = await import(storePath);

const scratchDirs = [];
after(() => {
  for (const dir of scratchDirs) fs.rmSync(dir, { recursive: true, force: true });
});

function scratch() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillop-sessions-'));
  scratchDirs.push(dir);
  return dir;
}

test('session ids that could leave the sessions folder are refused', () => {
  const cases = [['abc-123', true], ['pending-1.2_x', true], ['', false], ['..', false], ['a/b', false], ['a..b', false], ['.hidden', false], ['a\\b', false], [5, false]];
  for (const [id, answer] of cases) assert.equal(store.isValidSessionId(id), answer, String(id));
});

test('upsert and delete keep the index a valid array and leave no lock or temporary file', async () => {
  const dir = scratch();
  assert.deepEqual(store.readSessions(dir), []);
  await store.upsertSession(dir, { id: 's1', agentDir: '/a' });
  await store.upsertSession(dir, { id: 's2', agentDir: '/b' });
  await store.upsertSession(dir, { id: 's1', title: 'renamed' });
  assert.deepEqual(store.readSessions(dir), [{ id: 's1', agentDir: '/a', title: 'renamed' }, { id: 's2', agentDir: '/b' }]);
  assert.equal(await store.deleteSession(dir, 's1'), true);
  assert.equal(await store.deleteSession(dir, 's1'), false);
  assert.deepEqual(store.readSessions(dir).map((row) => row.id), ['s2']);
  assert.deepEqual(fs.readdirSync(dir).sort(), ['sessions.json']);
  await assert.rejects(store.upsertSession(dir, { id: '../x' }), /invalid session id/);
});

test('a byte-order mark is skipped and an index that is not an array is never overwritten', async () => {
  const dir = scratch();
  fs.writeFileSync(path.join(dir, 'sessions.json'), '\ufeff[{"id":"a"}]');
  assert.deepEqual(store.readSessions(dir), [{ id: 'a' }]);
  fs.writeFileSync(path.join(dir, 'sessions.json'), '{"not":"an array"}');
  await assert.rejects(store.upsertSession(dir, { id: 'b' }), /does not hold a JSON array/);
  assert.equal(fs.readFileSync(path.join(dir, 'sessions.json'), 'utf8'), '{"not":"an array"}');
  assert.ok(!fs.existsSync(path.join(dir, 'sessions.lock')), 'the lock is released after a failure');
});

test('concurrent writers in several processes lose no row', async () => {
  const dir = scratch();
  const writers = 4;
  const perWriter = 15;
  const code = `
    const store = await import(${JSON.stringify(pathToFileURL(storePath).href)});
    const [dir, name, count] = process.argv.slice(1);
    for (let i = 0; i < Number(count); i += 1) await store.upsertSession(dir, { id: name + '-' + i });
  `;
  await Promise.all(Array.from({ length: writers }, (_, w) => new Promise((resolve, reject) => {
    const child = spawn(process.execPath, ['--input-type=module', '-e', code, dir, `w${w}`, String(perWriter)], { stdio: 'inherit' });
    child.on('exit', (exitCode) => (exitCode === 0 ? resolve() : reject(new Error(`writer exited ${exitCode}`))));
  })));
  const ids = store.readSessions(dir).map((row) => row.id);
  assert.equal(ids.length, writers * perWriter);
  assert.equal(new Set(ids).size, writers * perWriter);
});
