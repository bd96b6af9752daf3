// Reading the last lines of a session's transcript from its end (the remote detail's recent
// steps): the same lines a whole read would give, whatever the piece size.

import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const { appendTranscriptLine, readLastTranscriptLines, readTranscriptLines, transcriptPath } = await import(path.join(here, '..', 'app', 'lib', 'transcript.js'));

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

test('a missing or empty transcript has no lines, and a bad id is refused', () => {
  const dataDir = scratch();
  assert.deepEqual(readLastTranscriptLines(dataDir, 'nobody', 20), []);
  fs.mkdirSync(path.join(dataDir, 'sessions'), { recursive: true });
  fs.writeFileSync(transcriptPath(dataDir, 'empty'), '');
  assert.deepEqual(readLastTranscriptLines(dataDir, 'empty', 20), []);
  assert.throws(() => readLastTranscriptLines(dataDir, '../escape', 20), /invalid session id/);
});
