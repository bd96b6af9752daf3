// The user-image store: `attachments/<sessionId>/<uuid>.<ext>` in the data folder, the same
// folder the native side copies the user's chosen images into. The device link lands the
// images a controller uploaded here; the answer is the store's record of the copy, by which
// the message then refers to it. A copy is created exclusively under a fresh random name and
// never rewritten; the name a caller gives is kept as text in the record only, and nothing the
// caller sends takes part in the path but the session id, which must be this sidecar's own.

import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

// The largest image the store takes, as for the user's own files.
export const MAX_IMAGE_BYTES = 10 * 1024 * 1024;

// The stored extension of every type the store knows; any other type is refused.
export const STORED_EXTENSION = Object.freeze(new Map([
  ['image/png', 'png'],
  ['image/jpeg', 'jpeg'],
  ['image/gif', 'gif'],
  ['image/webp', 'webp'],
  ['image/svg+xml', 'svg'],
  ['image/bmp', 'bmp'],
  ['image/x-icon', 'ico'],
  ['image/tiff', 'tiff'],
  ['image/avif', 'avif'],
]));

// Standard Base64 with padding, nothing else (no white space, no URL alphabet): the decoder of
// Node.js would otherwise skip what it does not know and store other bytes than were sent.
// One character class and a length test: a pattern of groups would recurse over a text of
// megabytes and overflow the stack.
const BASE64 = /^[A-Za-z0-9+/]*={0,2}$/;

export class ImageStoreError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

export function attachmentsDir(dataDir) {
  return path.join(dataDir, 'attachments');
}

// The display form of a given name: surrounding white space removed, and each character that
// a file name on some system cannot hold (and every control character) turned into "_".
export function displayName(raw) {
  return raw.trim().replace(/["*/:<>?\\|\u0000-\u001f\u007f]/g, '_');
}

// The bytes of a Base64 text; null when it is not standard padded Base64.
export function decodeBase64(text) {
  if (typeof text !== 'string' || text.length % 4 !== 0 || !BASE64.test(text)) return null;
  return Buffer.from(text, 'base64');
}

// Stores `bytes` of `mimeType` for `sessionId` (already checked to be a plain path component)
// and answers the record {id, name, mimeType, sizeBytes, relativePath}. ImageStoreError 415
// for a type the store does not know, 400 for no bytes, 413 for more than the store takes.
export function storeImage(dataDir, { sessionId, mimeType, name, bytes }) {
  const extension = STORED_EXTENSION.get(mimeType);
  if (extension === undefined) throw new ImageStoreError(415, `unsupported image type: ${JSON.stringify(mimeType)}`);
  if (bytes.length === 0) throw new ImageStoreError(400, 'the image has no bytes');
  if (bytes.length > MAX_IMAGE_BYTES) throw new ImageStoreError(413, `the image is larger than ${MAX_IMAGE_BYTES} bytes`);
  const folder = path.join(attachmentsDir(dataDir), sessionId);
  fs.mkdirSync(folder, { recursive: true });
  const id = crypto.randomUUID();
  const fileName = `${id}.${extension}`;
  // "wx": a file already there is never overwritten, whatever put it there.
  fs.writeFileSync(path.join(folder, fileName), bytes, { flag: 'wx', mode: 0o666 });
  return { id, name: displayName(name), mimeType, sizeBytes: bytes.length, relativePath: `${sessionId}/${fileName}` };
}
