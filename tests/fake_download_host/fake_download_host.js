// A stand-in for the managed runtime's download host, for the native tests. Usage:
//   node fake_download_host.js STATE_DIR --cert PEM --key PEM [--host H] [--port P]
// It listens over HTTPS on H:P (127.0.0.1 and a free port by default), makes a fresh Ed25519
// signing key at start and writes its public key file, as standard base64, to
// STATE_DIR/public_key, then the port it got to STATE_DIR/port. Every request is appended
// to STATE_DIR/requests.jsonl as {method, path, at} (milliseconds since start).
//
// What it publishes, from STATE_DIR/script.json (read again for every request):
//   hostName        the host the manifest's URLs name (default "runtime-host.test")
//   platform        default "linux-x64"
//   artifact        path of the zip archive served as ".../<platform>/artifacts/codex-runtime.zip"
//   artifactFields  members merged into the manifest's artifact record (null removes one)
//   manifestFields  members merged into the manifest
//   legacy          sign with the legacy algorithm (the bytes themselves)
//   tamper          "artifact-byte": serve the archive with one byte flipped, manifest as made
//                   for the original; "artifact-rehash": the same, with the manifest's digest
//                   of the flipped archive but the original's signature; "manifest-edit":
//                   serve manifest bytes other than those signed
//   answers         {"manifest"|"signature"|"artifact": [answer, ...]}: served in turn, the last
//                   one repeating. An answer: {status, location, raw (the body instead of the
//                   file), contentLength ("none" sends no length, "over" one more than the
//                   body, a number as given), stallMs (before the head), trickle: {bytes,
//                   everyMs} (the body in pieces), stallBodyMs (after the head)}.
// Counters of `answers` start again whenever the script's text changes.

import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import crypto from 'node:crypto';

const args = process.argv.slice(2);
const stateDir = args[0];
function option(name, fallback) {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : fallback;
}
const host = option('--host', '127.0.0.1');
const port = Number(option('--port', '0'));
const started = Date.now();

const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
const keyId = crypto.randomBytes(8);
const rawPublic = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
const publicFile = 'untrusted comment: minisign public key ' + keyId.toString('hex').toUpperCase() + '\n' +
  Buffer.concat([Buffer.from('Ed'), keyId, rawPublic]).toString('base64') + '\n';

function signBase64(data, legacy) {
  const signed = legacy ? data : crypto.createHash('blake2b512').update(data).digest();
  const signature = crypto.sign(null, signed, privateKey);
  const comment = 'timestamp:' + Math.floor(Date.now() / 1000) + '\tfile:published';
  const global = crypto.sign(null, Buffer.concat([signature, Buffer.from(comment)]), privateKey);
  const text = 'untrusted comment: signature from the fake host\n' +
    Buffer.concat([Buffer.from(legacy ? 'Ed' : 'ED'), keyId, signature]).toString('base64') + '\n' +
    'trusted comment: ' + comment + '\n' + global.toString('base64') + '\n';
  return Buffer.from(text).toString('base64');
}

let scriptText = null;
let script = {};
let served = new Map();
function readScript() {
  let text = '{}';
  try { text = fs.readFileSync(path.join(stateDir, 'script.json'), 'utf8'); } catch { /* none yet */ }
  if (text !== scriptText) {
    scriptText = text;
    try { script = JSON.parse(text); } catch { script = {}; }
    served = new Map();
  }
}

function merge(target, fields) {
  for (const [key, value] of Object.entries(fields || {})) {
    if (value === null) delete target[key];
    else target[key] = value;
  }
  return target;
}

// Everything published, made afresh when the script or the archive changes.
let cached = null;
function publication() {
  let stamp = scriptText;
  if (script.artifact) {
    try {
      const info = fs.statSync(script.artifact);
      stamp += `\n${info.size}:${info.mtimeMs}`;
    } catch { /* published as empty */ }
  }
  if (cached && cached.stamp === stamp) return cached.value;
  cached = { stamp, value: makePublication() };
  return cached.value;
}

