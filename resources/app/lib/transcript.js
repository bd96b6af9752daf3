// A session's transcript, `sessions/<id>.jsonl` in the data folder: one JSON object per line,
// each with a "role" ("user", "assistant", or "inbox" for a message taken into the session's
// inbox), and an "id" of its own (a UUID) by which the search index tells its messages apart.
// Lines are only ever appended, each with one write that is forced to disk before
// the caller answers, so an accepted message or a finished turn survives a crash.

import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { SessionsStoreError, isValidSessionId } from './sessions_store.js';

// The transcript file of a session; refuses any id that could name a file elsewhere.
export function transcriptPath(dataDir, sessionId) {
  if (!isValidSessionId(sessionId)) throw new SessionsStoreError(`invalid session id: ${JSON.stringify(sessionId)}`);
  return path.join(dataDir, 'sessions', `${sessionId}.jsonl`);
}

export function appendTranscriptLine(dataDir, sessionId, line) {
  const file = transcriptPath(dataDir, sessionId);
  fs.mkdirSync(path.dirname(file), { recursive: true, mode: 0o700 });
  const fd = fs.openSync(file, 'a', 0o600);
  try {
    fs.writeSync(fd, `${JSON.stringify({ id: crypto.randomUUID(), ...line })}\n`);
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
}

// The parsed lines of a transcript; a missing file has none. Lines that do not parse (a
// write cut short by a crash) are passed over rather than making the session unreadable.
export function readTranscriptLines(dataDir, sessionId) {
  let text;
  try {
    text = fs.readFileSync(transcriptPath(dataDir, sessionId), 'utf8');
  } catch (error) {
    if (error.code === 'ENOENT') return [];
    throw new SessionsStoreError(`cannot read transcript of ${sessionId}: ${error.message}`);
  }
  const lines = [];
  for (const raw of text.split('\n')) {
    const trimmed = raw.trim();
    if (trimmed === '') continue;
    try {
      const line = JSON.parse(trimmed);
      if (line !== null && typeof line === 'object' && !Array.isArray(line)) lines.push(line);
    } catch {
      // See above.
    }
  }
  return lines;
}

// The last `count` parsed lines of a transcript, read from its end in pieces, so that a long
// session costs no more than its tail; a missing file has none. Unparsable lines are passed
// over as by `readTranscriptLines`.
export function readLastTranscriptLines(dataDir, sessionId, count, pieceBytes = 64 * 1024) {
  const file = transcriptPath(dataDir, sessionId);
  if (count <= 0 || !fs.existsSync(file)) return [];
  let fd;
  try {
    fd = fs.openSync(file, 'r');
  } catch (error) {
    if (error.code === 'ENOENT') return [];
    throw new SessionsStoreError(`cannot read transcript of ${sessionId}: ${error.message}`);
  }
  try {
    let end = fs.fstatSync(fd).size;
    // The lines found, the last one first.
    const found = [];
    const take = (bytes) => {
      const trimmed = bytes.toString('utf8').trim();
      if (trimmed === '') return;
      try {
        const line = JSON.parse(trimmed);
        if (line !== null && typeof line === 'object' && !Array.isArray(line)) found.push(line);
      } catch {
        // See readTranscriptLines.
      }
    };
    // What was read since the last line feed found, nearest the file's end first: the line
    // it belongs to begins further back (the file's end bounds the last line). Kept in pieces
    // until that line's start is found, so that a line longer than many pieces is put together
    // and read once, not again with every piece. Lines are cut at line feeds, which never
    // occur inside a UTF-8 sequence.
    let pending = [];
    const withPending = (head) => {
      const line = pending.length === 0 ? head : Buffer.concat([head, ...pending.reverse()]);
      pending = [];
      return line;
    };
    while (end > 0 && found.length < count) {
      const start = Math.max(0, end - pieceBytes);
      const piece = Buffer.alloc(end - start);
      fs.readSync(fd, piece, 0, piece.length, start);
      end = start;
      let right = piece.length;
      for (let at = piece.lastIndexOf(0x0a); at !== -1 && found.length < count; at = at > 0 ? piece.lastIndexOf(0x0a, at - 1) : -1) {
        take(withPending(piece.subarray(at + 1, right)));
        right = at;
      }
      pending.push(piece.subarray(0, right));
    }
    // At the file's start, the line begun there is whole.
    if (end === 0 && found.length < count) take(withPending(Buffer.alloc(0)));
    return found.slice(0, count).reverse();
  } finally {
    fs.closeSync(fd);
  }
}

// The last `count` lines of one transcript, as `readLastTranscriptLines` gives them, kept
// between reads: the remote detail is asked for far more often than a session writes. The
// file's state (device, inode, size, modification and change times) is looked at on every
// read, and the lines are read again whenever it differs, so a line appended by this process
// or any other, a rewrite or a removal is seen at the next read. A file changed within
// RACY_MS of a read is read again every time until it has been left alone that long: a
// second change within the same tick of the file system's clock could leave the same times
// (and, rewritten to the same length, the same size). The lines given out are frozen: they
// are shared by every read until the file changes. `now()` gives the time in milliseconds;
// `stat(file, {bigint})` gives the file's state as `fs.statSync` does, or undefined when it is
// missing.
//
// The state compared is a plain stat, whose numbers cost a fraction of the nanosecond form's
// BigInts on every detail (the nanosecond form is taken only when the lines are read again,
// to decide whether to keep them). Its times are milliseconds as doubles, exact to about a quarter of a
// microsecond at today's dates, and a device or inode number past 2^53 is rounded; yet no
// change after a kept state can hide in that rounding: a state is kept only once the file is
// RACY_MS old, and every change of a file, its rename into place included, sets its change
// time to the time of the change, so a later state's change time is about RACY_MS or more
// past the kept one's.
export const RACY_MS = 2000;

export class TranscriptTail {
  constructor(dataDir, sessionId, count, { now = Date.now, stat = statOf } = {}) {
    Object.assign(this, { dataDir, sessionId, count, now, stat });
    this.file = transcriptPath(dataDir, sessionId);
    this.state = null;
    this.lines = NO_LINES;
  }

  read() {
    const state = this.look(PLAIN);
    if (state === undefined) return this.missing();
    if (this.state !== null && sameFileState(this.state, state)) return this.lines;
    // The file's change time to the nanosecond, for the decision to keep the state: the plain
    // stat's milliseconds carry a fraction, which would keep a state up to a millisecond
    // later than the clock says. Looked at only when the lines are read again anyway, and
    // after the state compared: a change between the two makes this one the younger.
    const exact = this.look(NANOSECONDS);
    if (exact === undefined) return this.missing();
    // Taken before the read: a line appended meanwhile is in what is read, and the state kept
    // is older than the file, so the next read reads again rather than missing it.
    const lines = readLastTranscriptLines(this.dataDir, this.sessionId, this.count);
    for (const line of lines) deepFreeze(line);
    this.lines = Object.freeze(lines);
    const changedMs = Number((exact.mtimeNs > exact.ctimeNs ? exact.mtimeNs : exact.ctimeNs) / 1_000_000n);
    this.state = this.now() - changedMs >= RACY_MS ? state : null;
    return this.lines;
  }

  look(form) {
    try {
      return this.stat(this.file, form);
    } catch {
      // As `readLastTranscriptLines`, which finds no lines where the file cannot be looked at.
      return undefined;
    }
  }

  missing() {
    this.state = null;
    this.lines = NO_LINES;
    return this.lines;
  }
}

const NO_LINES = Object.freeze([]);

const PLAIN = Object.freeze({ bigint: false });
const NANOSECONDS = Object.freeze({ bigint: true });

function statOf(file, { bigint }) {
  return fs.statSync(file, { bigint, throwIfNoEntry: false });
}

function sameFileState(a, b) {
  return a.dev === b.dev && a.ino === b.ino && a.size === b.size && a.mtimeMs === b.mtimeMs && a.ctimeMs === b.ctimeMs;
}

function deepFreeze(value) {
  if (value === null || typeof value !== 'object') return;
  Object.freeze(value);
  for (const member of Object.values(value)) deepFreeze(member);
}
