// Files that a session's tools leave for the user: `sessions/<sessionId>/tool-attachments/
// <callId>/<name>` in the data folder. The native side fetches them, for display or export,
// with GET "/api/attachment/tool/<sessionId>/<callId>/<name>" from this session's sidecar.
// Each segment is percent-decoded and must be one plain path component; nothing outside the
// session's own folder is served and no symbolic link is followed on the way, so a link
// planted in the folder cannot hand out a file elsewhere.

import fs from 'node:fs';
import path from 'node:path';

export const TOOL_ATTACHMENT_PREFIX = '/api/attachment/tool/';

const CONTENT_TYPES = new Map([
  ['png', 'image/png'],
  ['jpg', 'image/jpeg'],
  ['jpeg', 'image/jpeg'],
  ['gif', 'image/gif'],
  ['webp', 'image/webp'],
  ['svg', 'image/svg+xml'],
  ['bmp', 'image/bmp'],
  ['ico', 'image/x-icon'],
  ['tif', 'image/tiff'],
  ['tiff', 'image/tiff'],
  ['avif', 'image/avif'],
  ['pdf', 'application/pdf'],
  ['json', 'application/json'],
  ['txt', 'text/plain; charset=utf-8'],
  ['md', 'text/markdown; charset=utf-8'],
  ['csv', 'text/csv; charset=utf-8'],
]);

// The folder of one session's tool attachments.
export function toolAttachmentsDir(dataDir, sessionId) {
  return path.join(dataDir, 'sessions', sessionId, 'tool-attachments');
}

// Whether `text` may become one path component: not empty, not "." or "..", no ".." anywhere,
// no "/" or "\", no character below U+0020.
export function isSafeSegment(text) {
  if (typeof text !== 'string' || text === '' || text.includes('..') || text === '.') return false;
  for (let i = 0; i < text.length; i += 1) {
    const code = text.charCodeAt(i);
    if (code < 0x20 || code === 0x2f || code === 0x5c) return false;
  }
  return true;
}

// The type of a file by its lower-cased extension; application/octet-stream when unknown.
export function contentTypeFor(name) {
  const dot = name.lastIndexOf('.');
  if (dot <= 0) return 'application/octet-stream';
  return CONTENT_TYPES.get(name.slice(dot + 1).toLowerCase()) ?? 'application/octet-stream';
}

function sendError(response, status, message) {
  const text = JSON.stringify({ error: message });
  response.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
  response.end(text);
}

// The three decoded segments of `rest` (the raw path after the prefix, without its query),
// or a refusal: 404 for another number of segments, 400 for a malformed or unsafe one.
export function parseToolAttachmentPath(rest) {
  const pieces = rest.split('/');
  if (pieces.length !== 3) return { status: 404, error: 'not found' };
  const decoded = [];
  for (const piece of pieces) {
    let text;
    try {
      text = decodeURIComponent(piece);
    } catch {
      return { status: 400, error: 'invalid attachment path' };
    }
    if (!isSafeSegment(text)) return { status: 400, error: 'invalid attachment path' };
    decoded.push(text);
  }
  const [sessionId, callId, name] = decoded;
  return { sessionId, callId, name };
}

// True when `dir` is a real folder, not a link to one.
function isRealFolder(dir) {
  try {
    return fs.lstatSync(dir).isDirectory();
  } catch {
    return false;
  }
}

// Serves GET "/api/attachment/tool/..." for the sidecar of `ownSessionId`; `rawPath` is the
// request's path as sent, without query or fragment.
export function serveToolAttachment(dataDir, ownSessionId, rawPath, response) {
  const parsed = parseToolAttachmentPath(rawPath.slice(TOOL_ATTACHMENT_PREFIX.length));
  if (parsed.error) return sendError(response, parsed.status, parsed.error);
  if (parsed.sessionId !== ownSessionId) return sendError(response, 404, 'not found');

  // Every folder on the way below the data folder is checked without following a link; the
  // file itself is opened without following one, and without waiting on a named pipe.
  const sessionDir = path.join(dataDir, 'sessions', parsed.sessionId);
  const attachmentsDir = path.join(sessionDir, 'tool-attachments');
  const callDir = path.join(attachmentsDir, parsed.callId);
  if (![sessionDir, attachmentsDir, callDir].every(isRealFolder)) return sendError(response, 404, 'not found');
  let fd;
  let size;
  try {
    fd = fs.openSync(path.join(callDir, parsed.name), fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW | fs.constants.O_NONBLOCK);
    const status = fs.fstatSync(fd);
    if (!status.isFile()) throw new Error('not a regular file');
    size = status.size;
  } catch {
    if (fd !== undefined) fs.closeSync(fd);
    return sendError(response, 404, 'not found');
  }
  response.writeHead(200, {
    'content-type': contentTypeFor(parsed.name),
    'content-length': size,
    'cache-control': 'private, max-age=3600',
  });
  if (size === 0) {
    fs.closeSync(fd);
    response.end();
    return undefined;
  }
  // Only the bytes announced: a file that grows meanwhile must not overrun Content-Length.
  fs.createReadStream(null, { fd, end: size - 1 }).on('error', () => response.destroy()).pipe(response);
  return undefined;
}
