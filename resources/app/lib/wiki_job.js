// The global sidecar's wiki job: "/api/wiki/start" takes a generation for one workspace and
// "/api/wiki/cancel" ends it. The generator is built in and deterministic: a sorted walk of
// the workspace, one module per top-level folder, five cards and two kinds of documents made
// from names, sizes and package.json scripts. The same tree gives the same bytes, so nothing
// here reads a clock or draws a random number.
//
// The job reports back to the native side through the management API: progress at each
// stage, then exactly one result. A cancelled job posts nothing more. Nothing follows a link
// inside the workspace, and no file is read beyond READ_LIMIT_BYTES.

import fs from 'node:fs';
import path from 'node:path';
import { createManagementClient } from './management_client.js';

export const FILE_LIMIT = 2000;
export const READ_LIMIT_BYTES = 256 * 1024;
export const POST_TRIES = 3;
const RETRY_PAUSE_MS = 250;
const MODULE_ID_LIMIT = 64;
const LIST_LIMIT = 50;

// Folders that never hold source; also every folder whose name begins with ".git".
export const SKIPPED_FOLDERS = new Set([
  'node_modules', '.git', 'target', 'dist', 'build', '.next', '.nuxt', '.venv', 'venv',
  '__pycache__', '.idea', '.vscode', '.cache', 'coverage', 'out', '.quillop',
]);

export const CARD_NAMES = ['overview', 'architecture', 'stack', 'conventions', 'commands'];
const ENGLISH_LABELS = {
  overview: 'Overview',
  architecture: 'Architecture',
  stack: 'Tech stack',
  conventions: 'Conventions',
  commands: 'Commands and configuration',
};

const TEXTS = {
  en: {
    files: (count, bytes) => `${count} file${count === 1 ? '' : 's'}, ${bytes} bytes.`,
    noFolders: 'All files lie directly in this module.',
    folders: 'Sub-folders:',
    kinds: 'File kinds:',
    noExtension: '(no extension)',
    tests: (count) => `${count} test file${count === 1 ? '' : 's'}.`,
    naming: (style) => `File names mostly use ${style}.`,
    noScripts: 'No package.json scripts.',
    scripts: (file) => `Scripts of ${file}:`,
    overviewTitle: 'Overview',
    modules: 'Modules:',
    more: (count) => `… and ${count} more.`,
  },
  zh: {
    files: (count, bytes) => `${count} 个文件，共 ${bytes} 字节。`,
    noFolders: '所有文件都直接位于本模块中。',
    folders: '子目录：',
    kinds: '文件类型：',
    noExtension: '（无扩展名）',
    tests: (count) => `${count} 个测试文件。`,
    naming: (style) => `文件名大多采用 ${style}。`,
    noScripts: '没有 package.json 脚本。',
    scripts: (file) => `${file} 的脚本：`,
    overviewTitle: '概览',
    modules: '模块：',
    more: (count) => `……另有 ${count} 项。`,
  },
};

const LANGUAGES = {
  '.c': 'C', '.h': 'C/C++', '.cc': 'C++', '.cpp': 'C++', '.hpp': 'C++', '.cs': 'C#', '.css': 'CSS',
  '.go': 'Go', '.html': 'HTML', '.java': 'Java', '.js': 'JavaScript', '.mjs': 'JavaScript',
  '.cjs': 'JavaScript', '.json': 'JSON', '.jsx': 'JavaScript', '.kt': 'Kotlin', '.md': 'Markdown',
  '.py': 'Python', '.rb': 'Ruby', '.rs': 'Rust', '.sh': 'Shell', '.swift': 'Swift', '.toml': 'TOML',
  '.ts': 'TypeScript', '.tsx': 'TypeScript', '.txt': 'Text', '.yaml': 'YAML', '.yml': 'YAML',
};

export class WalkError extends Error {}

function byBytes(a, b) {
  return Buffer.compare(Buffer.from(a, 'utf8'), Buffer.from(b, 'utf8'));
}

// Up to READ_LIMIT_BYTES of a regular file, opened without following a link; null when it
// cannot be read.
async function readHead(file) {
  let handle;
  try {
    handle = await fs.promises.open(file, fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW);
    const buffer = Buffer.alloc(READ_LIMIT_BYTES);
    let filled = 0;
    while (filled < buffer.length) {
      const { bytesRead } = await handle.read(buffer, filled, buffer.length - filled, filled);
      if (bytesRead === 0) break;
      filled += bytesRead;
    }
    return buffer.subarray(0, filled);
  } catch {
    return null;
  } finally {
    await handle?.close();
  }
}

