// The proxy settings the native side pushes to a running sidecar (POST /api/proxy/set):
// {"enabled", "protocol"?, "host"?, "port"?, "scope"}. A body is taken whole or not at all;
// the last one taken is what the sidecar's own outgoing requests follow.

import { ShapeError } from './wire_forms.js';

const PROTOCOLS = ['http', 'https', 'socks5'];

function isPlainObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function parseScope(scope) {
  if (!isPlainObject(scope)) throw new ShapeError('scope must be an object');
  if (scope.mode === 'all') return { mode: 'all' };
  if (scope.mode !== 'custom') throw new ShapeError('scope.mode must be "all" or "custom"');
  const general = scope.generalRequests;
  if (general !== undefined && general !== null && typeof general !== 'boolean') {
    throw new ShapeError('scope.generalRequests must be a boolean');
  }
  const ids = scope.providerIds ?? [];
  if (!Array.isArray(ids) || !ids.every((id) => typeof id === 'string')) {
    throw new ShapeError('scope.providerIds must be a list of strings');
  }
  return { mode: 'custom', generalRequests: general ?? true, providerIds: [...ids] };
}

// The settings as kept, or ShapeError naming the first member that is wrong. An invalid
// protocol or port is taken with "enabled" false, as the native side sends it.
export function parseProxySettings(body) {
  if (!isPlainObject(body)) throw new ShapeError('proxy settings must be an object');
  if (typeof body.enabled !== 'boolean') throw new ShapeError('enabled must be a boolean');
  const settings = { enabled: body.enabled };
  if (body.protocol !== undefined) {
    if (typeof body.protocol !== 'string') throw new ShapeError('protocol must be a string');
    settings.protocol = body.protocol;
  }
  if (body.host !== undefined) {
    if (typeof body.host !== 'string') throw new ShapeError('host must be a string');
    settings.host = body.host;
  }
  if (body.port !== undefined) {
    if (!Number.isInteger(body.port) || body.port < 0 || body.port > 65535) {
      throw new ShapeError('port must be an integer from 0 to 65535');
    }
    settings.port = body.port;
  }
  settings.scope = body.scope === undefined ? { mode: 'all' } : parseScope(body.scope);
  if (settings.enabled && ((settings.protocol && !PROTOCOLS.includes(settings.protocol)) || settings.port === 0)) {
    settings.enabled = false;
  }
  return settings;
}
