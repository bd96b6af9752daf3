// The sidecar's HTTP server, version one: health, readiness, and (global role only) the
// authorised deletion of a session. Everything listens on 127.0.0.1 only.

import http from 'node:http';
import crypto from 'node:crypto';
import { deleteSession, defaultDataDir, isValidSessionId, readSessions } from './sessions_store.js';

export const DELETE_AUTHORITY_HEADER = 'x-quillop-session-delete-authority';

function sendJson(response, status, body) {
  const text = JSON.stringify(body);
  response.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
  response.end(text);
}

// Constant-time comparison, so that the answer time does not leak how much of a guess matched.
export function authorityMatches(expected, presented) {
  if (typeof expected !== 'string' || expected === '' || typeof presented !== 'string') return false;
  const a = Buffer.from(expected, 'utf8');
  const b = Buffer.from(presented, 'utf8');
  return a.length === b.length && crypto.timingSafeEqual(a, b);
}

// options: {args, env, dataDir, log, initialise}. `initialise(setPhase)` is the deferred
// start-up work; readiness answers 503 with the current phase until it has settled.
export function createSidecarServer({ args, env, dataDir = defaultDataDir(), log = () => {}, initialise }) {
  const readiness = { state: 'starting', phase: 'starting', error: null };
  const setPhase = (phase) => {
    readiness.phase = phase;
  };
  const init = initialise ?? (async (phase) => {
    phase('loading-sessions');
    // A broken index is reported, not fatal: this version only needs it for deletions.
    try {
      readSessions(dataDir);
    } catch (error) {
      log(`[startup] sessions index unreadable: ${error.message}`);
    }
  });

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
    // Resolves once listening; deferred initialisation carries on behind it.
    listen() {
      return new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(args.port, '127.0.0.1', () => {
          server.off('error', reject);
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
      return new Promise((resolve) => {
        server.close(() => resolve());
        server.closeAllConnections?.();
      });
    },
  };
}
