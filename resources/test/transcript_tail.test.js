// Reading the last lines of a session's transcript from its end (the remote detail's recent
// steps): the same lines a whole read would give, whatever the piece size.

import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const { RACY_MS, TranscriptTail, appendTranscriptLine, readLastTranscriptLines, readTranscriptLines, transcriptPath } = await import(path.join(here, '..', 'app', 'lib', 'transcript.js'));

const dirs = [];
after(() => {
  for (const dir of dirs) fs.rmSync(dir, { recursive: true, force: true });
});
function scratch() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillop-tail-'));
  dirs.push(dir);
  return dir;
}

test('the tail matches the end of a whole read for every piece size and count', () => {
  const dataDir = scratch();
  for (let i = 0; i < 40; i += 1) {
    // Lines of different lengths, some with multi-byte text, so pieces cut anywhere.
    appendTranscriptLine(dataDir, 's1', { role: 'user', content: `${'é'.repeat(i * 7)} line ${i}` });
  }
  // A write cut short by a crash, and a blank line, in the middle.
  fs.appendFileSync(transcriptPath(dataDir, 's1'), '{"role":"user","con\n\n');
  for (let i = 40; i < 45; i += 1) appendTranscriptLine(dataDir, 's1', { role: 'assistant', content: `line ${i}` });
  const whole = readTranscriptLines(dataDir, 's1');
  assert.equal(whole.length, 45);
  for (const pieceBytes of [1, 7, 100, 4096, 1 << 20]) {
    for (const count of [1, 5, 20, 44, 45, 60]) {
      assert.deepEqual(readLastTranscriptLines(dataDir, 's1', count, pieceBytes), whole.slice(-count), `${pieceBytes} ${count}`);
    }
  }
});

test('the tail matches a whole read for files of every shape', () => {
  const line = (content) => JSON.stringify({ role: 'user', content });
  const cases = [
    ['a last line without its line feed', `${line('a')}\n${line('b')}`],
    ['a last line cut short without its line feed', `${line('a')}\n${line('b')}\n{"role":"us`],
    ['line ends of CR LF', `${line('a')}\r\n${line('b')}\r\n`],
    ['blank lines first and between', `\n\n  \n${line('a')}\n\n${line('b')}\n`],
    ['blank lines only', '\n \n\n'],
    ['one line without a line feed', line('only')],
    ['bytes that are not UTF-8 next to line feeds', `${line('a')}\n\xff\n${line('b')}\n`],
    ['lines that are not objects', `[1]\nnull\n5\n${line('a')}\n"x"\n`],
  ];
  for (const [name, text] of cases) {
    const dataDir = scratch();
    fs.mkdirSync(path.join(dataDir, 'sessions'), { recursive: true });
    fs.writeFileSync(transcriptPath(dataDir, 's1'), Buffer.from(text, 'latin1'));
    const whole = readTranscriptLines(dataDir, 's1');
    for (const pieceBytes of [1, 2, 3, 5, 16, 1 << 16]) {
      for (const count of [1, 2, 3, 10]) {
        assert.deepEqual(readLastTranscriptLines(dataDir, 's1', count, pieceBytes), whole.slice(-count), `${name}: ${pieceBytes} ${count}`);
      }
    }
  }
});

