// Asks the native side for the bearer of the account service's LLM relay: POST
// "/api/relay/bearer" on the management API, for this sidecar (its generation header), with
// the session it serves. The answer is a short-lived relay token and the relay's address;
// the user's account credentials never reach the sidecar.
//
// The relay token is a credential: it is handed to the caller and nowhere else. No message of
// this module, and nothing it prints or logs, contains it.

import { createManagementClient } from './management_client.js';

export const RELAY_BEARER_PATH = '/api/relay/bearer';
export const GROK_BEARER_PATH = '/api/grok/bearer';

// A refusal of the route: `code` is the route's ("invalid_request", "stale_sidecar",
// "management_unavailable", "relay_unavailable"); for "relay_unavailable" `accountError` is
// the account client's error object ({code, message, httpStatus?, serverCode?, retryable})
// and the message is its message.
export class RelayBearerError extends Error {
  constructor(message, { code = null, accountError = null } = {}) {
    super(message);
    this.name = 'RelayBearerError';
    this.code = code;
    this.accountError = accountError;
  }
}

function refusal(answer) {
  const code = typeof answer?.code === 'string' ? answer.code : null;
  const error = answer?.error;
  if (error && typeof error === 'object' && !Array.isArray(error)) {
    const message = typeof error.message === 'string' ? error.message : 'relay bearer refused';
    return new RelayBearerError(message, { code, accountError: error });
  }
  return new RelayBearerError(typeof error === 'string' ? error : 'relay bearer refused', { code });
}

// A refusal of the xAI bearer route: `code` is the identity refusal's ("invalid_request",
// "stale_sidecar", "management_unavailable") or, for a refusal of the sign-in service or of
// the request's fields, the `grokError`'s code; `grokError` is the route's error object
// ({code, message, httpStatus?, retryable}) and the message is its message.
export class GrokBearerError extends Error {
  constructor(message, { code = null, grokError = null } = {}) {
    super(message);
    this.name = 'GrokBearerError';
    this.code = code;
    this.grokError = grokError;
  }
}

function grokRefusal(answer) {
  const error = answer?.error;
  if (error && typeof error === 'object' && !Array.isArray(error)) {
    const message = typeof error.message === 'string' ? error.message : 'grok bearer refused';
    return new GrokBearerError(message, { code: typeof error.code === 'string' ? error.code : null, grokError: error });
  }
  const code = typeof answer?.code === 'string' ? answer.code : null;
  return new GrokBearerError(typeof error === 'string' ? error : 'grok bearer refused', { code });
}

// launchEnv: what `readLaunchEnv` answered. `managementClient` replaces the client made from
// it (tests). The sidecar id sent beside the session id is this launch's own.
export function createBearerClient(launchEnv, { managementClient, timeoutMs } = {}) {
  const client = managementClient ?? createManagementClient(launchEnv, timeoutMs === undefined ? {} : { timeoutMs });
  return {
    // {accessToken, baseUrl}, or a rejection: a RelayBearerError for a refusal, the
    // management client's error when the call itself failed.
    async relayBearer({ sessionId } = {}) {
      const body = { sessionId: typeof sessionId === 'string' ? sessionId : '' };
      if (launchEnv?.sidecarId) body.sidecarId = launchEnv.sidecarId;
      const answer = await client.post(RELAY_BEARER_PATH, body, { forSidecar: true });
      if (answer?.ok === true && typeof answer.accessToken === 'string' && typeof answer.baseUrl === 'string') {
        return { accessToken: answer.accessToken, baseUrl: answer.baseUrl };
      }
      if (answer?.ok === true) throw new RelayBearerError('relay bearer answer is incomplete');
      throw refusal(answer);
    },
    // The xAI bearer route. fields: {sessionId, reason?, rejectedCredentialVersion?,
    // httpStatus?, purpose?, expectedLineage?}, sent as given beside this launch's sidecar id.
    // "request"/"auth_recovery": {accessToken, credentialVersion}; "reject"/"report": {}; a
    // refusal rejects with a GrokBearerError, a failed call with the management client's error.
    async grokBearer(fields = {}) {
      const body = { sessionId: typeof fields.sessionId === 'string' ? fields.sessionId : '' };
      if (launchEnv?.sidecarId) body.sidecarId = launchEnv.sidecarId;
      for (const key of ['reason', 'rejectedCredentialVersion', 'httpStatus', 'purpose', 'expectedLineage']) {
        if (fields[key] !== undefined && fields[key] !== null) body[key] = fields[key];
      }
      const answer = await client.post(GROK_BEARER_PATH, body, { forSidecar: true });
      if (answer?.ok !== true) throw grokRefusal(answer);
      const reason = body.reason ?? 'request';
      if (reason === 'reject' || reason === 'report') return {};
      if (typeof answer.accessToken === 'string' && Number.isSafeInteger(answer.credentialVersion)) {
        return { accessToken: answer.accessToken, credentialVersion: answer.credentialVersion };
      }
      throw new GrokBearerError('grok bearer answer is incomplete');
    },
  };
}

// One xAI bearer call with a client of its own.
export function grokBearer(launchEnv, fields = {}, options = {}) {
  return createBearerClient(launchEnv, options).grokBearer(fields);
}

// One call with a client of its own.
export function relayBearer(launchEnv, { sessionId } = {}, options = {}) {
  return createBearerClient(launchEnv, options).relayBearer({ sessionId });
}
