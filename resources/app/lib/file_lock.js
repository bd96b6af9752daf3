// Lock directories, the sidecars' side of the cross-process lock the native process takes
// on the same files (sessions.json, config.json, ...).
//
// A lock is a folder created beside the protected file; its file `owner` names the holder
// as "node:{pid}:{start}", the start being the process's start time in milliseconds since
// the Unix epoch derived from /proc (start ticks since boot plus the boot time), exactly as
// the native side derives it, so either side can tell a live owner from a reused pid.
//
// A waiting contender breaks a lock at once when its owner is gone or its pid now belongs
// to a process started more than 2 s away from the owner's start; a lock without a valid
// owner once it is older than `staleAfterMs`. A live owner's lock is never broken. Breaking
// renames the folder aside first, so two breakers never both succeed.

import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

const MAX_START_MS = 2n ** 53n;
const MAX_PID = 2147483647;
const START_TIME_TOLERANCE_MS = 2000;
// USER_HZ: the unit of /proc start times, fixed at 100 by the Linux ABI.
const CLOCK_TICKS_PER_SECOND = 100;

export class FileLockError extends Error {
  // kind: 'busy' (lockPath, timeoutMs) or 'io' (ioError)
  constructor(kind, message, details = {}) {
    super(message);
    this.name = 'FileLockError';
    this.kind = kind;
    Object.assign(this, details);
  }

  static busy(lockPath, timeoutMs) {
    return new FileLockError(
      'busy',
      `[file-lock] File busy: could not acquire lock ${lockPath} within ${Math.floor(timeoutMs)}ms; retry`,
      { lockPath, timeoutMs },
    );
  }

  static io(error) {
    const text = error instanceof Error ? error.message : String(error);
    return new FileLockError('io', `[file-lock] I/O error: ${text}`, { ioError: text });
  }
}

function wallClockMs() {
  return Math.max(0, Date.now());
}

function readTextOrNull(file) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch {
    return null;
  }
}

function trimAscii(text) {
  return text.replace(/^[ \t\n\f\r]+|[ \t\n\f\r]+$/g, '');
}

function bootTimeSeconds() {
  const stat = readTextOrNull('/proc/stat');
  if (stat === null) return null;
  const match = /^btime (\d+)$/m.exec(stat);
  return match ? Number(match[1]) : null;
}

// The start time of `pid` in milliseconds since the Unix epoch, or null when unreadable.
export function processStartTimeMs(pid) {
  const stat = readTextOrNull(`/proc/${pid}/stat`);
  if (stat === null) return null;
  const close = stat.lastIndexOf(')');
  if (close < 0) return null;
  // After the name: state is field 3, start time field 22.
  const fields = stat.slice(close + 1).trim().split(/\s+/);
  const ticks = fields[22 - 3];
  if (ticks === undefined || !/^\d+$/.test(ticks)) return null;
  const boot = bootTimeSeconds();
  if (boot === null) return null;
  return boot * 1000 + Math.floor((Number(ticks) * 1000) / CLOCK_TICKS_PER_SECOND);
}

let ourStart = null;

// This process's start time, computed once (the current time when /proc cannot say).
export function ourStartTimeMs() {
  if (ourStart === null) {
    const fromProc = processStartTimeMs(process.pid);
    ourStart = fromProc !== null && BigInt(fromProc) < MAX_START_MS ? fromProc : wallClockMs();
  }
  return ourStart;
}

export function ourOwnerToken() {
  return `node:${process.pid}:${ourStartTimeMs()}`;
}

// {kind, pid, startMs} of a trimmed owner text, or null when malformed.
export function parseOwnerToken(text) {
  if (text.length < 5) return null;
  const kind = text.slice(0, 4);
  if ((kind !== 'vesk' && kind !== 'node') || text[4] !== ':') return null;
  const fields = text.slice(5).split(':');
  if (fields.length !== 2 || !fields.every((field) => /^\d+$/.test(field))) return null;
  const pid = BigInt(fields[0]);
  const start = BigInt(fields[1]);
  if (pid < 1n || pid > BigInt(MAX_PID) || start >= MAX_START_MS) return null;
  return { kind, pid: Number(pid), startMs: Number(start) };
}

function ownerState(owner) {
  try {
    process.kill(owner.pid, 0);
  } catch (error) {
    if (error.code === 'ESRCH') return { state: 'dead' };
  }
  const liveStart = owner.pid === process.pid ? ourStartTimeMs() : processStartTimeMs(owner.pid);
  if (liveStart === null) return { state: 'alive' };
  if (Math.abs(liveStart - owner.startMs) > START_TIME_TOLERANCE_MS) return { state: 'reused', liveStart };
  return { state: 'alive' };
}

