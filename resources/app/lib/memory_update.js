// The memory update of a session, as the native memory batch asks for it through
// "/api/memory/update": what the turn reads (the workspace's `UPDATE_MEMORY.md`, the human
// messages since the session's last memory-update marker), the marker it leaves in the
// transcript, and the daily note the built-in agent keeps in `memory/YYYY-MM-DD.md`.
//
// Nothing here follows a link inside the workspace: a linked `UPDATE_MEMORY.md`, `memory`
// folder or daily note is refused, so a workspace cannot steer the writes elsewhere.

import fs from 'node:fs';
import path from 'node:path';
import { firstLine } from './session_rows.js';

export const UPDATE_MEMORY_FILE = 'UPDATE_MEMORY.md';
// The turn's own limit; the native side waits a minute longer for the answer.
export const MEMORY_TURN_LIMIT_MS = 3_600_000;
const NOTE_LINE_LIMIT = 200;

const REMINDER_OPEN = '<system-reminder>';

// Whether a transcript line is a memory-update marker: a user line whose text begins with
// "<MEMORY_UPDATE>" or "/UPDATE_MEMORY", or whose leading system reminder is of that kind.
export function isMemoryUpdateMarker(line) {
  if (line?.role !== 'user' || typeof line.content !== 'string') return false;
  const text = line.content.trimStart();
  if (text.startsWith('<MEMORY_UPDATE>') || text.startsWith('/UPDATE_MEMORY')) return true;
  if (!text.startsWith(REMINDER_OPEN)) return false;
  return text.slice(REMINDER_OPEN.length).trimStart().startsWith('<MEMORY_UPDATE>');
}

// The texts of the human messages after the last marker, in order. Markers and automatic
// texts (those that open with a system reminder) are not the user's words.
export function humanMessagesSinceMarker(lines) {
  let start = 0;
  lines.forEach((line, index) => {
    if (isMemoryUpdateMarker(line)) start = index + 1;
  });
  return lines
    .slice(start)
    .filter((line) => line?.role === 'user' && typeof line.content === 'string')
    .filter((line) => !line.content.trimStart().startsWith(REMINDER_OPEN))
    .map((line) => line.content);
}

// The marker line a finished memory update appends, stamped `stamp` (ISO text).
export function markerLine({ source, taskId, queueId, turnId, stamp }) {
  return {
    role: 'user',
    content: `${REMINDER_OPEN}\n<MEMORY_UPDATE>Memory updated (source: ${source}) at ${stamp}.</MEMORY_UPDATE>\n</system-reminder>`,
    turnId,
    timestamp: stamp,
    memoryUpdate: { source, taskId, queueId },
  };
}

// The local date of `now` as YYYY-MM-DD.
export function localDateStamp(now) {
  const pad = (value) => String(value).padStart(2, '0');
  return `${String(now.getFullYear()).padStart(4, '0')}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
}

// The text of the workspace's `UPDATE_MEMORY.md`; an Error when it is missing, linked or not
// a file.
export function readUpdateMemoryFile(workspace) {
  if (typeof workspace !== 'string' || workspace === '') throw new Error('this sidecar has no workspace');
  const file = path.join(workspace, UPDATE_MEMORY_FILE);
  let stat;
  try {
    stat = fs.lstatSync(file);
  } catch (error) {
    if (error.code === 'ENOENT') throw new Error(`${UPDATE_MEMORY_FILE} is missing in ${workspace}`);
    throw new Error(`cannot read ${UPDATE_MEMORY_FILE}: ${error.message}`);
  }
  if (stat.isSymbolicLink()) throw new Error(`${UPDATE_MEMORY_FILE} is a symlink; refusing to read it`);
  if (!stat.isFile()) throw new Error(`${UPDATE_MEMORY_FILE} is not a file`);
  return fs.readFileSync(file, 'utf8');
}

function writeAll(fd, text) {
  fs.writeSync(fd, text);
  fs.fsyncSync(fd);
}

// Adds one line per message ("- " and its first line) to today's daily note, which starts
// from the daily template ("# " + date, then an empty line) when it is new. Answers the
// note's workspace-relative path, or null when there was nothing to add.
export function appendDailyNote(workspace, messages, now) {
  const entries = messages.map((text) => firstLine(text, NOTE_LINE_LIMIT)).filter((line) => line !== '');
  if (entries.length === 0) return null;
  const folder = path.join(workspace, 'memory');
  try {
    const stat = fs.lstatSync(folder);
    if (stat.isSymbolicLink()) throw new Error('memory is a symlink; refusing to write through it');
    if (!stat.isDirectory()) throw new Error('memory exists but is not a directory');
  } catch (error) {
    if (error.code !== 'ENOENT') throw error;
    fs.mkdirSync(folder);
  }
  const date = localDateStamp(now);
  const file = path.join(folder, `${date}.md`);
  const body = entries.map((line) => `- ${line}\n`).join('');
  const { O_WRONLY, O_CREAT, O_EXCL, O_APPEND, O_NOFOLLOW } = fs.constants;
  let fd;
  let text = body;
  try {
    fd = fs.openSync(file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0o644);
    text = `# ${date}\n\n${body}`;
  } catch (error) {
    if (error.code !== 'EEXIST') throw new Error(`cannot create memory/${date}.md: ${error.message}`);
    try {
      fd = fs.openSync(file, O_WRONLY | O_APPEND | O_NOFOLLOW);
    } catch (inner) {
      if (inner.code === 'ELOOP') throw new Error(`memory/${date}.md is a symlink; refusing to write through it`);
      throw new Error(`cannot open memory/${date}.md: ${inner.message}`);
    }
  }
  try {
    if (!fs.fstatSync(fd).isFile()) throw new Error(`memory/${date}.md is not a file`);
    writeAll(fd, text);
  } finally {
    fs.closeSync(fd);
  }
  return `memory/${date}.md`;
}
