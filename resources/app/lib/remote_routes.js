// The session role's "/remote/" routes, reached only after the signature check
// (remote_auth.js): a session's activity with its recent transcript, and the stop of its
// running turn. A sidecar serves one session; any other id is not found here.

export const RECENT_STEPS = 20;

function sessionIdOf(raw) {
  try {
    return decodeURIComponent(raw);
  } catch {
    return null;
  }
}

// {status, body} for the route of `method` and `path` (without query), or null when none.
export async function remoteSessionRoute(session, method, path) {
  const detail = /^\/remote\/sessions\/([^/]+)$/.exec(path);
  const stop = /^\/remote\/sessions\/([^/]+)\/stop$/.exec(path);
  const match = detail ?? stop;
  if (!match) return null;
  const wanted = method === (detail ? 'GET' : 'POST');
  if (!wanted) return { status: 405, body: { error: `${path} takes ${detail ? 'GET' : 'POST'}` }, allow: detail ? 'GET' : 'POST' };
  const id = sessionIdOf(match[1]);
  if (id === null || session.sessionId === null || id !== session.sessionId) {
    return { status: 404, body: { error: 'session not found' } };
  }
  if (detail) return { status: 200, body: session.remoteDetail(RECENT_STEPS) };
  return { status: 200, body: await session.stopLiveTurn() };
}