function makePublication() {
  const hostName = script.hostName || 'runtime-host.test';
  const platform = script.platform || 'linux-x64';
  const base = `https://${hostName}/runtimes/codex/sets/codex-0.146.0/${platform}`;
  const original = script.artifact ? fs.readFileSync(script.artifact) : Buffer.alloc(0);
  let archive = original;
  if (script.tamper === 'artifact-byte' || script.tamper === 'artifact-rehash') {
    archive = Buffer.from(original);
    archive[Math.floor(archive.length / 2)] ^= 0x01;
  }
  const digestOf = (data) => crypto.createHash('sha256').update(data).digest('hex');
  const artifact = merge({
    url: `${base}/artifacts/codex-runtime.zip`,
    sha256: digestOf(script.tamper === 'artifact-rehash' ? archive : original),
    signature: signBase64(original, script.legacy),
    signing: { type: 'minisign' },
    executableRelativePath: 'bin/codex',
    fileAllowlist: ['bin/codex'],
    archiveSizeBytes: original.length,
  }, script.artifactFields);
  const manifest = merge({
    schemaVersion: 1,
    runtimeSet: 'codex-0.146.0',
    codexVersion: '0.146.0',
    platform,
    artifacts: { [platform]: artifact },
  }, script.manifestFields);
  const signedManifest = Buffer.from(JSON.stringify(manifest, null, 2));
  let servedManifest = signedManifest;
  if (script.tamper === 'manifest-edit') {
    servedManifest = Buffer.from(JSON.stringify(merge(structuredClone(manifest), { runtimeSet: 'codex-0.146.0 ' }), null, 2));
  }
  return {
    prefix: `/runtimes/codex/sets/codex-0.146.0/${platform}`,
    manifest: servedManifest,
    signature: Buffer.from(signBase64(signedManifest, script.legacy) + '\n'),
    artifact: archive,
  };
}

function nextAnswer(name) {
  const list = (script.answers || {})[name];
  if (!Array.isArray(list) || list.length === 0) return {};
  const count = served.get(name) || 0;
  served.set(name, count + 1);
  return list[Math.min(count, list.length - 1)] || {};
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function answer(request, response) {
  readScript();
  fs.appendFileSync(path.join(stateDir, 'requests.jsonl'),
    JSON.stringify({ method: request.method, path: request.url, at: Date.now() - started }) + '\n');
  const published = publication();
  const url = request.url.split('?')[0];
  let name = null;
  if (url === `${published.prefix}/manifest-v1.json`) name = 'manifest';
  else if (url === `${published.prefix}/manifest-v1.json.sig`) name = 'signature';
  else if (url === `${published.prefix}/artifacts/codex-runtime.zip`) name = 'artifact';
  if (name === null) {
    response.writeHead(404, { 'Content-Type': 'text/plain' });
    response.end('not published');
    return;
  }
  const scripted = nextAnswer(name);
  const body = scripted.raw !== undefined ? Buffer.from(scripted.raw) : published[name];
  if (scripted.stallMs) await sleep(scripted.stallMs);
  const headers = { 'Content-Type': 'application/octet-stream' };
  if (scripted.location) headers.Location = scripted.location;
  if (scripted.contentLength === undefined) headers['Content-Length'] = body.length;
  else if (scripted.contentLength === 'over') headers['Content-Length'] = body.length + 1;
  else if (scripted.contentLength !== 'none') headers['Content-Length'] = scripted.contentLength;
  response.writeHead(scripted.status || 200, headers);
  if (typeof response.flushHeaders === 'function') response.flushHeaders();
  if (scripted.stallBodyMs) await sleep(scripted.stallBodyMs);
  if (scripted.trickle) {
    for (let at = 0; at < body.length; at += scripted.trickle.bytes) {
      if (response.destroyed) return;
      const piece = body.subarray(at, at + scripted.trickle.bytes);
      if (!response.write(piece)) await new Promise((resolve) => response.once('drain', resolve));
      await sleep(scripted.trickle.everyMs);
    }
    response.end();
    return;
  }
  response.end(body);
}

const server = https.createServer({
  cert: fs.readFileSync(option('--cert')),
  key: fs.readFileSync(option('--key')),
}, (request, response) => {
  answer(request, response).catch(() => response.destroy());
});
server.on('clientError', (error, socket) => socket.destroy());
server.listen(port, host, () => {
  fs.writeFileSync(path.join(stateDir, 'public_key'), Buffer.from(publicFile).toString('base64'));
  fs.writeFileSync(path.join(stateDir, 'port'), String(server.address().port));
});
process.on('SIGTERM', () => process.exit(0));
