// A stand-in for the account service, for the native tests. Usage:
//   node fake_account_service.js STATE_DIR [--host H] [--port P] [--cert PEM --key PEM] [--prefix /api]
// It listens on H:P (127.0.0.1 and a free port by default; HTTPS with the given certificate),
// writes the port it got to STATE_DIR/port once it listens, and appends one JSON line per
// request to STATE_DIR/requests.jsonl, in the order they arrive: {method, path (query
// included), authorization, contentType, body (the text received)}.
//
// Its own behaviour, the account service's routes:
//   sign-in routes (register/verify, password/login, password/reset/confirm, wechat/claim)
//     open a session and answer {accessToken, refreshToken, user};
//   POST /v1/auth/refresh takes a refresh token once (a used or unknown one is a 401
//     "invalid_token") and answers a new pair;
//   GET /v1/me, GET /v1/subscriptions/current and POST /v1/auth/logout want a live access
//     token (a 401 "unauthorized" otherwise); logout ends the session;
//   access tokens are "h.<base64url of {uid,sessionId,exp}>.s".
// The routes below want a live access token too (a 401 "unauthorized" otherwise):
//   POST /v1/relay/tokens mints "relay-<n>" expiring `relayTokenTtlSeconds` (default 600) from
//     now, as RFC 3339 text (no expiresAt when the setting is null), after
//     `relayTokenDelayMs`; GET /v1/relay/catalog answers `relayCatalog` (default {});
//     POST /v1/relay/trial-claim answers `trialClaim` (default {credits:"100",balance:"100"});
//   GET /v1/subscriptions/plans answers `plans` (default {plans:[],channels:[]});
//     POST /v1/orders opens order "o-<n>" with a checkout URL; GET /v1/orders/<id> answers
//     {status: `orderStatus` (default "pending")}; POST /v1/tickets answers {ticketId, createdAt};
//   GET /v1/devices pages through `devices` (rows, default one row "row-1" for "device-1"),
//     `devicePageSize` (default 50) a page, the cursor "p<index>"; PATCH
//     /v1/devices/<id>/remote-control answers {ok:true}; GET /v1/media/download-url answers
//     the ticket `mediaTickets` registers for the key given (answered as it is), else
//     {downloadUrl, contentType: "image/png", size: 1234}.
//
// STATE_DIR/script.json, read again for every request (every member optional):
//   routes: {"METHOD /path": [answer, ...]} served in turn, the last one repeating; the
//     route's own behaviour when the list is used up and `thenOwn` is true. An answer is
//     {status, body (sent as JSON unless a string), raw (a string sent as it is), rawBase64
//     (bytes sent as they are, for bodies that are not UTF-8), contentType (the Content-Type
//     sent instead of application/json, also with an empty body), delayMs (before the head),
//     close: "before-head" | "mid-body"}.
//   unauthorizedNext: {"METHOD /path": N}: the next N requests of that route get a 401
//     {"error":{"code":"token_expired"}} before anything else is looked at.
//   accessTtlSeconds (default 3600), user (the signed-in user's record), providers (the
//     list GET /v1/auth/providers answers), subscription (what the current subscription
//     answers), wechatStatus (what a poll answers, default "pending"), seedRefreshTokens
//     (refresh tokens taken as valid, once each, for a file a test wrote itself).
// Counters of `routes` and `unauthorizedNext` start again whenever the script's text changes.

import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';
import crypto from 'node:crypto';

const args = process.argv.slice(2);
const stateDir = args[0];
function option(name, fallback) {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : fallback;
}
const host = option('--host', '127.0.0.1');
const port = Number(option('--port', '0'));
const certFile = option('--cert', null);
const keyFile = option('--key', null);
const prefix = option('--prefix', '');

let scriptText = null;
let script = {};
let served = new Map();        // route -> answers served from `routes`
let refusedSoFar = new Map();  // route -> 401s sent for `unauthorizedNext`
function readScript() {
  let text = '{}';
  try { text = fs.readFileSync(path.join(stateDir, 'script.json'), 'utf8'); } catch { /* none yet */ }
  if (text !== scriptText) {
    scriptText = text;
    try { script = JSON.parse(text); } catch { script = {}; }
    served = new Map();
    refusedSoFar = new Map();
  }
  return script;
}

const sessions = new Map();       // sessionId -> {revoked}
const accessTokens = new Map();   // token -> {sessionId, exp}
const refreshTokens = new Map();  // token -> {sessionId, used}
let counter = 0;

