// The sidecar server: started by the desktop app with the launch contract's arguments and
// environment. Prints the logging marker on stdout once its logging is up, then serves.

import { describeLaunch, parseLaunchArgs, takeLaunchEnv } from './lib/launch_args.js';
import { createSidecarServer } from './lib/sidecar_server.js';

export const LOGGER_READY_MARKER = '[Logger] Unified logging initialized';

function logLine(line) {
  process.stdout.write(`${line}\n`);
}

async function main() {
  let args;
  try {
    args = parseLaunchArgs(process.argv.slice(2));
  } catch (error) {
    process.stderr.write(`[startup] ${error.message}\n`);
    process.exit(2);
  }
  // The secrets leave process.env here, before anything can start a child.
  const env = takeLaunchEnv(process.env);
  logLine(LOGGER_READY_MARKER);
  process.stderr.write(`[startup] sidecar ${describeLaunch(args, env)}\n`);

  const sidecar = createSidecarServer({ args, env, log: logLine });
  let stopping = false;
  const stop = (signal) => {
    if (stopping) return;
    stopping = true;
    process.stderr.write(`[startup] ${signal} received, shutting down\n`);
    sidecar.close().then(() => process.exit(0));
    // Open keep-alive sockets must not hold the exit up.
    setTimeout(() => process.exit(0), 2000).unref();
  };
  process.on('SIGTERM', () => stop('SIGTERM'));
  process.on('SIGINT', () => stop('SIGINT'));

  try {
    await sidecar.listen();
  } catch (error) {
    process.stderr.write(`failed to listen on 127.0.0.1:${args.port}: ${error.message}\n`);
    process.exit(1);
  }
}

await main();
