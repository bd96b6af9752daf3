// A stand-in for the xAI sign-in host, for the native tests. Usage:
//   node fake_xai_service.js STATE_DIR --cert PEM --key PEM [--host H] [--port P]
// It listens over HTTPS on H:P (127.0.0.1 and a free port by default), writes the port it
// got to STATE_DIR/port once it listens, and appends one JSON line per request to
// STATE_DIR/requests.jsonl in arrival order: {method, path (query included), accept,
// userAgent, contentType, body (the text received), at (milliseconds since the epoch)}.
//
// Routes:
//   GET /.well-known/openid-configuration  the discovery document (token endpoint
//     "https://auth.x.ai/oauth2/token?realm=cli" unless scripted);
//   POST /oauth2/device/code               a device code "dc-<n>" with user code "UC-<n>";
//   POST /oauth2/token                     the steps scripted for the form's device code;
//     with grant_type=refresh_token, the refresh steps;
//   GET /v1/models, POST /v1/responses     on the API host (same server): the bearer must be
//     an access token the fake issued or the script names, else 401; then the steps.
//
// STATE_DIR/script.json, read again for every request (every member optional):
//   discovery: an answer replacing the document; device: an answer replacing the device
//     code's, or deviceFields: members merged into the default device answer (expiresIn
//     and interval default to 600 and 5);
//   tokens: {"<device code>" or "*": [step, ...]} served in turn per device code, the last
//     repeating (default ["pending"]). A step is a word: "pending", "slow_down",
//     "access_denied", "expired_token", "5xx" (503), "429", "tokens" (a token answer whose
//     ID token carries `idClaims`), or an answer;
//   idClaims: the ID token's payload (default {"email":" user@x.test ","name":"",
//     "preferred_username":"grokker"});
//   refresh: [step, ...] in turn, the last repeating (default ["tokens"]): "tokens" (a new
//     access token "at-r<n>" and refresh token "rt-r<n>", lifetime refreshExpiresIn, default
//     3600; refused 400 invalid_grant when the refresh token is unknown or used: each is good
//     once), "401", "invalid_grant", "403", "429", "5xx" (503), or an answer;
//   accessTokens / refreshTokens: tokens accepted besides those the fake issued (a refresh
//     token is good once per script text);
//   models: [step, ...] (default ["list"]): "list" (200 {"object":"list","data":[{"id"},...]}
//     of modelIds, default ["grok-4.3","grok-4.5"]) or an answer;
//   responses: [step, ...] (default ["ok"]): "ok" (200 a small response) or an answer.
// An answer is {status, body (sent as JSON unless a string), raw (a string sent as is),
// delayMs (before the head)}. Counters start again whenever the script's text changes.

import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';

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

let scriptText = null;
let script = {};
let served = new Map();  // device code -> token steps served
let devices = 0;
let issued = 0;
let refreshes = 0;
let stepIndex = new Map();  // route -> steps served
const accessTokens = new Set();
const refreshTokens = new Set();
const usedRefreshTokens = new Set();
function readScript() {
  let text = '{}';
  try { text = fs.readFileSync(path.join(stateDir, 'script.json'), 'utf8'); } catch { /* none yet */ }
  if (text !== scriptText) {
    scriptText = text;
    try { script = JSON.parse(text); } catch { script = {}; }
    served = new Map();
    stepIndex = new Map();
    usedRefreshTokens.clear();
  }
  return script;
}