function base64url(text) {
  return Buffer.from(text).toString('base64').replace(/=+$/, '').replace(/\+/g, '-').replace(/\//g, '_');
}

function defaultUser(config) {
  return config.user || { id: 'u-1', email: 'user@example.com', status: 'active', displayName: 'Fake User' };
}

function issuePair(config, sessionId) {
  counter += 1;
  const exp = Math.floor(Date.now() / 1000) + (config.accessTtlSeconds ?? 3600);
  const user = defaultUser(config);
  const accessToken = `h.${base64url(JSON.stringify({ uid: user.id, sessionId, exp }))}.s${counter}`;
  const refreshToken = `rt-${counter}-${crypto.randomBytes(6).toString('hex')}`;
  accessTokens.set(accessToken, { sessionId, exp });
  refreshTokens.set(refreshToken, { sessionId, used: false });
  return { accessToken, refreshToken };
}

function openSession(config) {
  counter += 1;
  const sessionId = `s-${counter}`;
  sessions.set(sessionId, { revoked: false });
  return { ...issuePair(config, sessionId), user: defaultUser(config) };
}

function liveSession(authorization) {
  if (!authorization || !authorization.startsWith('Bearer ')) return null;
  const entry = accessTokens.get(authorization.slice(7));
  if (!entry || entry.exp <= Math.floor(Date.now() / 1000)) return null;
  const session = sessions.get(entry.sessionId);
  if (!session || session.revoked) return null;
  return entry.sessionId;
}

const refusal = (code, message) => ({ status: 401, body: { error: { code, message } } });

function accountAnswer(config, method, route, query, authorization, body) {
  if (!liveSession(authorization)) return refusal('unauthorized', 'sign in first');
  const key = `${method} ${route}`;
  if (method === 'GET' && route.startsWith('/v1/orders/'))
    return { status: 200, body: { status: config.orderStatus ?? 'pending' } };
  if (method === 'PATCH' && route.startsWith('/v1/devices/') && route.endsWith('/remote-control'))
    return { status: 200, body: { ok: true } };
  switch (key) {
    case 'POST /v1/relay/tokens': {
      counter += 1;
      const ttl = config.relayTokenTtlSeconds === undefined ? 600 : config.relayTokenTtlSeconds;
      const minted = { tokenId: `rtid-${counter}`, token: `relay-${counter}` };
      if (ttl !== null) minted.expiresAt = new Date(Date.now() + ttl * 1000).toISOString();
      return { status: 200, body: minted, delayMs: config.relayTokenDelayMs };
    }
    case 'GET /v1/relay/catalog':
      return { status: 200, body: config.relayCatalog ?? {} };
    case 'POST /v1/relay/trial-claim':
      return { status: 200, body: config.trialClaim ?? { credits: '100', balance: '100' } };
    case 'GET /v1/subscriptions/plans':
      return { status: 200, body: config.plans ?? { plans: [], channels: [] } };
    case 'POST /v1/orders': {
      counter += 1;
      return { status: 200, body: { orderId: `o-${counter}`, checkoutUrl: `https://pay.example.test/checkout/o-${counter}`, payKind: 'redirect' } };
    }
    case 'POST /v1/tickets':
      counter += 1;
      return { status: 200, body: { ticketId: `t-${counter}`, createdAt: new Date().toISOString() } };
    case 'GET /v1/devices': {
      const rows = config.devices ?? [{ id: 'row-1', deviceId: 'device-1', remoteControlEnabled: false }];
      const size = config.devicePageSize ?? 50;
      const cursor = query.get('cursor');
      const index = cursor && cursor.startsWith('p') ? Number(cursor.slice(1)) : 0;
      const page = { items: rows.slice(index * size, (index + 1) * size) };
      if ((index + 1) * size < rows.length) page.nextCursor = `p${index + 1}`;
      return { status: 200, body: page };
    }
    case 'GET /v1/media/download-url': {
      const objectKey = query.get('key') ?? '';
      const registered = (config.mediaTickets || {})[objectKey];
      if (registered) return { status: 200, body: registered };
      return { status: 200, body: { downloadUrl: `https://objects.example.test/${encodeURIComponent(objectKey)}`, contentType: 'image/png', size: 1234 } };
    }
    default:
      return null;
  }
}

function ownAnswer(config, method, route, authorization, body, query) {
  const key = `${method} ${route}`;
  if (route.startsWith('/v1/relay/') || route.startsWith('/v1/orders') || route.startsWith('/v1/devices')
      || route === '/v1/subscriptions/plans' || route === '/v1/tickets' || route === '/v1/media/download-url') {
    const answer = accountAnswer(config, method, route, query, authorization, body);
    if (answer) return answer;
  }
  switch (key) {
    case 'POST /v1/auth/register/start':
    case 'POST /v1/auth/password/reset/start':
      return { status: 200, body: { ok: true } };
    case 'POST /v1/auth/register/verify':
    case 'POST /v1/auth/password/login':
    case 'POST /v1/auth/password/reset/confirm':
    case 'POST /v1/auth/wechat/claim':
      return { status: 200, body: openSession(config) };
    case 'POST /v1/auth/refresh': {
      let given = null;
      try { given = JSON.parse(body).refreshToken; } catch { /* not JSON */ }
      let entry = refreshTokens.get(given);
      if (!entry && (config.seedRefreshTokens || []).includes(given)) {
        counter += 1;
        const sessionId = `s-${counter}`;
        sessions.set(sessionId, { revoked: false });
        entry = { sessionId, used: false };
        refreshTokens.set(given, entry);
      }
      if (!entry || entry.used || sessions.get(entry.sessionId)?.revoked)
        return refusal('invalid_token', 'refresh token is not valid');
      entry.used = true;
      return { status: 200, body: issuePair(config, entry.sessionId) };
    }
    case 'GET /v1/me':
      if (!liveSession(authorization)) return refusal('unauthorized', 'sign in first');
      return { status: 200, body: { user: defaultUser(config), deviceCount: 1 } };
    case 'GET /v1/subscriptions/current':
      if (!liveSession(authorization)) return refusal('unauthorized', 'sign in first');
      return { status: 200, body: config.subscription ?? { subscription: null } };
    case 'POST /v1/auth/logout': {
      const sessionId = liveSession(authorization);
      if (!sessionId) return refusal('unauthorized', 'sign in first');
      sessions.get(sessionId).revoked = true;
      return { status: 200, body: { ok: true } };
    }
    case 'GET /v1/auth/providers':
      return { status: 200, body: { providers: config.providers ?? [{ type: 'password', enabled: true }, { type: 'wechat', enabled: true }] } };
    case 'GET /v1/auth/wechat/qrcode':
      counter += 1;
      return { status: 200, body: { qrcodeUrl: 'https://open.example.test/connect/qr?appid=x', state: `st-${counter}`, expiresIn: 300 } };
    case 'POST /v1/auth/wechat/poll':
      return { status: 200, body: { status: config.wechatStatus ?? 'pending' } };
    default:
      return { status: 404, body: { error: { code: 'not_found', message: 'no such route' } } };
  }
}

function chooseAnswer(config, method, route, authorization, body, query) {
  const key = `${method} ${route}`;
  const refusals = (config.unauthorizedNext || {})[key] || 0;
  const refused = refusedSoFar.get(key) || 0;
  if (refused < refusals) {
    refusedSoFar.set(key, refused + 1);
    return refusal('token_expired', 'token expired');
  }
  const scripted = (config.routes || {})[key];
  if (scripted && scripted.length > 0) {
    const index = served.get(key) || 0;
    served.set(key, index + 1);
    if (index < scripted.length) return scripted[index];
    if (!config.thenOwn) return scripted[scripted.length - 1];
  }
  return ownAnswer(config, method, route, authorization, body, query);
}

function send(response, answer) {
  const status = answer.status ?? 200;
  const text = answer.raw !== undefined ? answer.raw
    : answer.body === undefined ? '' : typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body);
  const bytes = answer.rawBase64 !== undefined ? Buffer.from(answer.rawBase64, 'base64') : Buffer.from(text);
  if (answer.close === 'before-head') { response.socket.destroy(); return; }
  if (answer.close === 'mid-body') {
    response.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': bytes.length + 100 });
    response.write(bytes.subarray(0, Math.floor(bytes.length / 2)));
    setTimeout(() => response.socket.destroy(), 20);
    return;
  }
  const headers = { 'Content-Length': bytes.length };
  if (answer.contentType !== undefined) headers['Content-Type'] = answer.contentType;
  else if (bytes.length > 0) headers['Content-Type'] = 'application/json';
  response.writeHead(status, headers);
  response.end(bytes);
}