// What counts is how many pieces a line spans: a transcript ending with a tool's long output
// read in pieces of 64 KiB is the same as this one in pieces of 256 bytes. Read again whole
// with every piece, its tail cost the square of its length (a 20 MB line took seconds, past the
// native side's 2.5 s for a whole detail); each byte is now decoded once.
test('a last line that spans thousands of pieces is decoded once', () => {
  const dataDir = scratch();
  for (let i = 0; i < 5; i += 1) appendTranscriptLine(dataDir, 's1', { role: 'user', content: `line ${i}` });
  const long = 'x'.repeat(2 * 1024 * 1024);
  appendTranscriptLine(dataDir, 's1', { role: 'assistant', content: long });
  const size = fs.statSync(transcriptPath(dataDir, 's1')).size;
  const toString = Buffer.prototype.toString;
  let decoded = 0;
  Buffer.prototype.toString = function (...args) {
    decoded += this.length;
    return toString.apply(this, args);
  };
  let lines;
  try {
    lines = readLastTranscriptLines(dataDir, 's1', 20, 256);
  } finally {
    Buffer.prototype.toString = toString;
  }
  assert.deepEqual(lines.map((found) => found.content.length), [6, 6, 6, 6, 6, long.length]);
  assert.ok(decoded <= size, `decoded ${decoded} bytes of a ${size}-byte transcript`);
});

test('a missing or empty transcript has no lines, and a bad id is refused', () => {
  const dataDir = scratch();
  assert.deepEqual(readLastTranscriptLines(dataDir, 'nobody', 20), []);
  fs.mkdirSync(path.join(dataDir, 'sessions'), { recursive: true });
  fs.writeFileSync(transcriptPath(dataDir, 'empty'), '');
  assert.deepEqual(readLastTranscriptLines(dataDir, 'empty', 20), []);
  assert.throws(() => readLastTranscriptLines(dataDir, '../escape', 20), /invalid session id/);
});

// A clock for the kept tail: `at` milliseconds, moved by hand.
function clock(at) {
  const time = { at };
  time.now = () => time.at;
  return time;
}

const WHOLE_SECOND = 1_700_000_000;

test('the kept tail is read again whenever the file changes, by any writer', () => {
  const dataDir = scratch();
  const file = transcriptPath(dataDir, 's1');
  // Far past the files' times: every state seen is one to keep.
  const time = clock(Date.now() + 24 * 3600 * 1000);
  const tail = new TranscriptTail(dataDir, 's1', 2, time);
  assert.deepEqual(tail.read(), [], 'no file yet');
  const contents = () => readLastTranscriptLines(dataDir, 's1', 2);
  const changes = [
    ['a line appended here', () => appendTranscriptLine(dataDir, 's1', { role: 'user', content: 'one' })],
    ['a line appended by another writer', () => fs.appendFileSync(file, '{"role":"assistant","content":"two"}\n')],
    ['a line cut short, then completed', () => fs.appendFileSync(file, '{"role":"user","content":"thr')],
    ['the rest of that line', () => fs.appendFileSync(file, 'ee"}\n')],
    ['the file rewritten shorter', () => fs.writeFileSync(file, '{"role":"user","content":"four"}\n')],
    ['the file replaced by another', () => {
      fs.writeFileSync(`${file}.new`, '{"role":"user","content":"five"}\n');
      fs.renameSync(`${file}.new`, file);
    }],
    // Size, inode and modification time as they were: only the change time tells.
    ['the modification time set to a whole second', () => fs.utimesSync(file, WHOLE_SECOND, WHOLE_SECOND)],
    ['the file rewritten to the same length, that time put back', () => {
      fs.writeFileSync(file, '{"role":"user","content":"evif"}\n');
      fs.utimesSync(file, WHOLE_SECOND, WHOLE_SECOND);
    }],
  ];
  for (const [name, change] of changes) {
    const before = tail.read();
    change();
    const after = tail.read();
    assert.deepEqual(after, contents(), name);
    assert.notEqual(after, before, `${name}: read again`);
    assert.equal(tail.read(), after, `${name}: kept while the file stays as it is`);
  }
  fs.rmSync(file);
  assert.deepEqual(tail.read(), [], 'removed');
  fs.writeFileSync(file, '{"role":"user","content":"six"}\n');
  assert.deepEqual(tail.read().map((line) => line.content), ['six'], 'made again');
});