// The workspace's files in walk order (names sorted by bytes, sub-folders entered where they
// sort), at most FILE_LIMIT: [{path, size, head}], where `head` is what was read (or null).
// Ignore files are the tooling's, not the project's, and are left out too. `alive()` false
// stops the walk early. A root that cannot be listed is a WalkError; deeper
// folders that cannot be listed are passed over.
export async function walkWorkspace(root, { alive = () => true } = {}) {
  const files = [];
  let stat;
  try {
    stat = await fs.promises.lstat(root);
  } catch (error) {
    throw new WalkError(`cannot read workspace: ${error.message}`);
  }
  if (!stat.isDirectory()) throw new WalkError('workspace path is not a directory');
  const visit = async (folder, relative, isRoot) => {
    let entries;
    try {
      entries = await fs.promises.readdir(folder);
    } catch (error) {
      if (isRoot) throw new WalkError(`cannot list workspace: ${error.message}`);
      return;
    }
    entries.sort(byBytes);
    for (const name of entries) {
      if (files.length >= FILE_LIMIT || !alive()) return;
      const full = path.join(folder, name);
      const rel = relative === '' ? name : `${relative}/${name}`;
      let entry;
      try {
        entry = await fs.promises.lstat(full);
      } catch {
        continue;
      }
      if (entry.isDirectory()) {
        if (SKIPPED_FOLDERS.has(name) || name.startsWith('.git')) continue;
        await visit(full, rel, false);
      } else if (entry.isFile() && name !== '.gitignore') {
        files.push({ path: rel, size: entry.size, head: await readHead(full) });
      }
    }
  };
  await visit(root, '', true);
  return files;
}

// A module id from a folder name: letters, digits, "-" and "_" kept, anything else "-",
// at most 64 characters; a name with nothing left becomes "module".
export function moduleIdFor(name) {
  const id = Array.from(name, (char) => (/^[A-Za-z0-9_-]$/.test(char) ? char : '-')).join('').slice(0, MODULE_ID_LIMIT);
  return id === '' ? 'module' : id;
}

// Makes `id` distinct from those in `taken` by a "-2", "-3", ... suffix, still ≤ 64.
function distinctId(id, taken) {
  if (!taken.has(id)) return id;
  for (let n = 2; ; n += 1) {
    const suffix = `-${n}`;
    const candidate = `${id.slice(0, MODULE_ID_LIMIT - suffix.length)}${suffix}`;
    if (!taken.has(candidate)) return candidate;
  }
}

// The modules of a walk: files directly in the workspace form "root", each top-level folder
// one module, in that order. [{id, title, folder, files}]
export function groupModules(files) {
  const rootFiles = files.filter((file) => !file.path.includes('/'));
  const byFolder = new Map();
  for (const file of files) {
    const slash = file.path.indexOf('/');
    if (slash < 0) continue;
    const folder = file.path.slice(0, slash);
    if (!byFolder.has(folder)) byFolder.set(folder, []);
    byFolder.get(folder).push(file);
  }
  const taken = new Set();
  const modules = [];
  if (rootFiles.length > 0) {
    taken.add('root');
    modules.push({ id: 'root', title: 'root', folder: '', files: rootFiles });
  }
  for (const folder of [...byFolder.keys()].sort(byBytes)) {
    const id = distinctId(moduleIdFor(folder), taken);
    taken.add(id);
    modules.push({ id, title: folder, folder, files: byFolder.get(folder) });
  }
  return modules;
}

function limitedList(items, text) {
  const lines = items.slice(0, LIST_LIMIT);
  if (items.length > LIST_LIMIT) lines.push(text.more(items.length - LIST_LIMIT));
  return lines;
}

function namingStyle(files) {
  const styles = { 'snake_case': 0, 'kebab-case': 0, camelCase: 0 };
  for (const file of files) {
    const stem = path.posix.basename(file.path).replace(/\..*$/, '');
    if (stem.includes('_')) styles.snake_case += 1;
    else if (stem.includes('-')) styles['kebab-case'] += 1;
    else if (/[a-z][A-Z]/.test(stem)) styles.camelCase += 1;
  }
  let best = null;
  for (const [style, count] of Object.entries(styles)) {
    if (count > 0 && (best === null || count > styles[best])) best = style;
  }
  return best;
}

function packageScripts(file) {
  if (!file.head) return null;
  try {
    const scripts = JSON.parse(file.head.toString('utf8')).scripts;
    if (scripts === null || typeof scripts !== 'object' || Array.isArray(scripts)) return null;
    return Object.keys(scripts).sort(byBytes).map((name) => [name, String(scripts[name])]);
  } catch {
    return null;
  }
}

