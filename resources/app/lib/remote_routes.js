// The "/remote/" routes, reached only after the signature check (remote_auth.js).
//
// The session role serves the one session of its sidecar: its activity with its recent
// transcript, the stop of its running turn, a message queued as a chat turn, its activity with
// the decisions it waits for, the answer to such a decision, and the landing of an image in
// the user-image store. Any other session's id is not found here.
//
// The global role makes new sessions: an id and its row in the session index, nothing more;
// the session's own sidecar is started by the native side when the first message goes to it.

import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { startChatTurn } from './chat_events.js';
import { updateSessions } from './sessions_store.js';
import { ImageStoreError, STORED_EXTENSION, decodeBase64, storeImage } from './user_images.js';

export const RECENT_STEPS = 20;
export const NEW_SESSION_TITLE = 'New Chat';
// The largest body of an image landing: the Base64 text of the largest image the store takes,
// with room for the other members. Every other remote body stays under the server's own bound.
export const ATTACHMENT_BODY_BYTES = 16 * 1024 * 1024;
export const ATTACHMENTS_PATH = '/remote/attachments';

// The longest a remote stop waits for its turn to end: the native side gives a signed POST 8 s
// for its whole exchange, and an answer later than that reaches nobody (the stop is reported
// there as a failed step), so the answer that the turn did not stop comes first.
export const REMOTE_STOP_WAIT_MS = 6_000;

const CHOICES = new Set(['approve', 'reject']);

function decoded(raw) {
  // Without a "%" there is nothing to decode (and nothing that could fail to).
  if (!raw.includes('%')) return raw;
  try {
    return decodeURIComponent(raw);
  } catch {
    return null;
  }
}

const answer = (status, body) => ({ status, body });
const failure = (status, error) => answer(status, { error });
const wrongMethod = (path, method) => ({ ...failure(405, `${path} takes ${method}`), allow: method });
const notFound = () => failure(404, 'session not found');