function base64url(text) {
  return Buffer.from(text).toString('base64').replace(/=+$/, '').replace(/\+/g, '-').replace(/\//g, '_');
}

const oauthError = (status, error) => ({ status, body: { error, error_description: 'ignored text' } });

function tokenStep(config, step, deviceCode) {
  if (typeof step !== 'string') return step;
  switch (step) {
    case 'pending': return oauthError(400, 'authorization_pending');
    case 'slow_down': return oauthError(400, 'slow_down');
    case 'access_denied': return oauthError(400, 'access_denied');
    case 'expired_token': return oauthError(400, 'expired_token');
    case '5xx': return { status: 503, body: { message: 'down' } };
    case '429': return { status: 429, body: { message: 'slow' } };
    case 'tokens': {
      issued += 1;
      accessTokens.add(`at-${deviceCode}-${issued}`);
      refreshTokens.add(`rt-${deviceCode}-${issued}`);
      const claims = config.idClaims ?? { email: ' user@x.test ', name: '', preferred_username: 'grokker' };
      return {
        status: 200,
        body: {
          access_token: `at-${deviceCode}-${issued}`,
          refresh_token: `rt-${deviceCode}-${issued}`,
          token_type: 'Bearer',
          expires_in: 3600,
          id_token: `eyJhbGciOiJub25lIn0.${base64url(JSON.stringify(claims))}.sig${issued}`,
        },
      };
    }
    default: return { status: 500, body: { message: `unknown step ${step}` } };
  }
}

function nextStep(config, name, fallback) {
  const steps = config[name] ?? fallback;
  const index = stepIndex.get(name) ?? 0;
  stepIndex.set(name, index + 1);
  return steps[Math.min(index, steps.length - 1)];
}

function refreshStep(config, form) {
  const step = nextStep(config, 'refresh', ['tokens']);
  if (typeof step !== 'string') return step;
  switch (step) {
    case 'tokens': {
      const presented = form.get('refresh_token') ?? '';
      const known = refreshTokens.has(presented) || (config.refreshTokens ?? []).includes(presented);
      if (!known || usedRefreshTokens.has(presented)) return oauthError(400, 'invalid_grant');
      usedRefreshTokens.add(presented);
      refreshes += 1;
      accessTokens.add(`at-r${refreshes}`);
      refreshTokens.add(`rt-r${refreshes}`);
      return {
        status: 200,
        body: {
          access_token: `at-r${refreshes}`,
          refresh_token: `rt-r${refreshes}`,
          token_type: 'Bearer',
          expires_in: config.refreshExpiresIn ?? 3600,
        },
      };
    }
    case '401': return oauthError(401, 'unauthorized_client');
    case 'invalid_grant': return oauthError(400, 'invalid_grant');
    case '403': return { status: 403, body: { message: 'forbidden' } };
    case '429': return { status: 429, body: { message: 'slow' } };
    case '5xx': return { status: 503, body: { message: 'down' } };
    default: return { status: 500, body: { message: `unknown step ${step}` } };
  }
}

function bearerKnown(config, authorization) {
  const match = /^Bearer (.+)$/.exec(authorization ?? '');
  if (!match) return false;
  return accessTokens.has(match[1]) || (config.accessTokens ?? []).includes(match[1]);
}

function apiAnswer(config, name, authorization) {
  if (!bearerKnown(config, authorization)) return { status: 401, body: { error: 'invalid bearer' } };
  const step = name === 'models' ? nextStep(config, 'models', ['list']) : nextStep(config, 'responses', ['ok']);
  if (step === 'list') {
    const ids = config.modelIds ?? ['grok-4.3', 'grok-4.5'];
    return { status: 200, body: { object: 'list', data: ids.map((id) => ({ id, object: 'model' })) } };
  }
  if (step === 'ok') return { status: 200, body: { id: 'resp-1', object: 'response', status: 'completed' } };
  return step;
}

function answerFor(config, method, route, body, authorization) {
  if (method === 'GET' && route === '/v1/models') return apiAnswer(config, 'models', authorization);
  if (method === 'POST' && route === '/v1/responses') return apiAnswer(config, 'responses', authorization);
  if (method === 'GET' && route === '/.well-known/openid-configuration') {
    return config.discovery ?? {
      status: 200,
      body: {
        issuer: 'https://auth.x.ai',
        authorization_endpoint: 'https://auth.x.ai/oauth2/authorize',
        token_endpoint: 'https://auth.x.ai/oauth2/token?realm=cli',
      },
    };
  }
  if (method === 'POST' && route === '/oauth2/device/code') {
    if (config.device) return config.device;
    devices += 1;
    return {
      status: 200,
      body: {
        device_code: `dc-${devices}`,
        user_code: `UC-${devices}`,
        verification_uri: 'https://accounts.x.ai/device',
        verification_uri_complete: `https://accounts.x.ai/device?user_code=UC-${devices}`,
        expires_in: 600,
        interval: 5,
        ...(config.deviceFields ?? {}),
      },
    };
  }
  if (method === 'POST' && route === '/oauth2/token') {
    const form = new URLSearchParams(body);
    if (form.get('grant_type') === 'refresh_token') return refreshStep(config, form);
    const deviceCode = new URLSearchParams(body).get('device_code') ?? '';
    const steps = (config.tokens ?? {})[deviceCode] ?? (config.tokens ?? {})['*'] ?? ['pending'];
    const index = served.get(deviceCode) ?? 0;
    served.set(deviceCode, index + 1);
    return tokenStep(config, steps[Math.min(index, steps.length - 1)], deviceCode);
  }
  return { status: 404, body: { error: 'not_found' } };
}

function send(response, answer) {
  const status = answer.status ?? 200;
  const text = answer.raw !== undefined ? answer.raw
    : answer.body === undefined ? '' : typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body);
  const bytes = Buffer.from(text);
  const headers = { 'Content-Length': bytes.length };
  if (bytes.length > 0) headers['Content-Type'] = 'application/json';
  response.writeHead(status, headers);
  response.end(bytes);
}

function handle(request, response) {
  const chunks = [];
  request.on('data', (chunk) => chunks.push(chunk));
  request.on('end', () => {
    const body = Buffer.concat(chunks).toString('utf8');
    const route = request.url.split('?')[0];
    fs.appendFileSync(path.join(stateDir, 'requests.jsonl'), JSON.stringify({
      method: request.method, path: request.url, accept: request.headers.accept ?? null,
      userAgent: request.headers['user-agent'] ?? null, contentType: request.headers['content-type'] ?? null,
      authorization: request.headers.authorization ?? null, host: request.headers.host ?? null,
      body, at: Date.now(),
    }) + '\n');
    const config = readScript();
    const answer = answerFor(config, request.method, route, body, request.headers.authorization);
    if (answer.delayMs) setTimeout(() => send(response, answer), answer.delayMs);
    else send(response, answer);
  });
}

const server = https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) }, handle);
server.keepAliveTimeout = 1000;
server.listen(port, host, () => {
  const portFile = path.join(stateDir, 'port');
  fs.writeFileSync(portFile + '.tmp', String(server.address().port));
  fs.renameSync(portFile + '.tmp', portFile);
});
process.on('SIGTERM', () => process.exit(0));
