// The session's row in `sessions.json`, as a turn changes it. The native side reads "id",
// "agentDir", "runtime" and "runtimeSource" to know which runtime a session expects, and the
// history view and the search index read the rest ("title", "lastActiveAt", "source",
// "lastMessagePreview", "stats"."messageCount", ...);
// members other writers put in the row are kept.

import { updateSessions } from './sessions_store.js';

const TITLE_LIMIT = 60;
const PREVIEW_LIMIT = 120;

// The first non-empty line of a text, cut to `limit` characters. The cut never parts a
// surrogate pair: half of one is no text to a strict JSON reader (the native side's), which
// would then refuse the whole answer or session index that holds it.
export function firstLine(text, limit) {
  const line = text.split('\n').map((part) => part.trim()).find((part) => part !== '') ?? '';
  if (line.length <= limit) return line;
  let cut = limit - 1;
  const last = line.charCodeAt(cut - 1);
  if (last >= 0xd800 && last <= 0xdbff) cut -= 1;
  return `${line.slice(0, cut)}…`;
}

// The identity this sidecar was started with, in the row's terms: the built-in runtime has
// no source; another runtime without one counts as found on the system.
export function rowRuntime(env) {
  if (env.runtimeSource === 'managed-provider') return { runtime: 'codex', runtimeSource: 'managed-provider' };
  if (!env.runtime || env.runtime === 'builtin') return { runtime: 'builtin' };
  return { runtime: env.runtime, runtimeSource: 'system-cli' };
}

// A turn has begun: creates the row when the session has none yet and counts the message.
// `initial` are members set only on creation, `settings` members set on every such turn.
export async function recordTurnStart(dataDir, { sessionId, agentDir, env, promptText, initial = {}, settings = {}, now = new Date() }) {
  const stamp = now.toISOString();
  await updateSessions(dataDir, (rows) => {
    let row = rows.find((existing) => existing && existing.id === sessionId);
    if (!row) {
      row = { id: sessionId, agentDir, ...rowRuntime(env), title: firstLine(promptText, TITLE_LIMIT) || 'New Chat', createdAt: stamp, ...initial };
      rows.push(row);
    }
    Object.assign(row, settings);
    const stats = row.stats !== null && typeof row.stats === 'object' && !Array.isArray(row.stats) ? row.stats : {};
    const count = Number.isInteger(stats.messageCount) && stats.messageCount >= 0 ? stats.messageCount : 0;
    row.stats = { ...stats, messageCount: count + 1 };
    row.updatedAt = stamp;
    row.lastActiveAt = stamp;
  });
}

// A turn has ended with `outputText` (absent when it failed).
export async function recordTurnEnd(dataDir, { sessionId, outputText, now = new Date() }) {
  await updateSessions(dataDir, (rows) => {
    const row = rows.find((existing) => existing && existing.id === sessionId);
    if (!row) return false;
    if (typeof outputText === 'string') row.lastMessagePreview = firstLine(outputText, PREVIEW_LIMIT);
    row.updatedAt = now.toISOString();
    row.lastActiveAt = row.updatedAt;
    return undefined;
  });
}
