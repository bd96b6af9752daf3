// The session index, `sessions.json` in the data folder: a JSON array of session objects.
// Every change is read-modify-write under the lock directory `sessions.lock` beside it and
// lands through a temporary file renamed over the index, so a reader (the native side reads
// without the lock) sees either the old or the new array, never a torn one.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { withFileLock } from './file_lock.js';

export const SESSIONS_LOCK_OPTIONS = Object.freeze({ timeoutMs: 10000, staleAfterMs: 30000, pollMs: 25 });

export class SessionsStoreError extends Error {
  constructor(message) {
    super(message);
    this.name = 'SessionsStoreError';
  }
}

export function defaultDataDir() {
  return path.join(os.homedir(), '.quillop');
}

// Session ids name files in the `sessions` folder; anything that could leave it is refused.
export function isValidSessionId(id) {
  return typeof id === 'string' && /^[A-Za-z0-9][A-Za-z0-9._-]{0,199}$/.test(id) && !id.includes('..');
}

function stripBom(text) {
  return text.charCodeAt(0) === 0xfeff ? text.slice(1) : text;
}

// The rows of the index; a missing file is an empty index. A file that is not a JSON array
// is an error: rewriting it would lose whatever it holds.
export function readSessions(dataDir) {
  const file = path.join(dataDir, 'sessions.json');
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (error) {
    if (error.code === 'ENOENT') return [];
    throw new SessionsStoreError(`cannot read ${file}: ${error.message}`);
  }
  let rows;
  try {
    rows = JSON.parse(stripBom(text));
  } catch (error) {
    throw new SessionsStoreError(`cannot parse ${file}: ${error.message}`);
  }
  if (!Array.isArray(rows)) throw new SessionsStoreError(`${file} does not hold a JSON array`);
  return rows;
}

function writeAtomically(file, text) {
  const temporary = `${file}.tmp-${process.pid}-${Date.now()}`;
  const fd = fs.openSync(temporary, 'wx', 0o600);
  try {
    fs.writeSync(fd, text);
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
  try {
    fs.renameSync(temporary, file);
  } catch (error) {
    fs.rmSync(temporary, { force: true });
    throw error;
  }
  try {
    const dir = fs.openSync(path.dirname(file), 'r');
    try {
      fs.fsyncSync(dir);
    } finally {
      fs.closeSync(dir);
    }
  } catch {
    // The rename is done; a folder that cannot be synced only weakens crash durability.
  }
}

// Runs `change(rows)` under the lock; it may change the array in place or return a new one.
// The result is written only when `change` returns something other than `false`.
// Returns what was written (or the unchanged rows).
export async function updateSessions(dataDir, change, lockOptions = SESSIONS_LOCK_OPTIONS) {
  fs.mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  const file = path.join(dataDir, 'sessions.json');
  return withFileLock(path.join(dataDir, 'sessions.lock'), lockOptions, () => {
    const rows = readSessions(dataDir);
    const answer = change(rows);
    if (answer === false) return rows;
    const next = Array.isArray(answer) ? answer : rows;
    writeAtomically(file, `${JSON.stringify(next, null, 2)}\n`);
    return next;
  });
}

// Inserts or replaces the row with `row.id`.
export async function upsertSession(dataDir, row, lockOptions) {
  if (!isValidSessionId(row?.id)) throw new SessionsStoreError(`invalid session id: ${JSON.stringify(row?.id)}`);
  return updateSessions(
    dataDir,
    (rows) => {
      const index = rows.findIndex((existing) => existing && existing.id === row.id);
      if (index >= 0) rows[index] = { ...rows[index], ...row };
      else rows.push(row);
    },
    lockOptions,
  );
}

// Removes the row, the session's conversation files and its folder; true when a row was removed.
export async function deleteSession(dataDir, id, lockOptions) {
  if (!isValidSessionId(id)) throw new SessionsStoreError(`invalid session id: ${JSON.stringify(id)}`);
  let removed = false;
  await updateSessions(
    dataDir,
    (rows) => {
      const kept = rows.filter((row) => !(row && row.id === id));
      removed = kept.length !== rows.length;
      return removed ? kept : false;
    },
    lockOptions,
  );
  if (removed) {
    for (const name of [`${id}.jsonl`, `${id}.json`]) fs.rmSync(path.join(dataDir, 'sessions', name), { force: true });
    // The session's own folder (its tool attachments); links inside are removed, not followed.
    fs.rmSync(path.join(dataDir, 'sessions', id), { recursive: true, force: true });
  }
  return removed;
}
