// The command-line script: `quillop --help` and `quillop status`. The desktop executable
// hands command-line words over to it with QUILLOP_PORT set to the global sidecar's port.

import http from 'node:http';

const USAGE = `Usage: quillop <command>

Commands:
  status        show whether the Quillop global sidecar answers
  -h, --help    show this help
`;

const STATUS_TIMEOUT_MS = 2000;
// The sidecar answers only the app, which alone holds its caller secret; to anyone else it
// gives this refusal, which still shows that it runs.
const CALLER_REFUSAL = 'Forbidden: unknown caller';
const MAX_ANSWER_BYTES = 4096;

function probeHealth(port) {
  return new Promise((resolve) => {
    const request = http.get({ host: '127.0.0.1', port, path: '/health', timeout: STATUS_TIMEOUT_MS }, (response) => {
      const status = response.statusCode;
      if (status >= 200 && status < 300) {
        response.resume();
        resolve({ ok: true });
        return;
      }
      let body = '';
      response.setEncoding('utf8');
      response.on('data', (text) => {
        if (body.length <= MAX_ANSWER_BYTES) body += text;
      });
      response.on('end', () => resolve(status === 403 && body === CALLER_REFUSAL ? { ok: true } : { ok: false, reason: `HTTP ${status}` }));
      response.on('error', (error) => resolve({ ok: false, reason: error.code ?? error.message }));
    });
    request.on('timeout', () => request.destroy(new Error('timed out')));
    request.on('error', (error) => resolve({ ok: false, reason: error.code ?? error.message }));
  });
}

async function status() {
  const text = process.env.QUILLOP_PORT ?? '';
  if (!/^[0-9]{1,5}$/.test(text) || Number(text) < 1 || Number(text) > 65535) {
    process.stdout.write('Quillop global sidecar: not running (no port known; is the app running?)\n');
    return 1;
  }
  const port = Number(text);
  const result = await probeHealth(port);
  if (result.ok) {
    process.stdout.write(`Quillop global sidecar: reachable at http://127.0.0.1:${port}\n`);
    return 0;
  }
  process.stdout.write(`Quillop global sidecar: not reachable at http://127.0.0.1:${port} (${result.reason})\n`);
  return 1;
}

async function main(argv) {
  const word = argv[0];
  if (word === '--help' || word === '-h') {
    process.stdout.write(USAGE);
    return 0;
  }
  if (word === 'status') return status();
  process.stderr.write(USAGE);
  return 2;
}

process.exitCode = await main(process.argv.slice(2));
