// The sidecar's HTTP server, which answers only the native side (see `isOwnCaller`): health
// and readiness; on the global role the authorised
// deletion of a session, the wiki jobs and the xAI account check; on the session role the session's state, its inbox, watches on it,
// the background turns of tasks and goals and the stops of a task's run and of a goal's turn;
// and, behind the device link's signature check (remote_auth.js), the "/remote/" routes
// (remote_routes.js): on the global role the creation of a session, on the session role its
// activity, decisions, messages, stop and image landings.
// Everything listens
// on 127.0.0.1 only.

import http from 'node:http';
import crypto from 'node:crypto';
import { deleteSession, defaultDataDir, isValidSessionId, readSessions } from './sessions_store.js';
import { SessionService } from './session_service.js';
import { MEMORY_TURN_LIMIT_MS } from './memory_update.js';
import { EventHub, HEARTBEAT_MS, parseChatSend, startChatTurn, timingScale } from './chat_events.js';
import { SWEEP_INTERVAL_MS, serveRef, startRefSweeps } from './refs_store.js';
import { parseProxySettings } from './proxy_settings.js';
import { TOOL_ATTACHMENT_PREFIX, serveToolAttachment } from './tool_attachments.js';
import { createWikiJobs } from './wiki_job.js';
import { createGrokVerify } from './grok_verify.js';
import { REMOTE_PREFIX, REMOTE_REFUSAL, REMOTE_SIGNATURE_HEADER, createRemoteAuth, signedPath } from './remote_auth.js';
import { ATTACHMENTS_PATH, ATTACHMENT_BODY_BYTES, remoteGlobalRoute, remoteSessionRoute } from './remote_routes.js';
import { ShapeError, memoryUpdateResponse, parseMemoryUpdateBody, parseCronPayload, parseDrainBody, parseGoalPayload, parseGoalStopBody, parseTaskStopBody, parseWatchRegistration, turnResponse } from './wire_forms.js';

export const DELETE_AUTHORITY_HEADER = 'x-quillop-session-delete-authority';
// Every caller must show the launch's caller secret in this header; only the native side has it.
export const CALLER_SECRET_HEADER = 'x-quillop-caller';
// The one answer to a caller that is not the native side, whatever it asked.
export const CALLER_REFUSAL = 'Forbidden: unknown caller';
// Far above any prompt or message; a larger body is refused before it is held in memory.
export const MAX_BODY_BYTES = 8 * 1024 * 1024;

function sendJson(response, status, body) {
  sendJsonText(response, status, JSON.stringify(body));
}

function sendJsonText(response, status, text) {
  response.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
  response.end(text);
}

class RequestError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

// The request's body as bytes; RequestError 413 when larger than `limit`.
function readRawBody(request, limit = MAX_BODY_BYTES) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    let refused = false;
    request.on('data', (chunk) => {
      if (refused) return;
      size += chunk.length;
      if (size > limit) {
        refused = true;
        reject(new RequestError(413, `request body larger than ${limit} bytes`));
        return;
      }
      chunks.push(chunk);
    });
    request.on('error', reject);
    request.on('end', () => {
      if (!refused) resolve(Buffer.concat(chunks));
    });
  });
}

// The request's body parsed as JSON; RequestError 413 when too large, 400 when not JSON.
async function readJsonBody(request, limit = MAX_BODY_BYTES) {
  const text = (await readRawBody(request, limit)).toString('utf8');
  try {
    return JSON.parse(text.charCodeAt(0) === 0xfeff ? text.slice(1) : text);
  } catch (error) {
    throw new RequestError(400, `invalid JSON body: ${error.message}`);
  }
}

// Constant-time comparison, so that the answer time does not leak how much of a guess matched.
export function authorityMatches(expected, presented) {
  if (typeof expected !== 'string' || expected === '' || typeof presented !== 'string') return false;
  const a = Buffer.from(expected, 'utf8');
  const b = Buffer.from(presented, 'utf8');
  return a.length === b.length && crypto.timingSafeEqual(a, b);
}

// Whether a request comes from the native side: exactly one Host, naming this server as
// 127.0.0.1:<port> (a page whose own name resolves to 127.0.0.1 sends its name), no Origin
// (browsers add one to cross-origin requests), and the launch's caller secret.
export function isOwnCaller(request, secret, port) {
  let hosts = 0;
  for (let i = 0; i < request.rawHeaders.length; i += 2) {
    if (request.rawHeaders[i].toLowerCase() === 'host') hosts += 1;
  }
  if (hosts !== 1 || request.headers.host !== `127.0.0.1:${port}`) return false;
  if (request.headers.origin !== undefined) return false;
  return authorityMatches(secret, request.headers[CALLER_SECRET_HEADER]);
}

