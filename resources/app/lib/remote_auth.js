// The check of the device link's signed requests. Every request to a "/remote/" route carries
// "X-Quillop-Remote-Signature: <nonce>.<signature>", where the signature is the lower-case hex
// SHA-256 of five lines: the run's remote authority (handed over at launch, never sent),
// the nonce, the method as sent, the path as sent without its query, and the hex SHA-256 of
// the raw body bytes. Any local process can reach the port; only a holder of the authority
// can sign. A nonce once accepted is refused again (the header has no time stamp, so a
// recorded request could otherwise be replayed); the last NONCE_MEMORY accepted are kept.

import crypto from 'node:crypto';

export const REMOTE_PREFIX = '/remote/';
export const REMOTE_SIGNATURE_HEADER = 'x-quillop-remote-signature';
export const REMOTE_REFUSAL = 'remote signature missing or wrong';
export const NONCE_MEMORY = 100_000;
// The hex SHA-256 of a signature.
const SIGNATURE_CHARS = 64;

// crypto.hash, the one-shot form, where this Node.js has it: it costs a fraction of a Hash
// object for texts this short.
const oneShot = typeof crypto.hash === 'function' ? crypto.hash : null;

// `bytes` a Buffer, or a text hashed as its UTF-8 bytes.
export function hexSha256(bytes) {
  return oneShot ? oneShot('sha256', bytes, 'hex') : crypto.createHash('sha256').update(bytes, 'utf8').digest('hex');
}

// Most signed requests are GETs with no body: the digest of no bytes is worked out once.
const EMPTY_DIGEST = hexSha256(Buffer.alloc(0));

// The signature the native side computes for these inputs; `body` a Buffer or a string.
export function remoteSignature(authority, nonce, method, path, body) {
  const digest = body.length === 0 ? EMPTY_DIGEST : hexSha256(body);
  return hexSha256(`${authority}\n${nonce}\n${method}\n${path}\n${digest}`);
}

// The path of a request target without its query, exactly as sent (not decoded, "." and
// ".." segments left alone): what the native side signed.
export function signedPath(rawUrl) {
  const target = rawUrl ?? '/';
  const query = target.indexOf('?');
  return query === -1 ? target : target.slice(0, query);
}

// A checker over `authority` (a text; without one every request is refused).
// `verify({method, url, header, body})` answers true once for a correctly signed request
// and remembers its nonce; false for a missing or malformed header, a wrong signature or a
// nonce already accepted.
export function createRemoteAuth(authority, { capacity = NONCE_MEMORY } = {}) {
  const accepted = new Set();
  // The accepted nonces in arrival order, as a ring: the oldest is let go without walking the
  // Set from its start, which grows slow once many entries have left it.
  const order = new Array(capacity);
  let next = 0;
  const usable = typeof authority === 'string' && authority !== '';
  const presented = Buffer.alloc(SIGNATURE_CHARS);
  const expected = Buffer.alloc(SIGNATURE_CHARS);
  return {
    verify({ method, url, header, body }) {
      if (!usable || typeof header !== 'string') return false;
      const dot = header.indexOf('.');
      if (dot <= 0) return false;
      // A signature is SIGNATURE_CHARS hex digits: any other length is refused before any
      // digest is worked out (the length is no secret).
      if (header.length - dot - 1 !== SIGNATURE_CHARS) return false;
      const nonce = header.slice(0, dot);
      // The two texts' bytes go to buffers made once (a check runs to its end without
      // yielding, so one pair serves every request). The presented text is refused unless it
      // fills its buffer exactly: a text of other bytes (not ASCII) is longer in UTF-8, so it
      // fills the buffer only partly, or holds a byte no hex digit has.
      if (presented.utf8Write(header.slice(dot + 1)) !== SIGNATURE_CHARS) return false;
      expected.latin1Write(remoteSignature(authority, nonce, method, signedPath(url), body));
      // Constant time over equal lengths, so the answer time tells nothing of a near guess.
      if (!crypto.timingSafeEqual(presented, expected)) return false;
      // One look-up: a nonce already held leaves the size as it was, and is refused.
      const held = accepted.size;
      accepted.add(nonce);
      if (accepted.size === held) return false;
      // Past capacity the oldest goes (never the one just added: it was not held).
      if (held >= capacity) accepted.delete(order[next]);
      order[next] = nonce;
      next = (next + 1) % capacity;
      return true;
    },
    nonceCount: () => accepted.size,
  };
}