function moduleCards(module, text) {
  const bytes = module.files.reduce((sum, file) => sum + file.size, 0);
  const inside = (file) => (module.folder === '' ? file.path : file.path.slice(module.folder.length + 1));
  const overview = [text.files(module.files.length, bytes), '', ...limitedList(module.files.map((file) => `- ${file.path} (${file.size})`), text)];

  const subFolders = new Map();
  for (const file of module.files) {
    const rest = inside(file);
    const slash = rest.indexOf('/');
    if (slash >= 0) subFolders.set(rest.slice(0, slash), (subFolders.get(rest.slice(0, slash)) ?? 0) + 1);
  }
  const architecture = subFolders.size === 0
    ? [text.noFolders]
    : [text.folders, ...limitedList([...subFolders.keys()].sort(byBytes).map((name) => `- ${name}/ (${subFolders.get(name)})`), text)];

  const kinds = new Map();
  for (const file of module.files) {
    const extension = path.posix.extname(file.path).toLowerCase();
    const kind = extension === '' ? text.noExtension : (LANGUAGES[extension] ?? extension);
    kinds.set(kind, (kinds.get(kind) ?? 0) + 1);
  }
  const stack = [text.kinds, ...[...kinds.keys()].sort(byBytes).map((kind) => `- ${kind}: ${kinds.get(kind)}`)];

  const tests = module.files.filter((file) => /test/i.test(path.posix.basename(file.path))).length;
  const style = namingStyle(module.files);
  const conventions = [text.tests(tests), ...(style ? [text.naming(style)] : [])];

  const commands = [];
  for (const file of module.files) {
    if (path.posix.basename(file.path) !== 'package.json') continue;
    const scripts = packageScripts(file);
    if (!scripts || scripts.length === 0) continue;
    if (commands.length > 0) commands.push('');
    commands.push(text.scripts(file.path), ...scripts.map(([name, command]) => `- \`npm run ${name}\`: \`${command}\``));
  }
  if (commands.length === 0) commands.push(text.noScripts);

  return {
    bytes,
    cards: {
      overview: overview.join('\n'),
      architecture: architecture.join('\n'),
      stack: stack.join('\n'),
      conventions: conventions.join('\n'),
      commands: commands.join('\n'),
    },
  };
}

// The artifact for a walk's files, without "usage".
export function buildArtifact(files, locale) {
  const text = TEXTS[locale] ?? TEXTS.zh;
  const groups = groupModules(files);
  const modules = groups.map((group) => {
    const { bytes, cards } = moduleCards(group, text);
    const module = {
      id: group.id,
      title: group.title,
      summary: text.files(group.files.length, bytes),
      scope: group.folder === '' ? '.' : `${group.folder}/`,
      dependsOn: [],
      relatedTo: [],
      sourceFiles: group.files.map((file) => file.path),
      cards,
    };
    if (locale === 'en') module.cardLabels = { ...ENGLISH_LABELS };
    return module;
  });
  const docs = [
    {
      path: 'overview.md',
      title: text.overviewTitle,
      content: [text.files(files.length, files.reduce((sum, file) => sum + file.size, 0)), '', text.modules,
        ...modules.map((module) => `- [${module.title}](modules/${module.id}.md): ${module.summary}`)].join('\n'),
      citations: files.filter((file) => !file.path.includes('/')).slice(0, LIST_LIMIT).map((file) => file.path),
    },
    ...modules.map((module) => ({
      path: `modules/${module.id}.md`,
      title: module.title,
      content: [module.summary, '', module.cards.overview.split('\n').slice(2).join('\n')].join('\n'),
      citations: module.sourceFiles.slice(0, LIST_LIMIT),
    })),
  ];
  return { locale, modules, docs };
}

// The five keys of a start request, checked in order; the first bad one is named.
export function checkStartBody(body) {
  if (body === null || typeof body !== 'object' || Array.isArray(body)) return 'body must be a JSON object';
  if (!Array.isArray(body.changedPaths) || !body.changedPaths.every((item) => typeof item === 'string')) {
    return 'changedPaths must be an array of text';
  }
  if (typeof body.generationId !== 'string' || body.generationId === '') return 'generationId must be non-empty text';
  if (body.locale !== 'zh' && body.locale !== 'en') return 'locale must be "zh" or "en"';
  if (body.mode !== 'full' && body.mode !== 'incremental') return 'mode must be "full" or "incremental"';
  if (typeof body.workspacePath !== 'string' || !path.isAbsolute(body.workspacePath)) {
    return 'workspacePath must be an absolute path';
  }
  return null;
}

