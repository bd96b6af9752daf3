// How the tests call a sidecar as the native side does: with the launch's caller secret.

import { CALLER_SECRET_HEADER } from '../app/lib/sidecar_server.js';

export const CALLER_SECRET = 'test-caller-secret-0123456789abcdef';
export const OWN_CALLER_HEADERS = { [CALLER_SECRET_HEADER]: CALLER_SECRET };

// `fetch` with the caller secret added to the request's headers.
export function ownFetch(url, init = {}) {
  return fetch(url, { ...init, headers: { ...(init.headers ?? {}), ...OWN_CALLER_HEADERS } });
}
