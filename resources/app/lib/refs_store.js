// The reference files the native relay spills large answers into: `refs/<id>` (the body) and
// `refs/<id>.meta.json` (its metadata, with "expiresAt" in milliseconds since the epoch and
// "mimetype"), both in the data folder. The relay's answer points the interface at
// GET "/refs/<id>" on this sidecar; we serve the body until it expires and remove expired
// pairs at start-up and every hour. Files still being written (".part") and bodies whose
// metadata is not there yet are the native side's and are never touched here.

import fs from 'node:fs';
import path from 'node:path';

export const SWEEP_INTERVAL_MS = 3_600_000;
const REF_ID = /^[0-9a-f]{32}$/;
const META_SUFFIX = '.meta.json';

export function refsDir(dataDir) {
  return path.join(dataDir, 'refs');
}

// The metadata of `id` when it names a published, unexpired ref; null otherwise.
function liveMeta(dir, id, nowMs) {
  let meta;
  try {
    meta = JSON.parse(fs.readFileSync(path.join(dir, `${id}${META_SUFFIX}`), 'utf8'));
  } catch {
    return null;
  }
  if (meta === null || typeof meta !== 'object' || typeof meta.expiresAt !== 'number') return null;
  if (nowMs >= meta.expiresAt) return null;
  return meta;
}

function notFound(response) {
  const text = JSON.stringify({ error: 'not found' });
  response.writeHead(404, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
  response.end(text);
}

// GET "/refs/<id>": the body with its recorded type, or 404 for an id that is not 32
// lowercase hexadecimal digits, an unknown or expired ref, or a body that is gone.
export function serveRef(dataDir, rawId, response, nowMs = Date.now()) {
  if (!REF_ID.test(rawId)) return notFound(response);
  const dir = refsDir(dataDir);
  const meta = liveMeta(dir, rawId, nowMs);
  if (!meta) return notFound(response);
  let fd;
  let size;
  try {
    fd = fs.openSync(path.join(dir, rawId), 'r');
    size = fs.fstatSync(fd).size;
  } catch {
    if (fd !== undefined) fs.closeSync(fd);
    return notFound(response);
  }
  const type = typeof meta.mimetype === 'string' && meta.mimetype !== '' ? meta.mimetype : 'application/octet-stream';
  response.writeHead(200, { 'content-type': type, 'content-length': size, 'cache-control': 'no-store' });
  fs.createReadStream(null, { fd }).on('error', () => response.destroy()).pipe(response);
  return undefined;
}

// Removes every expired pair: the body first, then its metadata, so that an interrupted sweep
// leaves metadata that the next sweep finishes. Answers the ids removed; failures are logged
// and left for the next sweep.
export function sweepRefs(dataDir, { nowMs = Date.now(), log = () => {} } = {}) {
  const dir = refsDir(dataDir);
  let names;
  try {
    names = fs.readdirSync(dir);
  } catch (error) {
    if (error.code !== 'ENOENT') log(`[refs] cannot list ${dir}: ${error.message}`);
    return [];
  }
  const removed = [];
  for (const name of names) {
    if (!name.endsWith(META_SUFFIX)) continue;
    const id = name.slice(0, -META_SUFFIX.length);
    if (!REF_ID.test(id)) continue;
    let meta;
    try {
      meta = JSON.parse(fs.readFileSync(path.join(dir, name), 'utf8'));
    } catch {
      continue;  // unreadable: not known to be expired
    }
    if (meta === null || typeof meta !== 'object' || typeof meta.expiresAt !== 'number' || nowMs < meta.expiresAt) continue;
    try {
      fs.rmSync(path.join(dir, id), { force: true });
      fs.rmSync(path.join(dir, name), { force: true });
      removed.push(id);
    } catch (error) {
      log(`[refs] cannot remove expired ref ${id}: ${error.message}`);
    }
  }
  if (removed.length > 0) log(`[refs] swept ${removed.length} expired refs`);
  return removed;
}

// A sweep now and then every `intervalMs`; the timer does not keep the process alive.
export function startRefSweeps(dataDir, { intervalMs = SWEEP_INTERVAL_MS, log = () => {}, now = () => Date.now() } = {}) {
  sweepRefs(dataDir, { nowMs: now(), log });
  const timer = setInterval(() => sweepRefs(dataDir, { nowMs: now(), log }), intervalMs);
  timer.unref();
  return () => clearInterval(timer);
}
