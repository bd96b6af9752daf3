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

// The last `capacity` nonces accepted, in arrival order. `remember(nonce)` answers false for a
// nonce held now and true for any other, which it then holds, letting the oldest go once
// `capacity` are held. An open-addressing table over a ring of the nonces, rather than a Set:
// at a hundred thousand entries a Set costs several times as much for each nonce, as it
// hashes, grows and compacts its own table. Only nonces of correctly signed requests reach
// it, so nobody without the authority can choose what it holds.
export class NonceMemory {
  constructor(capacity) {
    if (!Number.isInteger(capacity) || capacity < 1) throw new RangeError(`nonce capacity must be a positive integer: ${capacity}`);
    this.capacity = capacity;
    // A table of at least twice the capacity, a power of two: probes stay short.
    let slots = 2;
    while (slots < 2 * capacity) slots *= 2;
    this.mask = slots - 1;
    // Each slot is 0 (empty) or 1 + the ring position of the nonce it holds.
    this.slots = new Int32Array(slots);
    this.ring = new Array(capacity);
    this.hashes = new Int32Array(capacity);
    this.next = 0;
    this.size = 0;
  }

  remember(nonce) {
    const hash = hashOf(nonce);
    const { slots, ring, hashes, mask } = this;
    let slot = hash & mask;
    for (let held = slots[slot]; held !== 0; held = slots[slot]) {
      if (hashes[held - 1] === hash && ring[held - 1] === nonce) return false;
      slot = (slot + 1) & mask;
    }
    if (this.size === this.capacity) {
      this.forget(this.next);
      // The removal may have moved entries of this run back: the free slot is looked for again.
      slot = hash & mask;
      while (slots[slot] !== 0) slot = (slot + 1) & mask;
    } else {
      this.size += 1;
    }
    slots[slot] = this.next + 1;
    hashes[this.next] = hash;
    ring[this.next] = nonce;
    this.next = (this.next + 1) % this.capacity;
    return true;
  }

  // Takes the nonce at ring position `position` out of the table. The entries after it in
  // its run move back into the gap where their probe would otherwise stop short of them.
  forget(position) {
    const { slots, hashes, mask } = this;
    let gap = hashes[position] & mask;
    while (slots[gap] !== position + 1) gap = (gap + 1) & mask;
    for (let slot = (gap + 1) & mask; slots[slot] !== 0; slot = (slot + 1) & mask) {
      const home = hashes[slots[slot] - 1] & mask;
      // The entry stays unless its home lies outside (gap, slot]: then the gap cuts its probe.
      if (((slot - home) & mask) >= ((slot - gap) & mask)) {
        slots[gap] = slots[slot];
        gap = slot;
      }
    }
    slots[gap] = 0;
    this.ring[position] = undefined;
  }
}

// FNV-1a over the text's UTF-16 code units, as a 32-bit integer.
function hashOf(text) {
  let hash = 0x811c9dc5 | 0;
  for (let i = 0; i < text.length; i += 1) hash = Math.imul(hash ^ text.charCodeAt(i), 0x01000193);
  return hash;
}

// A checker over `authority` (a text; without one every request is refused).
// `verify({method, url, header, body})` answers true once for a correctly signed request
// and remembers its nonce; false for a missing or malformed header, a wrong signature or a
// nonce already accepted.
export function createRemoteAuth(authority, { capacity = NONCE_MEMORY } = {}) {
  const accepted = new NonceMemory(capacity);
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
      // A nonce already held is refused; past capacity the oldest goes.
      return accepted.remember(nonce);
    },
    nonceCount: () => accepted.size,
  };
}