function defaultWarn(message) {
  console.warn(message);
}

// Renames the lock folder aside and removes it; true when renamed or already gone.
export function breakLockSafely(lockPath) {
  const now = performance.timeOrigin + performance.now();
  const subSecondNs = Math.floor((now % 1000) * 1e6);
  const nonce = ((subSecondNs ^ process.pid) >>> 0).toString(16).padStart(8, '0');
  const name = path.basename(lockPath) || 'lock';
  const aside = path.join(path.dirname(lockPath), `${name}.stale-${process.pid}-${wallClockMs()}-${nonce}`);
  try {
    fs.renameSync(lockPath, aside);
  } catch (error) {
    return error.code === 'ENOENT';
  }
  try {
    fs.rmSync(aside, { recursive: true, force: true });
  } catch {
    // A folder left aside harms nobody; its name can never be taken for a lock.
  }
  return true;
}

// Decides whether the existing lock may be broken and breaks it; true means "try again now".
export function tryBreakStaleLock(lockPath, staleAfterMs, warn = defaultWarn) {
  let info;
  try {
    info = fs.statSync(lockPath);
  } catch {
    return true;
  }
  const age = Math.max(0, Math.floor(wallClockMs() - info.mtimeMs));
  const content = readTextOrNull(path.join(lockPath, 'owner'));
  const ownerText = content === null ? '' : trimAscii(content);
  const owner = parseOwnerToken(ownerText);
  if (owner !== null) {
    const check = ownerState(owner);
    if (check.state === 'alive') return false;
    if (check.state === 'dead') {
      warn(`[file-lock] Breaking orphaned lock ${lockPath} immediately (dead pid=${owner.pid} age=${age}ms)`);
    } else {
      warn(
        `[file-lock] Breaking orphaned lock ${lockPath} immediately (pid=${owner.pid} reused: owner started at ` +
          `${owner.startMs}ms, live process at ${check.liveStart}ms, age=${age}ms)`,
      );
    }
    return breakLockSafely(lockPath);
  }
  if (age <= staleAfterMs) return false;
  warn(`[file-lock] Breaking stale lock ${lockPath} (age=${age}ms owner=${ownerText || 'unknown'})`);
  return breakLockSafely(lockPath);
}

function tryCreate(lockPath, token) {
  try {
    fs.mkdirSync(lockPath, { mode: 0o777 });
  } catch (error) {
    if (error.code === 'EEXIST') return false;
    throw FileLockError.io(error);
  }
  try {
    fs.writeFileSync(path.join(lockPath, 'owner'), `${token}\n`, { mode: 0o666 });
  } catch {
    // Held without an owner: others may break it after their stale age.
  }
  return true;
}

function release(lockPath, token, warn) {
  const content = readTextOrNull(path.join(lockPath, 'owner'));
  const owner = content === null ? null : trimAscii(content);
  if (owner === null || owner === token) {
    try {
      fs.rmSync(lockPath, { recursive: true, force: true });
    } catch {
      // Nothing more to do: a stale folder is broken by the next contender.
    }
    return;
  }
  warn(`[file-lock] our lock at ${lockPath} was broken as stale; not deleting current holder's lock (owner=${owner})`);
}

// Waits for the lock (at most timeoutMs, pausing pollMs between attempts), then returns a
// function that releases it. Throws FileLockError (busy or io).
export async function acquireFileLock(lockPath, { timeoutMs, staleAfterMs, pollMs, warn = defaultWarn }) {
  try {
    fs.mkdirSync(path.dirname(lockPath), { recursive: true, mode: 0o777 });
  } catch (error) {
    throw FileLockError.io(error);
  }
  const token = ourOwnerToken();
  const started = performance.now();
  for (;;) {
    if (tryCreate(lockPath, token)) return () => release(lockPath, token, warn);
    const retryNow = tryBreakStaleLock(lockPath, staleAfterMs, warn);
    if (performance.now() - started >= timeoutMs) throw FileLockError.busy(lockPath, timeoutMs);
    // Even an immediate retry yields, so a lock path that can never be judged (a dangling
    // link) does not starve the event loop until the time-out.
    if (retryNow) await new Promise(setImmediate);
    else await sleep(pollMs);
  }
}

// Runs `action` (sync or async) while holding the lock and returns its result; the lock is
// released whether the action succeeds or throws.
export async function withFileLock(lockPath, options, action) {
  const releaseLock = await acquireFileLock(lockPath, options);
  try {
    return await action();
  } finally {
    releaseLock();
  }
}
