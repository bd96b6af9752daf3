import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const lock = await import(path.join(here, '..', 'app', 'lib', 'file_lock.js'));

const scratchDirs = [];
after(() => {
  for (const dir of scratchDirs) fs.rmSync(dir, { recursive: true, force: true });
});

function scratch() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillop-lock-'));
  scratchDirs.push(dir);
  return dir;
}

function quiet() {
  const messages = [];
  return { warn: (message) => messages.push(message), messages };
}

async function deadPid() {
  const child = spawn(process.execPath, ['-e', '']);
  await new Promise((resolve) => child.on('exit', resolve));
  return child.pid;
}

function startSleeper() {
  const child = spawn(process.execPath, ['-e', 'setTimeout(() => {}, 60000)']);
  return child;
}

function holdLock(lockPath, token) {
  fs.mkdirSync(lockPath);
  fs.writeFileSync(path.join(lockPath, 'owner'), `${token}\n`);
}

test('owner tokens parse only in their exact form', () => {
  const cases = [
    ['vesk:123:456', { kind: 'vesk', pid: 123, startMs: 456 }],
    ['node:1:0', { kind: 'node', pid: 1, startMs: 0 }],
    ['node:2147483647:9007199254740991', { kind: 'node', pid: 2147483647, startMs: 9007199254740991 }],
    ['vesk:0:5', null],
    ['vesk:2147483648:5', null],
    ['vesk:+5:5', null],
    ['vesk:5:9007199254740992', null],
    ['vesk:1:2:3', null],
    ['other:1:2', null],
    ['vesk:1:', null],
    ['vesk', null],
  ];
  for (const [text, expected] of cases) assert.deepEqual(lock.parseOwnerToken(text), expected, text);
});

test('our start time comes from /proc and matches the process start', () => {
  const start = lock.ourStartTimeMs();
  assert.equal(lock.processStartTimeMs(process.pid), start);
  const expected = Date.now() - process.uptime() * 1000;
  assert.ok(Math.abs(start - expected) < 3000, `${start} vs ${expected}`);
  assert.equal(lock.ourOwnerToken(), `node:${process.pid}:${start}`);
});

test('the lock folder holds our owner token while the action runs and is removed after', async () => {
  const dir = scratch();
  const lockPath = path.join(dir, 'nested', 'sessions.json.lock');
  const seen = await lock.withFileLock(lockPath, { timeoutMs: 1000, staleAfterMs: 30000, pollMs: 5 }, () =>
    fs.readFileSync(path.join(lockPath, 'owner'), 'utf8'),
  );
  assert.equal(seen, `${lock.ourOwnerToken()}\n`);
  assert.equal(fs.existsSync(lockPath), false);

  await assert.rejects(
    lock.withFileLock(lockPath, { timeoutMs: 1000, staleAfterMs: 30000, pollMs: 5 }, () => {
      throw new Error('action failed');
    }),
    /action failed/,
  );
  assert.equal(fs.existsSync(lockPath), false);
});

test('a lock whose owner has died or whose pid was reused is broken at once', async () => {
  const dir = scratch();
  const sleeper = startSleeper();
  try {
    await new Promise((resolve) => sleeper.on('spawn', resolve));
    const liveStart = lock.processStartTimeMs(sleeper.pid);
    assert.notEqual(liveStart, null);
    const owners = [`vesk:${await deadPid()}:0`, `vesk:${sleeper.pid}:${liveStart - 10000}`];
    for (const owner of owners) {
      const lockPath = path.join(dir, 'a.lock');
      holdLock(lockPath, owner);
      const log = quiet();
      const started = performance.now();
      await lock.withFileLock(lockPath, { timeoutMs: 5000, staleAfterMs: 30000, pollMs: 1000, warn: log.warn }, () => {});
      assert.ok(performance.now() - started < 900, owner);
      assert.match(log.messages[0], /^\[file-lock\] Breaking orphaned lock .* immediately \(/);
      assert.deepEqual(fs.readdirSync(dir), []);
    }
  } finally {
    sleeper.kill();
  }
});

test('a lock held by a live process fails after the time-out with the busy text', async () => {
  const dir = scratch();
  const sleeper = startSleeper();
  try {
    await new Promise((resolve) => sleeper.on('spawn', resolve));
    const lockPath = path.join(dir, 'b.lock');
    holdLock(lockPath, `node:${sleeper.pid}:${lock.processStartTimeMs(sleeper.pid)}`);
    const started = performance.now();
    await assert.rejects(
      lock.withFileLock(lockPath, { timeoutMs: 200, staleAfterMs: 0, pollMs: 20 }, () => {}),
      (error) =>
        error instanceof lock.FileLockError &&
        error.kind === 'busy' &&
        error.message === `[file-lock] File busy: could not acquire lock ${lockPath} within 200ms; retry`,
    );
    assert.ok(performance.now() - started >= 200);
    assert.ok(fs.existsSync(path.join(lockPath, 'owner')));
  } finally {
    sleeper.kill();
  }
});

test('a lock without a valid owner is broken only once older than the stale age', async () => {
  const dir = scratch();
  const lockPath = path.join(dir, 'c.lock');
  fs.mkdirSync(lockPath);
  const log = quiet();
  assert.equal(lock.tryBreakStaleLock(lockPath, 60000, log.warn), false);
  const old = new Date(Date.now() - 5000);
  fs.utimesSync(lockPath, old, old);
  assert.equal(lock.tryBreakStaleLock(lockPath, 1000, log.warn), true);
  assert.match(log.messages[0], /^\[file-lock\] Breaking stale lock .*c\.lock \(age=\d+ms owner=unknown\)$/);
  assert.equal(fs.existsSync(lockPath), false);
  assert.equal(lock.tryBreakStaleLock(lockPath, 1000, log.warn), true, 'a vanished lock means retry');
});

test('release leaves a lock that was broken and taken by another holder', async () => {
  const dir = scratch();
  const lockPath = path.join(dir, 'd.lock');
  const log = quiet();
  await lock.withFileLock(lockPath, { timeoutMs: 1000, staleAfterMs: 30000, pollMs: 5, warn: log.warn }, () => {
    fs.writeFileSync(path.join(lockPath, 'owner'), 'vesk:1:0\n');
  });
  assert.equal(fs.readFileSync(path.join(lockPath, 'owner'), 'utf8'), 'vesk:1:0\n');
  assert.match(log.messages[0], /was broken as stale; not deleting current holder's lock \(owner=vesk:1:0\)$/);
});

test('contenders in one process exclude each other', async () => {
  const dir = scratch();
  const lockPath = path.join(dir, 'counter.lock');
  const counter = path.join(dir, 'counter');
  fs.writeFileSync(counter, '0');
  const worker = async () => {
    for (let i = 0; i < 50; i += 1) {
      await lock.withFileLock(lockPath, { timeoutMs: 10000, staleAfterMs: 30000, pollMs: 1 }, async () => {
        const value = Number(fs.readFileSync(counter, 'utf8'));
        await new Promise(setImmediate);
        fs.writeFileSync(counter, String(value + 1));
      });
    }
  };
  await Promise.all([worker(), worker(), worker(), worker()]);
  assert.equal(fs.readFileSync(counter, 'utf8'), '200');
});
