// Calls back into the native side's management API: loopback HTTP on the port the launch
// handed us, every request carrying this launch's bearer token. A call that acts for this one
// sidecar also carries its generation, so that the native side can refuse a sidecar that has
// since been replaced.
//
// The token is a credential: it goes into the Authorization header and nowhere else. No
// message of this module, and nothing it logs, contains it.

import http from 'node:http';

export const GENERATION_HEADER = 'x-quillop-sidecar-generation';
const DEFAULT_TIMEOUT_MS = 30_000;

export class ManagementClientError extends Error {
  constructor(message, { status = null } = {}) {
    super(message);
    this.name = 'ManagementClientError';
    this.status = status;
  }
}

// launchEnv: what `readLaunchEnv` answered ({managementPort, managementToken, generation, ...}).
// Nothing is checked here, so a sidecar started before the server was up still runs; each
// call refuses, without sending anything, when what it needs is missing.
export function createManagementClient(launchEnv, { timeoutMs = DEFAULT_TIMEOUT_MS } = {}) {
  const { managementPort: port, managementToken: token, generation } = launchEnv;

  function headersFor(forSidecar, withBody) {
    if (port === null || port === undefined) throw new ManagementClientError('management API port is not set (QUILLOP_MANAGEMENT_PORT)');
    if (!token) throw new ManagementClientError('management API token is not set (QUILLOP_MANAGEMENT_TOKEN)');
    const headers = { authorization: `Bearer ${token}`, accept: 'application/json' };
    if (withBody) headers['content-type'] = 'application/json';
    if (forSidecar) {
      if (generation === null || generation === undefined || BigInt(generation) < 1n) {
        throw new ManagementClientError('sidecar generation is not set (QUILLOP_SIDECAR_GENERATION)');
      }
      headers[GENERATION_HEADER] = BigInt(generation).toString();
    }
    return headers;
  }

  function send(method, path, { body, query, forSidecar = false }) {
    if (typeof path !== 'string' || !path.startsWith('/') || path.startsWith('//')) {
      return Promise.reject(new ManagementClientError(`invalid management API path: ${JSON.stringify(path)}`));
    }
    let headers;
    let payload;
    try {
      headers = headersFor(forSidecar, body !== undefined);
      if (body !== undefined) payload = Buffer.from(JSON.stringify(body), 'utf8');
    } catch (error) {
      return Promise.reject(error);
    }
    if (payload) headers['content-length'] = String(payload.length);
    const target = query ? `${path}?${new URLSearchParams(query)}` : path;
    return new Promise((resolve, reject) => {
      const request = http.request({ host: '127.0.0.1', port, method, path: target, headers, timeout: timeoutMs }, (response) => {
        const chunks = [];
        response.on('data', (chunk) => chunks.push(chunk));
        response.on('error', (error) => reject(new ManagementClientError(`${method} ${path}: ${error.message}`)));
        response.on('end', () => {
          const text = Buffer.concat(chunks).toString('utf8');
          // Route answers are always 200 with JSON; any other status is the server's own
          // refusal (routing, caller check, body reading) with a plain-text body.
          if (response.statusCode !== 200) {
            reject(new ManagementClientError(`${method} ${path}: HTTP ${response.statusCode}${text ? `: ${text}` : ''}`, { status: response.statusCode }));
            return;
          }
          try {
            resolve(JSON.parse(text));
          } catch (error) {
            reject(new ManagementClientError(`${method} ${path}: answer is not JSON: ${error.message}`, { status: 200 }));
          }
        });
      });
      request.on('timeout', () => request.destroy(new Error(`no answer within ${timeoutMs} ms`)));
      request.on('error', (error) => reject(new ManagementClientError(`${method} ${path}: ${error.code ?? error.message}`)));
      request.end(payload);
    });
  }

  return {
    // POST a JSON body; `forSidecar` adds this sidecar's generation header.
    post: (path, body, { forSidecar = false } = {}) => send('POST', path, { body: body ?? {}, forSidecar }),
    // GET with an optional query object.
    get: (path, query, { forSidecar = false } = {}) => send('GET', path, { query, forSidecar }),
  };
}