// Answers 403 at once, before any of the body is read, and closes the connection so that
// the unread body is never waited for.
function refuseCaller(request, response) {
  response.writeHead(403, { 'content-type': 'text/plain; charset=utf-8', 'content-length': Buffer.byteLength(CALLER_REFUSAL), connection: 'close' });
  response.end(CALLER_REFUSAL, () => request.socket.destroy());
}

// options: {args, env, dataDir, log, initialise, agentTurn, now}. `initialise(setPhase)` is the
// deferred start-up work (by default a look at the index), after which a session sidecar
// loads its session; readiness answers 503 with the current phase until all of it has
// settled, and so do the session routes. `agentTurn` and `now` replace the built-in agent
// and the clock, `stopWaitMs` the stop's wait for an aborted turn, `authorizeTurn` the
// confirmation of a task turn, `goalApi` the goal calls of the management API (see
// SessionService), `memoryTurnLimitMs` the memory update's own limit (by default an hour,
// times the timing scale), `wikiRetryPauseMs` the pause between two tries of a wiki job's post.
export function createSidecarServer({ args, env, dataDir = defaultDataDir(), log = () => {}, initialise, agentTurn, now, stopWaitMs, authorizeTurn, goalApi, memoryTurnLimitMs, wikiRetryPauseMs }) {
  const readiness = { state: 'starting', phase: 'starting', error: null };
  const scale = timingScale(process.env);
  const events = new EventHub({ heartbeatMs: HEARTBEAT_MS * scale });
  let stopSweeps = () => {};
  const nowMs = () => (now ? now() : new Date()).getTime();
  const setPhase = (phase) => {
    readiness.phase = phase;
  };
  const session = args.role === 'session'
    ? new SessionService({ dataDir, agentDir: args.agentDir, env, sessionId: args.sessionId, log, agentTurn, now, stopWaitMs, authorizeTurn, goalApi, memoryTurnLimitMs: memoryTurnLimitMs ?? MEMORY_TURN_LIMIT_MS * scale })
    : null;
  const wiki = args.role === 'global' ? createWikiJobs({ env, log, retryPauseMs: wikiRetryPauseMs }) : null;
  const globalRoutes = args.role === 'global' ? { ...wiki.routes, ...createGrokVerify({ env, log }).routes } : null;
  const loadIndex = async (phase) => {
    phase('loading-sessions');
    // A broken index is reported, not fatal: turns that need it fail with its error instead.
    try {
      readSessions(dataDir);
    } catch (error) {
      log(`[startup] sessions index unreadable: ${error.message}`);
    }
  };
  const init = async (phase) => {
    await (initialise ?? loadIndex)(phase);
    if (session) {
      phase('loading-session');
      session.load();
    }
  };

  // The proxy settings last pushed by the native side, or null before any push.
  let proxySettings = null;
  async function handleProxySet(request, response) {
    try {
      proxySettings = parseProxySettings(await readJsonBody(request));
    } catch (error) {
      if (error instanceof RequestError) return sendJson(response, error.status, { error: error.message });
      if (error instanceof ShapeError) return sendJson(response, 400, { error: error.message });
      return sendJson(response, 500, { error: error.message });
    }
    log(`[proxy] settings updated: enabled=${proxySettings.enabled}`);
    return sendJson(response, 200, { ok: true });
  }

  function notReadyBody() {
    return readiness.state === 'failed'
      ? { state: 'failed', error: readiness.error }
      : { state: 'starting', phase: readiness.phase };
  }

  // The session routes: name -> {method, turn (answers are BackgroundTurnResponse bodies),
  // memory (answers are MemoryUpdateResponse bodies), body (needs a JSON body),
  // handle(body) -> {status, body}}.
  const sessionRoutes = {
    '/api/session-state': { method: 'GET', handle: () => ({ status: 200, body: session.snapshot() }) },
    '/api/inbox/drain': { method: 'POST', body: true, handle: (body) => session.drain(parseDrainBody(body)) },
    '/api/session-watch/register': {
      method: 'POST',
      body: true,
      handle: (body) => ({ status: 200, body: session.registerWatch(parseWatchRegistration(body)) }),
    },
    '/api/chat/send': { method: 'POST', body: true, handle: (body) => startChatTurn(session, parseChatSend(body), (type, data) => events.broadcast(type, data)) },
    '/cron/execute-sync': { method: 'POST', body: true, turn: true, handle: (body) => session.runTurn('cron', parseCronPayload(body)) },
    '/goal/execute-sync': { method: 'POST', body: true, turn: true, handle: (body) => session.runTurn('goal', parseGoalPayload(body)) },
    '/api/memory/update': { method: 'POST', body: true, memory: true, handle: (body) => session.updateMemory(parseMemoryUpdateBody(body)) },
    '/task/stop': {
      method: 'POST',
      body: true,
      handle: async (body) => ({ status: 200, body: await session.stopTask(parseTaskStopBody(body)) }),
    },
    '/goal/stop': {
      method: 'POST',
      body: true,
      handle: async (body) => ({ status: 200, body: await session.stopGoal(parseGoalStopBody(body)) }),
    },
  };

  async function handleSessionRoute(request, response, route) {
    const refusal = (message) => {
      if (route.turn) return turnResponse({ success: false, error: message, turnDispatched: false });
      if (route.memory) return memoryUpdateResponse('error', message);
      return { error: message };
    };
    const fail = (status, message) => sendJson(response, status, refusal(message));
    if (readiness.state !== 'ready') {
      if (route.turn || route.memory) return fail(503, `sidecar not ready: ${readiness.error ?? readiness.phase}`);
      return sendJson(response, 503, notReadyBody());
    }
    let answer;
    try {
      const body = route.body ? await readJsonBody(request) : undefined;
      answer = await route.handle(body);
    } catch (error) {
      if (error instanceof RequestError) return fail(error.status, error.message);
      if (error instanceof ShapeError) return fail(400, error.message);
      log(`[server] ${request.method} ${request.url} failed: ${error.message}`);
      return fail(500, error.message);
    }
    return sendJson(response, answer.status, answer.body);
  }

  // A "/remote/" request: the raw body is read whole (it is signed), the signature checked,
  // and only then is anything routed or done.
  const remoteAuth = createRemoteAuth(env.remoteAuthority);
  const broadcast = (type, data) => events.broadcast(type, data);
  async function handleRemote(request, response, path) {
    let body;
    try {
      // An image landing carries the Base64 text of up to 10 MiB; every other body is small.
      body = await readRawBody(request, path === ATTACHMENTS_PATH ? ATTACHMENT_BODY_BYTES : MAX_BODY_BYTES);
    } catch (error) {
      if (error instanceof RequestError) return sendJson(response, error.status, { error: error.message });
      throw error;
    }
    const signed = remoteAuth.verify({ method: request.method, url: request.url, header: request.headers[REMOTE_SIGNATURE_HEADER], body });
    if (!signed) return sendJson(response, 403, { error: REMOTE_REFUSAL });
    if (!session && args.role !== 'global') return sendJson(response, 404, { error: 'not found' });
    if (readiness.state !== 'ready') return sendJson(response, 503, notReadyBody());
    let answer;
    try {
      answer = session
        ? remoteSessionRoute(session, request.method, path, { raw: body, emit: broadcast, dataDir })
        : remoteGlobalRoute({ dataDir, now: () => (now ? now() : new Date()), log }, request.method, path, body);
      if (answer instanceof Promise) answer = await answer;
    } catch (error) {
      log(`[server] ${request.method} ${path} failed: ${error.message}`);
      return sendJson(response, 500, { error: error.message });
    }
    if (answer === null) return sendJson(response, 404, { error: 'not found' });
    if (answer.allow) response.setHeader('allow', answer.allow);
    if (answer.text !== undefined) return sendJsonText(response, answer.status, answer.text);
    return sendJson(response, answer.status, answer.body);
  }

  async function handleDelete(request, response, rawId) {
    if (args.role !== 'global') return sendJson(response, 404, { error: 'not found' });
    if (!authorityMatches(env.sessionDeleteAuthority, request.headers[DELETE_AUTHORITY_HEADER])) {
      return sendJson(response, 403, { error: 'session delete authority missing or wrong' });
    }
    let id;
    try {
      id = decodeURIComponent(rawId);
    } catch {
      return sendJson(response, 400, { error: 'invalid session id' });
    }
    if (!isValidSessionId(id)) return sendJson(response, 400, { error: 'invalid session id' });
    try {
      const removed = await deleteSession(dataDir, id);
      if (!removed) return sendJson(response, 404, { error: 'session not found' });
      log(`[sessions] deleted session ${id}`);
      return sendJson(response, 200, { deleted: true, id });
    } catch (error) {
      return sendJson(response, 500, { error: error.message });
    }
  }

  const server = http.createServer((request, response) => {
    if (!isOwnCaller(request, env.callerSecret, args.port || server.address()?.port)) return refuseCaller(request, response);
    const remotePath = signedPath(request.url);
    if (remotePath.startsWith(REMOTE_PREFIX)) {
      handleRemote(request, response, remotePath).catch((error) => sendJson(response, 500, { error: error.message }));
      return undefined;
    }
    const url = new URL(request.url ?? '/', 'http://127.0.0.1');
    const route = url.pathname;
    if (request.method === 'GET' && route === '/health') {
      return sendJson(response, 200, {
        status: 'ok',
        role: args.role,
        sidecarId: env.sidecarId,
        generation: env.generation === null ? null : env.generation.toString(),
      });
    }
    if (request.method === 'GET' && route === '/health/ready') {
      if (readiness.state === 'ready') return sendJson(response, 200, { state: 'ready' });
      if (readiness.state === 'failed') return sendJson(response, 503, { state: 'failed', error: readiness.error });
      return sendJson(response, 503, { state: 'starting', phase: readiness.phase });
    }
    if (request.method === 'GET' && route === '/api/events') return events.open(request, response);
    const ref = /^\/refs\/([^/]*)$/.exec(route);
    if (request.method === 'GET' && ref) return serveRef(dataDir, ref[1], response, nowMs());
    if (route === '/api/proxy/set') {
      if (request.method !== 'POST') {
        response.setHeader('allow', 'POST');
        return sendJson(response, 405, { error: `${route} takes POST` });
      }
      handleProxySet(request, response).catch((error) => sendJson(response, 500, { error: error.message }));
      return undefined;
    }
    // Routed on the path as sent: the parsed form would already have resolved "." and ".."
    // segments, which must be refused, not followed.
    const rawPath = (request.url ?? '/').split(/[?#]/, 1)[0];
    if (session && rawPath.startsWith(TOOL_ATTACHMENT_PREFIX)) {
      if (request.method !== 'GET') {
        response.setHeader('allow', 'GET');
        return sendJson(response, 405, { error: `${TOOL_ATTACHMENT_PREFIX} takes GET` });
      }
      return serveToolAttachment(dataDir, args.sessionId, rawPath, response);
    }
    const sessionRoute = session ? sessionRoutes[route] : globalRoutes?.[route];
    if (sessionRoute) {
      if (request.method !== sessionRoute.method) {
        response.setHeader('allow', sessionRoute.method);
        const message = `${route} takes ${sessionRoute.method}`;
        return sendJson(response, 405, sessionRoute.memory ? memoryUpdateResponse('error', message) : { error: message });
      }
      handleSessionRoute(request, response, sessionRoute).catch((error) => sendJson(response, 500, { error: error.message }));
      return undefined;
    }
    const match = /^\/sessions\/([^/]+)$/.exec(route);
    if (request.method === 'DELETE' && match) {
      handleDelete(request, response, match[1]).catch((error) => sendJson(response, 500, { error: error.message }));
      return undefined;
    }
    return sendJson(response, 404, { error: 'not found' });
  });

  return {
    server,
    readiness,
    session,
    proxySettings: () => proxySettings,
    // Resolves once listening; deferred initialisation carries on behind it.
    listen() {
      return new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(args.port, '127.0.0.1', () => {
          server.off('error', reject);
          stopSweeps = startRefSweeps(dataDir, { intervalMs: SWEEP_INTERVAL_MS * scale, log, now: nowMs });
          Promise.resolve()
            .then(() => init(setPhase))
            .then(
              () => {
                readiness.state = 'ready';
                readiness.phase = 'ready';
              },
              (error) => {
                readiness.state = 'failed';
                readiness.error = error instanceof Error ? error.message : String(error);
                log(`[startup] deferred initialisation failed: ${readiness.error}`);
              },
            );
          resolve(server.address().port);
        });
      });
    },
    close() {
      stopSweeps();
      wiki?.close();
      events.close();
      return new Promise((resolve) => {
        server.close(() => resolve());
        server.closeAllConnections?.();
      });
    },
  };
}