function checkCancelBody(body) {
  if (body === null || typeof body !== 'object' || Array.isArray(body)) return 'body must be a JSON object';
  if (typeof body.generationId !== 'string' || body.generationId === '') return 'generationId must be non-empty text';
  if (typeof body.workspacePath !== 'string' || body.workspacePath === '') return 'workspacePath must be non-empty text';
  return null;
}

// options: {env (readLaunchEnv's answer), log, client (replaces the management client),
// retryPauseMs (the pause between two tries of a post)}.
export function createWikiJobs({ env, log = () => {}, client, retryPauseMs = RETRY_PAUSE_MS }) {
  const jobs = new Map();
  const configured = env.managementPort !== null && env.managementPort !== undefined && Boolean(env.managementToken);
  const management = client ?? (configured ? createManagementClient(env) : null);

  async function post(job, route, body) {
    for (let attempt = 1; attempt <= POST_TRIES; attempt += 1) {
      if (job.cancelled) return;
      try {
        const answer = await management.post(route, body);
        if (answer && answer.ok === false) log(`[wiki] ${route} refused: ${answer.error}`);
        return;
      } catch (error) {
        // A refusal of the body itself will not change on a second try.
        const final = error.status !== null && error.status !== undefined && error.status < 500;
        if (final || attempt === POST_TRIES) {
          log(`[wiki] ${route} failed: ${error.message}`);
          return;
        }
        await new Promise((resolve) => setTimeout(resolve, retryPauseMs));
      }
    }
  }

  async function run(job) {
    const ids = { workspacePath: job.workspacePath, generationId: job.generationId };
    const progress = (stage, done, total, current) => post(job, '/api/wiki/progress', {
      ...ids,
      progress: { stage, ...(current === undefined ? {} : { current }), done, total },
    });
    let files;
    try {
      files = await walkWorkspace(job.workspacePath, { alive: () => !job.cancelled });
    } catch (error) {
      await post(job, '/api/wiki/result', { ...ids, ok: false, failedModules: [], error: error.message });
      return;
    }
    if (job.cancelled) return;
    await progress('scan', files.length, files.length);
    const artifact = buildArtifact(files, job.locale);
    for (const [index, module] of artifact.modules.entries()) {
      await progress('modules', index, artifact.modules.length, module.id);
    }
    await progress('docs', 0, artifact.docs.length);
    const bytesRead = files.reduce((sum, file) => sum + (file.head ? file.head.length : 0), 0);
    const bytesWritten = Buffer.byteLength(JSON.stringify(artifact), 'utf8');
    artifact.usage = { inputTokens: Math.floor(bytesRead / 4), outputTokens: Math.floor(bytesWritten / 4) };
    await post(job, '/api/wiki/result', { ...ids, ok: true, failedModules: [], artifact });
  }

  function start(body) {
    const problem = checkStartBody(body);
    if (problem) return { status: 400, body: { error: problem } };
    if (jobs.has(body.workspacePath)) return { status: 409, body: { error: 'a wiki job is already running for this workspace' } };
    if (!management) return { status: 503, body: { error: 'management API not configured' } };
    const job = {
      workspacePath: body.workspacePath,
      generationId: body.generationId,
      locale: body.locale,
      mode: body.mode,
      cancelled: false,
    };
    jobs.set(job.workspacePath, job);
    log(`[wiki] job ${job.generationId} accepted (mode=${job.mode}, ${body.changedPaths.length} changed paths)`);
    // The job begins once the answer is on its way, so its first report cannot overtake it.
    setImmediate(() => {
      run(job)
        .catch((error) => log(`[wiki] job ${job.generationId} failed: ${error.message}`))
        .finally(() => {
          if (jobs.get(job.workspacePath) === job) jobs.delete(job.workspacePath);
        });
    });
    return { status: 202, body: { accepted: true } };
  }

  function cancel(body) {
    const problem = checkCancelBody(body);
    if (problem) return { status: 400, body: { error: problem } };
    const job = jobs.get(body.workspacePath);
    if (!job || job.generationId !== body.generationId) return { status: 200, body: { cancelled: false } };
    job.cancelled = true;
    jobs.delete(body.workspacePath);
    log(`[wiki] job ${job.generationId} cancelled`);
    return { status: 200, body: { cancelled: true } };
  }

  return {
    routes: {
      '/api/wiki/start': { method: 'POST', body: true, handle: start },
      '/api/wiki/cancel': { method: 'POST', body: true, handle: cancel },
    },
    // Ends every job; they post nothing more.
    close() {
      for (const job of jobs.values()) job.cancelled = true;
      jobs.clear();
    },
  };
}
