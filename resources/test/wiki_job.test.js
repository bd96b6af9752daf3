// The global sidecar's wiki job: the start request's checks and refusals, the reports it
// posts to a stand-in management API (stages, one result, three tries), the cancel that
// silences it, and the generator: sorted walk, skip list, file cap, module ids, same bytes
// for the same tree.

import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { CALLER_SECRET, ownFetch } from './own_caller.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const lib = path.join(here, '..', 'app', 'lib');
const { createSidecarServer } = await import(path.join(lib, 'sidecar_server.js'));
const { FILE_LIMIT, READ_LIMIT_BYTES, groupModules, moduleIdFor } = await import(path.join(lib, 'wiki_job.js'));

const TOKEN = 'wiki-test-token';
const scratchDirs = [];
const closers = [];
after(async () => {
  for (const close of closers) await close();
  for (const dir of scratchDirs) fs.rmSync(dir, { recursive: true, force: true });
});

function scratch() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillop-wiki-'));
  scratchDirs.push(dir);
  return fs.realpathSync(dir);
}

// Writes {relative path: text} below root.
function tree(root, files) {
  for (const [relative, text] of Object.entries(files)) {
    const file = path.join(root, relative);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, text);
  }
  return root;
}

// The bound only guards against hanging: a busy machine may need far more than the usual few
// milliseconds.
async function eventually(check, what) {
  for (let attempt = 0; attempt < 12000; attempt += 1) {
    if (await check()) return;
    await new Promise((resolve) => setImmediate(resolve));
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
  assert.fail(`timed out waiting for ${what}`);
}

// A stand-in management API recording every request. `script(request)` answers
// {status, body} or 'hold' (the answer waits for `release()`).
async function fakeManagement(script = () => ({ status: 200, body: { ok: true } })) {
  const requests = [];
  const held = [];
  const server = http.createServer((request, response) => {
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => {
      const entry = { url: request.url, headers: request.headers, body: JSON.parse(Buffer.concat(chunks).toString('utf8')) };
      requests.push(entry);
      const answer = script(entry);
      const send = ({ status, body }) => {
        response.writeHead(status, { 'content-type': 'application/json' });
        response.end(typeof body === 'string' ? body : JSON.stringify(body));
      };
      if (answer === 'hold') held.push(() => send({ status: 200, body: { ok: true } }));
      else send(answer);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  closers.push(() => new Promise((resolve) => {
    server.close(() => resolve());
    server.closeAllConnections();
  }));
  return {
    port: server.address().port,
    requests,
    held,
    release: () => held.splice(0).forEach((send) => send()),
    of: (generationId) => requests.filter((entry) => entry.body.generationId === generationId),
  };
}

async function globalSidecar(env) {
  const sidecar = createSidecarServer({
    args: { port: 0, role: 'global', agentDir: scratch(), sessionId: null, preWarm: true, marker: true },
    env: { generation: 1n, ...env, callerSecret: env.callerSecret ?? CALLER_SECRET },
    dataDir: scratch(),
    wikiRetryPauseMs: 0,
  });
  closers.push(() => sidecar.close());
  const port = await sidecar.listen();
  await eventually(() => sidecar.readiness.state !== 'starting', 'start-up');
  const post = async (route, body) => {
    const answer = await ownFetch(`http://127.0.0.1:${port}${route}`, { method: 'POST', body: typeof body === 'string' ? body : JSON.stringify(body) });
    return { status: answer.status, body: await answer.json() };
  };
  return { post };
}

async function setup(script) {
  const management = await fakeManagement(script);
  const sidecar = await globalSidecar({ managementPort: management.port, managementToken: TOKEN });
  return { management, ...sidecar };
}

let counter = 0;
function startBody(workspacePath, overrides = {}) {
  counter += 1;
  return {
    changedPaths: [],
    generationId: `00000000-0000-4000-8000-${String(counter).padStart(12, '0')}`,
    locale: 'en',
    mode: 'full',
    workspacePath,
    ...overrides,
  };
}

// Starts a job and waits for its result; answers the job's requests in order.
async function runJob(context, workspace, overrides) {
  const body = startBody(workspace, overrides);
  const answer = await context.post('/api/wiki/start', body);
  assert.deepEqual(answer, { status: 202, body: { accepted: true } });
  await eventually(() => context.management.of(body.generationId).some((entry) => entry.url === '/api/wiki/result'), 'the result');
  return { body, requests: context.management.of(body.generationId) };
}

const resultOf = (requests) => requests.find((entry) => entry.url === '/api/wiki/result').body;

test('a start request with a bad key is refused with 400 naming that key', async () => {
  const context = await setup();
  const workspace = scratch();
  const cases = [
    ['not JSON', '{', /invalid JSON body/],
    ['not an object', [1], /body must be a JSON object/],
    ['changedPaths missing', { ...startBody(workspace), changedPaths: undefined }, /changedPaths/],
    ['changedPaths with a number', startBody(workspace, { changedPaths: ['a', 3] }), /changedPaths/],
    ['generationId empty', startBody(workspace, { generationId: '' }), /generationId/],
    ['generationId a number', startBody(workspace, { generationId: 7 }), /generationId/],
    ['locale fr', startBody(workspace, { locale: 'fr' }), /locale/],
    ['mode auto', startBody(workspace, { mode: 'auto' }), /mode/],
    ['workspacePath relative', startBody(workspace, { workspacePath: 'relative/dir' }), /workspacePath/],
    ['workspacePath missing', startBody(undefined), /workspacePath/],
  ];
  for (const [name, body, message] of cases) {
    const answer = await context.post('/api/wiki/start', body);
    assert.equal(answer.status, 400, name);
    assert.match(answer.body.error, message, name);
  }
  assert.deepEqual(context.management.requests, [], 'a refused start posts nothing');
});

test('without the management port or its token a start answers 503', async () => {
  const cases = [
    ['no port', { managementPort: null, managementToken: TOKEN }],
    ['no token', { managementPort: 40000, managementToken: null }],
    ['neither', {}],
  ];
  for (const [name, env] of cases) {
    const sidecar = await globalSidecar(env);
    const answer = await sidecar.post('/api/wiki/start', startBody(scratch()));
    assert.deepEqual(answer, { status: 503, body: { error: 'management API not configured' } }, name);
  }
});

test('an accepted job posts scan, modules and docs progress, then one result', async () => {
  const context = await setup();
  const workspace = tree(scratch(), {
    'package.json': JSON.stringify({ scripts: { test: 'node --test', build: 'tsc' } }),
    'README.md': '# Hello\n',
    'src/main.js': 'console.log(1);\n',
    'src/util/str_tools.js': 'export {};\n',
    'docs/guide.md': 'guide\n',
  });
  const { body, requests } = await runJob(context, workspace);
  for (const entry of requests) {
    assert.equal(entry.headers.authorization, `Bearer ${TOKEN}`);
    assert.equal(entry.headers['x-quillop-sidecar-generation'], undefined, 'the wiki routes take no generation header');
    assert.equal(entry.body.workspacePath, workspace);
  }
  assert.deepEqual(requests.map((entry) => [entry.url, entry.body.progress]), [
    ['/api/wiki/progress', { stage: 'scan', done: 5, total: 5 }],
    ['/api/wiki/progress', { stage: 'modules', current: 'root', done: 0, total: 3 }],
    ['/api/wiki/progress', { stage: 'modules', current: 'docs', done: 1, total: 3 }],
    ['/api/wiki/progress', { stage: 'modules', current: 'src', done: 2, total: 3 }],
    ['/api/wiki/progress', { stage: 'docs', done: 0, total: 4 }],
    ['/api/wiki/result', undefined],
  ]);
  const result = resultOf(requests);
  assert.equal(result.generationId, body.generationId);
  assert.equal(result.ok, true);
  assert.deepEqual(result.failedModules, []);
  const { artifact } = result;
  assert.equal(artifact.locale, 'en');
  assert.deepEqual(artifact.modules.map((module) => [module.id, module.sourceFiles]), [
    ['root', ['README.md', 'package.json']],
    ['docs', ['docs/guide.md']],
    ['src', ['src/main.js', 'src/util/str_tools.js']],
  ]);
  const root = artifact.modules[0];
  assert.deepEqual(Object.keys(root.cards), ['overview', 'architecture', 'stack', 'conventions', 'commands']);
  assert.deepEqual(root.cardLabels, { overview: 'Overview', architecture: 'Architecture', stack: 'Tech stack', conventions: 'Conventions', commands: 'Commands and configuration' });
  assert.match(root.cards.commands, /`npm run build`: `tsc`\n- `npm run test`: `node --test`/);
  assert.match(artifact.modules[2].cards.architecture, /- util\/ \(1\)/);
  assert.deepEqual(artifact.docs.map((doc) => [doc.path, doc.citations]), [
    ['overview.md', ['README.md', 'package.json']],
    ['modules/root.md', ['README.md', 'package.json']],
    ['modules/docs.md', ['docs/guide.md']],
    ['modules/src.md', ['src/main.js', 'src/util/str_tools.js']],
  ]);
  const bytesRead = ['package.json', 'README.md', 'src/main.js', 'src/util/str_tools.js', 'docs/guide.md']
    .reduce((sum, file) => sum + fs.statSync(path.join(workspace, file)).size, 0);
  const { usage, ...written } = artifact;
  assert.deepEqual(usage, { inputTokens: Math.floor(bytesRead / 4), outputTokens: Math.floor(Buffer.byteLength(JSON.stringify(written)) / 4) });
});

test('the Chinese locale gets no English card labels', async () => {
  const context = await setup();
  const { requests } = await runJob(context, tree(scratch(), { 'a.txt': 'a' }), { locale: 'zh' });
  const { artifact } = resultOf(requests);
  assert.equal(artifact.locale, 'zh');
  assert.equal(artifact.modules[0].cardLabels, undefined);
});

test('a workspace that cannot be walked gives one result with ok false and the error', async () => {
  const context = await setup();
  const base = scratch();
  const cases = [
    ['missing', path.join(base, 'missing'), /cannot read workspace/],
    ['a file', tree(base, { 'file.txt': 'x' }) && path.join(base, 'file.txt'), /not a directory/],
  ];
  for (const [name, workspace, message] of cases) {
    const { requests } = await runJob(context, workspace);
    assert.deepEqual(requests.map((entry) => entry.url), ['/api/wiki/result'], name);
    const result = resultOf(requests);
    assert.equal(result.ok, false, name);
    assert.deepEqual(result.failedModules, [], name);
    assert.match(result.error, message, name);
    assert.equal(result.artifact, undefined, name);
  }
});

test('a second start for a workspace with a job is refused with 409; cancel silences the job', async () => {
  let holding = true;
  const context = await setup(() => (holding ? 'hold' : { status: 200, body: { ok: true } }));
  const workspace = tree(scratch(), { 'a.txt': 'a', 'sub/b.txt': 'b' });
  const first = startBody(workspace);
  assert.equal((await context.post('/api/wiki/start', first)).status, 202);
  await eventually(() => context.management.held.length === 1, 'the first report');

  const busy = await context.post('/api/wiki/start', startBody(workspace));
  assert.equal(busy.status, 409);
  assert.match(busy.body.error, /already running/);
  const elsewhere = startBody(tree(scratch(), { 'x.txt': 'x' }));
  assert.equal((await context.post('/api/wiki/start', elsewhere)).status, 202, 'another workspace is independent');

  const cancels = [
    ['another id', { generationId: 'other', workspacePath: workspace }, false],
    ['another workspace', { generationId: first.generationId, workspacePath: '/nowhere' }, false],
    ['the job', { generationId: first.generationId, workspacePath: workspace }, true],
    ['the job again', { generationId: first.generationId, workspacePath: workspace }, false],
  ];
  for (const [name, body, cancelled] of cancels) {
    assert.deepEqual(await context.post('/api/wiki/cancel', body), { status: 200, body: { cancelled } }, name);
  }
  const badCancel = await context.post('/api/wiki/cancel', { workspacePath: workspace });
  assert.equal(badCancel.status, 400);
  assert.match(badCancel.body.error, /generationId/);

  holding = false;
  context.management.release();
  // A new job for the same workspace runs to its result; by then the cancelled one, whose
  // only pending call has been answered, has had every chance to post.
  const { requests } = await runJob(context, workspace);
  assert.equal(resultOf(requests).ok, true);
  await eventually(() => context.management.of(elsewhere.generationId).some((entry) => entry.url === '/api/wiki/result'), 'the other job');
  assert.deepEqual(context.management.of(first.generationId).map((entry) => entry.body.progress), [{ stage: 'scan', done: 2, total: 2 }]);
});

test('a failing report is tried three times unless the API refuses the body', async () => {
  const cases = [
    ['server error', 500, 3],
    ['refused body', 422, 1],
  ];
  for (const [name, status, tries] of cases) {
    const context = await setup((entry) => (entry.body.progress?.stage === 'scan' ? { status, body: 'no' } : { status: 200, body: { ok: true } }));
    const { requests } = await runJob(context, tree(scratch(), { 'a.txt': 'a' }));
    assert.equal(requests.filter((entry) => entry.body.progress?.stage === 'scan').length, tries, name);
    assert.equal(resultOf(requests).ok, true, `${name}: the job carries on`);
  }
});

test('the walk skips tool folders, ignore files and links, caps files and reads at most 256 KiB each', async () => {
  const context = await setup();
  const workspace = tree(scratch(), {
    'node_modules/dep/index.js': 'x',
    'deep/node_modules/y.js': 'x',
    'node_modules2/kept.js': 'x',
    '.github/workflows/ci.yml': 'x',
    '.gitlab/x': 'x',
    '.git/HEAD': 'x',
    '.quillop/repowiki/manifest.json': '{}',
    'target/t': 'x', 'dist/d': 'x', 'build/b': 'x', '.next/n': 'x', '.nuxt/n': 'x', '.venv/v': 'x',
    'venv/v': 'x', '__pycache__/p': 'x', '.idea/i': 'x', '.vscode/v': 'x', '.cache/c': 'x',
    'coverage/c': 'x', 'out/o': 'x',
    'deep/a/b.txt': 'x',
    'deep/.gitignore': '*.txt\n',
    '.gitignore': 'a.txt\n',
    'B.txt': 'x',
    'a.txt': 'x',
  });
  fs.writeFileSync(path.join(workspace, 'big.bin'), Buffer.alloc(READ_LIMIT_BYTES + 1000, 1));
  fs.symlinkSync(path.join(workspace, 'a.txt'), path.join(workspace, 'link.txt'));
  fs.symlinkSync(path.join(workspace, 'deep'), path.join(workspace, 'linkdir'));
  const { requests } = await runJob(context, workspace);
  const { artifact } = resultOf(requests);
  assert.deepEqual(artifact.modules.flatMap((module) => module.sourceFiles),
    ['B.txt', 'a.txt', 'big.bin', 'deep/a/b.txt', 'node_modules2/kept.js']);
  assert.equal(artifact.usage.inputTokens, Math.floor((READ_LIMIT_BYTES + 4) / 4), 'the large file counts only what was read');

  const many = scratch();
  const names = Array.from({ length: FILE_LIMIT + 5 }, (_, index) => `f${String(index).padStart(4, '0')}.txt`);
  for (const name of names) fs.writeFileSync(path.join(many, name), '');
  fs.mkdirSync(path.join(many, 'zz'));
  fs.writeFileSync(path.join(many, 'zz', 'late.txt'), '');
  const capped = resultOf((await runJob(context, many)).requests).artifact;
  assert.deepEqual(capped.modules.map((module) => module.id), ['root'], 'files past the cap are not walked');
  assert.deepEqual(capped.modules[0].sourceFiles, names.slice(0, FILE_LIMIT));
});

test('the same tree gives the same result, whatever the times of its files', async () => {
  const context = await setup();
  const workspace = tree(scratch(), { 'package.json': '{"scripts":{"x":"y"}}', 'lib/a.js': 'a', 'lib/b/c.ts': 'c', 'z z/é.md': 'e' });
  const first = resultOf((await runJob(context, workspace, { generationId: 'same' })).requests);
  fs.utimesSync(path.join(workspace, 'lib/a.js'), new Date(2001, 1, 1), new Date(2001, 1, 1));
  context.management.requests.length = 0;
  const second = resultOf((await runJob(context, workspace, { generationId: 'same' })).requests);
  assert.equal(JSON.stringify(second), JSON.stringify(first));
  fs.writeFileSync(path.join(workspace, 'lib/a.js'), 'changed');
  context.management.requests.length = 0;
  const third = resultOf((await runJob(context, workspace, { generationId: 'same' })).requests);
  assert.notEqual(JSON.stringify(third), JSON.stringify(first), 'a change of content shows');
});

test('module ids keep to letters, digits, "-" and "_", at most 64, and stay distinct', () => {
  const ids = [
    ['src', 'src'],
    ['my.pkg', 'my-pkg'],
    ['with space', 'with-space'],
    ['中文', '--'],
    ['x'.repeat(70), 'x'.repeat(64)],
    ['ok_name-1', 'ok_name-1'],
  ];
  for (const [name, id] of ids) assert.equal(moduleIdFor(name), id, name);

  const files = ['top.txt', 'a.b/1', 'a-b/2', 'root/3', `${'y'.repeat(70)}/4`, `${'y'.repeat(66)}/5`].map((file) => ({ path: file, size: 1, head: null }));
  const modules = groupModules(files).map((module) => [module.id, module.title]);
  assert.deepEqual(modules, [
    ['root', 'root'],
    ['a-b', 'a-b'],
    ['a-b-2', 'a.b'],
    ['root-2', 'root'],
    ['y'.repeat(64), 'y'.repeat(66)],
    [`${'y'.repeat(62)}-2`, 'y'.repeat(70)],
  ]);
  for (const [id] of modules) assert.match(id, /^[A-Za-z0-9_-]{1,64}$/);
});