// The body as a JSON object; a failure answer (400) otherwise.
function objectBody(raw) {
  let value;
  try {
    const text = raw.toString('utf8');
    value = JSON.parse(text.charCodeAt(0) === 0xfeff ? text.slice(1) : text);
  } catch (error) {
    return { refusal: failure(400, `invalid JSON body: ${error.message}`) };
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return { refusal: failure(400, 'body must be an object') };
  return { value };
}

const isPlainObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

// One route: the path's pattern, the one method it takes, and handle(match) -> answer.
function route(pattern, method, handle) {
  return { pattern, method, handle };
}

// `handle(match, context)`; the routes are made once, so `context` carries what the request
// brings.
function dispatch(routes, method, path, context) {
  for (const { pattern, method: wanted, handle } of routes) {
    const match = pattern.exec(path);
    if (!match) continue;
    if (method !== wanted) return wrongMethod(path, wanted);
    return handle(match, context);
  }
  return null;
}

// Whether a path's id names the session.
function ours(session, rawId) {
  const id = decoded(rawId);
  return id !== null && session.sessionId !== null && id === session.sessionId;
}

// The session role's routes; `context` is {session, raw, emit, dataDir}.
const SESSION_ROUTES = [
  route(/^\/remote\/sessions\/([^/]+)$/, 'GET', (match, { session }) => (ours(session, match[1]) ? { status: 200, text: session.remoteDetailText(RECENT_STEPS) } : notFound())),
  route(/^\/remote\/sessions\/([^/]+)\/stop$/, 'POST', async (match, { session }) => (ours(session, match[1]) ? answer(200, await session.stopLiveTurn(REMOTE_STOP_WAIT_MS)) : notFound())),
  route(/^\/remote\/sessions\/([^/]+)\/messages$/, 'POST', (match, { session, raw, emit }) => (ours(session, match[1]) ? queueMessage(session, raw, emit) : notFound())),
  route(/^\/remote\/tasks$/, 'GET', (match, { session }) => answer(200, session.remoteTasks())),
  route(/^\/remote\/decisions\/([^/]+)$/, 'POST', (match, { session, raw }) => answerDecision(session, decoded(match[1]), raw)),
  route(/^\/remote\/attachments$/, 'POST', (match, { session, raw, dataDir }) => landImage(session, dataDir, raw)),
];

// {status, body, allow?} (or {status, text} with the body's JSON text already written, for the
// detail) for the session role's route of `method` and `path` (without query),
// or null when none; a promise of it for the routes that wait (the stop), the answer itself
// for the others, so that a detail is not held for a turn of the event loop. `raw` is the
// request's body (a Buffer); `emit(type, data)` sends a chat turn's events to the session's
// event streams; `dataDir` holds the user-image store.
export function remoteSessionRoute(session, method, path, { raw = Buffer.alloc(0), emit = () => {}, dataDir } = {}) {
  return dispatch(SESSION_ROUTES, method, path, { session, raw, emit, dataDir });
}

// {"text", "attachments"} as a chat turn of the session: answered once the turn is queued,
// before it runs. A session already running a turn does not queue another: {"queued": false}.
function queueMessage(session, raw, emit) {
  const { value, refusal } = objectBody(raw);
  if (refusal) return refusal;
  if (typeof value.text !== 'string' || value.text.trim() === '') return failure(400, 'body.text must be a non-empty string');
  const attachments = value.attachments ?? null;
  if (attachments !== null && !(Array.isArray(attachments) && attachments.every(isPlainObject))) {
    return failure(400, 'body.attachments must be an array of objects');
  }
  const started = startChatTurn(session, { text: value.text, sessionId: session.sessionId, attachments }, emit);
  if (started.status === 202) return answer(200, { queued: true });
  if (started.status === 409) return answer(200, { queued: false, error: started.body.error });
  return failure(started.status, started.body.error);
}

function answerDecision(session, requestId, raw) {
  const { value, refusal } = objectBody(raw);
  if (refusal) return refusal;
  if (!CHOICES.has(value.choice)) return failure(400, 'body.choice must be "approve" or "reject"');
  return answer(200, { success: requestId !== null && session.answerDecision(requestId, value.choice) });
}

// {"base64", "mimeType", "name", "sessionId"}: the image lands in the session's folder of the
// user-image store and the answer is the store's record of it.
function landImage(session, dataDir, raw) {
  const { value, refusal } = objectBody(raw);
  if (refusal) return refusal;
  for (const key of ['base64', 'mimeType', 'name', 'sessionId']) {
    if (typeof value[key] !== 'string') return failure(400, `body.${key} must be a string`);
  }
  if (session.sessionId === null || value.sessionId !== session.sessionId) return notFound();
  if (!STORED_EXTENSION.has(value.mimeType)) return failure(415, `unsupported image type: ${JSON.stringify(value.mimeType)}`);
  const bytes = decodeBase64(value.base64);
  if (bytes === null) return failure(400, 'body.base64 must be standard padded Base64');
  try {
    return answer(200, { attachment: storeImage(dataDir, { sessionId: session.sessionId, mimeType: value.mimeType, name: value.name, bytes }) });
  } catch (error) {
    if (error instanceof ImageStoreError) return failure(error.status, error.message);
    throw error;
  }
}

// The global role's routes; `context` is {dataDir, now, log, raw}.
const GLOBAL_ROUTES = [route(/^\/remote\/sessions$/, 'POST', (match, { dataDir, now, log, raw }) => createSession({ dataDir, now, log }, raw))];

// {status, body, allow?} for the global role's route, or null when none. `now()` gives the
// time stamps of a new row.
export async function remoteGlobalRoute({ dataDir, now = () => new Date(), log = () => {} }, method, path, raw = Buffer.alloc(0)) {
  return dispatch(GLOBAL_ROUTES, method, path, { dataDir, now, log, raw });
}

// {"workspacePath"}: an existing absolute folder. The new session's row is added under the
// index's lock, so rows written at the same time by others are kept.
async function createSession({ dataDir, now, log }, raw) {
  const { value, refusal } = objectBody(raw);
  if (refusal) return refusal;
  const workspace = value.workspacePath;
  if (typeof workspace !== 'string' || workspace === '' || !path.isAbsolute(workspace)) {
    return failure(400, 'body.workspacePath must be an absolute path');
  }
  let folder = false;
  try {
    folder = fs.statSync(workspace).isDirectory();
  } catch {
    folder = false;
  }
  if (!folder) return failure(400, `workspace folder not found: ${workspace}`);
  const sessionId = crypto.randomUUID();
  const stamp = now().toISOString();
  await updateSessions(dataDir, (rows) => {
    rows.push({ id: sessionId, agentDir: workspace, title: NEW_SESSION_TITLE, createdAt: stamp, updatedAt: stamp });
  });
  log(`[sessions] created session ${sessionId} for a remote request`);
  return answer(200, { sessionId });
}
