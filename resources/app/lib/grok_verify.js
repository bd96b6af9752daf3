// The global sidecar's check of a signed-in xAI account: POST "/api/grok/verify"
// {"model", "verificationLineage"} runs one small call of the xAI API with a verification
// bearer of that sign-in and answers {"success": true}, or {"success": false, "error": text}.
//
//   the bearer: POST "/api/grok/bearer" {sessionId and sidecarId: this launch's id,
//     purpose "verification", expectedLineage} on the management API;
//   the call: POST <QUILLOP_XAI_API_ORIGIN>/v1/responses {"model","input":"ping",
//     "max_output_tokens":16} with that bearer, at most 45 s; the authority the native side
//     trusts arrives as NODE_EXTRA_CA_CERTS, and QUILLOP_NET_CONNECT_TO entries
//     ("HOST:PORT:CONNECT-HOST:CONNECT-PORT") send a host elsewhere, as they do for the
//     native side;
//   2xx: success. 401: "auth_recovery" quoting the bearer's version and one more try; a second
//     401 "reject"s that version. 403, 429, 5xx: "report"ed with the status.
//
// Bearers are credentials: no answer, message or log line of this module contains one; the
// log gets outcomes, statuses and versions only.

import https from 'node:https';
import http from 'node:http';

import { createBearerClient } from './bearer_client.js';

export const GROK_VERIFY_PATH = '/api/grok/verify';
export const DEFAULT_API_ORIGIN = 'https://api.x.ai';
const CALL_TIMEOUT_MS = 45_000;
const UNREACHABLE = '无法连接 Grok 服务';

// The entries of a QUILLOP_NET_CONNECT_TO value, keyed "host:port".
export function parseConnectTo(text) {
  const out = new Map();
  for (const entry of (text ?? '').split(/[,\s]+/)) {
    const parts = entry.trim().split(':');
    if (parts.length !== 4 || parts.some((part) => part === '')) continue;
    out.set(`${parts[0].toLowerCase()}:${parts[1]}`, { host: parts[2], port: Number(parts[3]) });
  }
  return out;
}

// One POST of `body` (JSON) to `url` with the bearer; resolves {status} or rejects.
function postJson(url, bearer, body, { connectTo, timeoutMs }) {
  const target = new URL(url);
  const secure = target.protocol === 'https:';
  const port = target.port ? Number(target.port) : secure ? 443 : 80;
  const redirect = connectTo.get(`${target.hostname.toLowerCase()}:${port}`);
  const payload = Buffer.from(JSON.stringify(body), 'utf8');
  const options = {
    host: redirect?.host ?? target.hostname,
    port: redirect?.port ?? port,
    servername: target.hostname,
    method: 'POST',
    path: `${target.pathname}${target.search}`,
    headers: {
      host: target.host,
      authorization: `Bearer ${bearer}`,
      accept: 'application/json',
      'content-type': 'application/json',
      'content-length': String(payload.length),
    },
    timeout: timeoutMs,
  };
  return new Promise((resolve, reject) => {
    const request = (secure ? https : http).request(options, (response) => {
      response.resume();
      response.on('end', () => resolve({ status: response.statusCode }));
      response.on('error', reject);
    });
    request.on('timeout', () => request.destroy(new Error(`no answer within ${timeoutMs} ms`)));
    request.on('error', reject);
    request.end(payload);
  });
}

// options: {env (readLaunchEnv's answer), processEnv (QUILLOP_XAI_API_ORIGIN,
// QUILLOP_NET_CONNECT_TO), log, bearerClient (replaces the management-API one), timeoutMs}.
export function createGrokVerify({ env, processEnv = process.env, log = () => {}, bearerClient, timeoutMs = CALL_TIMEOUT_MS }) {
  const bearers = bearerClient ?? createBearerClient(env);
  const origin = (processEnv.QUILLOP_XAI_API_ORIGIN || DEFAULT_API_ORIGIN).replace(/\/+$/, '');
  const connectTo = parseConnectTo(processEnv.QUILLOP_NET_CONNECT_TO);
  const identity = env?.sidecarId ?? '';

  const ask = (fields) => bearers.grokBearer({ sessionId: identity, ...fields });
  const call = (model, bearer) =>
    postJson(`${origin}/v1/responses`, bearer, { model, input: 'ping', max_output_tokens: 16 }, { connectTo, timeoutMs });
  const failure = (error) => ({ status: 200, body: { success: false, error } });

  async function verify(body) {
    for (const key of ['model', 'verificationLineage']) {
      if (typeof body?.[key] !== 'string' || body[key].trim() === '') return { status: 400, body: { error: `${key} is required` } };
    }
    const lineage = body.verificationLineage;
    let bearer;
    try {
      bearer = await ask({ purpose: 'verification', expectedLineage: lineage });
    } catch (error) {
      log(`[grok-verify] bearer refused code=${error.code ?? 'none'}`);
      return failure(error.message);
    }
    for (let attempt = 1; ; attempt += 1) {
      let status;
      try {
        ({ status } = await call(body.model, bearer.accessToken));
      } catch (error) {
        log(`[grok-verify] call failed version=${bearer.credentialVersion} error=${error.code ?? 'transport'}`);
        return failure(UNREACHABLE);
      }
      log(`[grok-verify] call answered status=${status} version=${bearer.credentialVersion}`);
      if (status >= 200 && status <= 299) return { status: 200, body: { success: true } };
      const version = bearer.credentialVersion;
      if (status === 401 && attempt === 1) {
        try {
          bearer = await ask({ reason: 'auth_recovery', rejectedCredentialVersion: version, purpose: 'verification', expectedLineage: lineage });
        } catch (error) {
          log(`[grok-verify] recovery refused code=${error.code ?? 'none'}`);
          return failure(error.message);
        }
        continue;
      }
      const report = status === 401
        ? { reason: 'reject', rejectedCredentialVersion: version }
        : status === 403 || status === 429 || (status >= 500 && status <= 599)
          ? { reason: 'report', rejectedCredentialVersion: version, httpStatus: status }
          : null;
      if (report) {
        try {
          await ask(report);
        } catch (error) {
          log(`[grok-verify] ${report.reason} not recorded code=${error.code ?? 'none'}`);
        }
      }
      return failure(`Grok 验证请求失败（HTTP ${status}）`);
    }
  }

  return { routes: { [GROK_VERIFY_PATH]: { method: 'POST', body: true, handle: verify } } };
}