test('a file changed within the racy window is read on every read until it has been left alone', () => {
  const dataDir = scratch();
  const file = transcriptPath(dataDir, 's1');
  appendTranscriptLine(dataDir, 's1', { role: 'user', content: 'before' });
  const changedMs = Number(fs.statSync(file, { bigint: true }).mtimeNs / 1_000_000n);
  const time = clock(changedMs);
  const tail = new TranscriptTail(dataDir, 's1', 5, time);
  // A rewrite to the same length within the same tick of the file system's clock would leave
  // size and times as they were: inside the window every read reads the file again, even
  // with nothing changed between two reads.
  const first = tail.read();
  assert.notEqual(tail.read(), first, 'read again inside the window');
  const text = fs.readFileSync(file, 'utf8');
  fs.writeFileSync(file, text.replace('"content":"before"', '"content":"later!"'));
  assert.equal(tail.read()[0].content, 'later!');
  time.at = changedMs + RACY_MS - 1;
  assert.notEqual(tail.read(), tail.read(), 'still inside the window');
  time.at = Date.now() + RACY_MS;
  const settled = tail.read();
  assert.equal(tail.read(), settled, 'kept once the file is old enough');
  assert.ok(Object.isFrozen(settled) && Object.isFrozen(settled[0]), 'the shared lines are frozen');
  assert.throws(() => { settled[0].content = 'changed'; }, TypeError);
});

// The kept state is compared as a plain stat's numbers, whose times are rounded to about a
// quarter of a microsecond and whose inode past 2^53 is rounded too. Each later state below
// differs from the kept one as the kernel would leave it after a change made once the state
// was kept (so at least RACY_MS after the file's last change), some of them only in what that
// rounding hides; every one must still be read again.
test('every change after a kept state is seen, even one hidden by the rounding of the numbers', () => {
  const dataDir = scratch();
  appendTranscriptLine(dataDir, 's1', { role: 'user', content: 'kept' });
  // A date of today's size with a fraction of a millisecond, and an inode past 2^53, as a
  // large file system may give: both are rounded as doubles.
  const changedMs = Date.UTC(2026, 11, 29, 9, 0, 0) + 0.123456;
  const kept = { dev: 2049, ino: 2 ** 60 + 4096, size: 120, mtimeMs: changedMs, ctimeMs: changedMs };
  const keptAt = changedMs + RACY_MS;
  // The file system's clock may run a tick behind the one that reads it.
  const changeAt = keptAt - 10;
  assert.equal(kept.ino + 1, kept.ino, 'the next inode rounds to the same number');
  assert.equal(changedMs + 1e-6, changedMs, 'a nanosecond later rounds to the same time');
  const later = [
    ['a line appended', { size: kept.size + 40, mtimeMs: changeAt, ctimeMs: changeAt }],
    ['rewritten to the same length', { mtimeMs: changeAt, ctimeMs: changeAt }],
    ['the modification time put back', { ctimeMs: changeAt }],
    ['the modification time set a nanosecond later', { mtimeMs: changedMs + 1e-6, ctimeMs: changeAt }],
    ['replaced by the next inode with the same size and modification time', { ino: kept.ino + 1, ctimeMs: changeAt }],
    ['moved to another device', { dev: kept.dev + 1 }],
  ];
  const inNanoseconds = (state) => ({ ...state, mtimeNs: BigInt(Math.round(state.mtimeMs * 1e6)), ctimeNs: BigInt(Math.round(state.ctimeMs * 1e6)) });
  for (const [name, change] of later) {
    let state = kept;
    const time = clock(keptAt);
    const tail = new TranscriptTail(dataDir, 's1', 5, { now: time.now, stat: (file, { bigint }) => (bigint ? inNanoseconds(state) : state) });
    const first = tail.read();
    assert.equal(tail.read(), first, `${name}: kept while the state stays`);
    state = { ...kept, ...change };
    time.at = changeAt + RACY_MS;
    const after = tail.read();
    assert.notEqual(after, first, `${name}: read again`);
    assert.deepEqual(after.map((line) => line.content), ['kept'], name);
  }
});