function handle(request, response) {
  const chunks = [];
  request.on('data', (chunk) => chunks.push(chunk));
  request.on('end', () => {
    const body = Buffer.concat(chunks).toString('utf8');
    let route = request.url.split('?')[0];
    if (prefix && route.startsWith(prefix + '/')) route = route.slice(prefix.length);
    fs.appendFileSync(path.join(stateDir, 'requests.jsonl'), JSON.stringify({
      method: request.method, path: request.url, authorization: request.headers.authorization ?? null,
      contentType: request.headers['content-type'] ?? null, body,
    }) + '\n');
    const config = readScript();
    const query = new URL(request.url, 'http://fake.invalid').searchParams;
    const answer = chooseAnswer(config, request.method, route, request.headers.authorization, body, query);
    if (answer.delayMs) setTimeout(() => send(response, answer), answer.delayMs);
    else send(response, answer);
  });
}

const server = certFile
  ? https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) }, handle)
  : http.createServer(handle);
server.keepAliveTimeout = 1000;
server.listen(port, host, () => {
  const portFile = path.join(stateDir, 'port');
  fs.writeFileSync(portFile + '.tmp', String(server.address().port));
  fs.renameSync(portFile + '.tmp', portFile);
});
process.on('SIGTERM', () => process.exit(0));
