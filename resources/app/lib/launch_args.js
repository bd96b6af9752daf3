// The launch contract as the sidecar sees it: the arguments the native side passes and the
// environment it sets. Parsing is strict so that a native-side change that breaks the
// contract fails loudly at start-up instead of producing a sidecar on the wrong port.

export class LaunchArgsError extends Error {
  constructor(message) {
    super(message);
    this.name = 'LaunchArgsError';
  }
}

const ROLES = new Set(['global', 'session']);

function parsePort(text) {
  if (text === undefined || !/^[0-9]{1,5}$/.test(text)) throw new LaunchArgsError(`invalid --port: ${text}`);
  const port = Number(text);
  if (port < 1 || port > 65535) throw new LaunchArgsError(`invalid --port: ${text}`);
  return port;
}

// argv: the arguments after the script path. Returns
// {port, marker, role, preWarm, agentDir, sessionId}.
export function parseLaunchArgs(argv) {
  const result = { port: null, marker: false, role: 'session', preWarm: true, agentDir: null, sessionId: null };
  for (let i = 0; i < argv.length; i += 1) {
    const arg = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new LaunchArgsError(`${arg} needs a value`);
      i += 1;
      return argv[i];
    };
    switch (arg) {
      case '--port':
        result.port = parsePort(value());
        break;
      case '--quillop-sidecar':
        result.marker = true;
        break;
      case '--sidecar-role': {
        const role = value();
        if (!ROLES.has(role)) throw new LaunchArgsError(`invalid --sidecar-role: ${role}`);
        result.role = role;
        break;
      }
      case '--no-pre-warm':
        result.preWarm = false;
        break;
      case '--agent-dir':
        result.agentDir = value();
        break;
      case '--session-id':
        result.sessionId = value();
        break;
      default:
        throw new LaunchArgsError(`unknown argument: ${arg}`);
    }
  }
  if (result.port === null) throw new LaunchArgsError('missing --port');
  if (result.agentDir === null) throw new LaunchArgsError('missing --agent-dir');
  return result;
}

function optionalPort(text) {
  if (text === undefined || text === '') return null;
  return /^[0-9]{1,5}$/.test(text) && Number(text) >= 1 && Number(text) <= 65535 ? Number(text) : null;
}

// The variables of the launch contract; absent ones are null. Authorities, the caller secret
// and the management API's token are kept out of anything that is printed (see
// `describeLaunch`).
export function readLaunchEnv(env) {
  const generation = env.QUILLOP_SIDECAR_GENERATION;
  return {
    managementPort: optionalPort(env.QUILLOP_MANAGEMENT_PORT),
    managementToken: env.QUILLOP_MANAGEMENT_TOKEN ? env.QUILLOP_MANAGEMENT_TOKEN : null,
    sidecarId: env.QUILLOP_SIDECAR_ID ?? null,
    generation: generation !== undefined && /^[0-9]+$/.test(generation) ? BigInt(generation) : null,
    runtime: env.QUILLOP_RUNTIME ?? null,
    runtimeSource: env.QUILLOP_RUNTIME_SOURCE ?? null,
    remoteAuthority: env.QUILLOP_REMOTE_AUTHORITY ? env.QUILLOP_REMOTE_AUTHORITY : null,
    sessionDeleteAuthority: env.QUILLOP_SESSION_DELETE_AUTHORITY ?? null,
    callerSecret: env.QUILLOP_SIDECAR_CALLER_SECRET ? env.QUILLOP_SIDECAR_CALLER_SECRET : null,
  };
}

// The variables only the sidecar itself may know: tools an agent runs inherit the process's
// environment, so these are taken out of it once read (a tool holding the remote authority
// could sign requests of its own to the "/remote/" routes).
export const SECRET_VARIABLES = ['QUILLOP_SIDECAR_CALLER_SECRET', 'QUILLOP_SESSION_DELETE_AUTHORITY', 'QUILLOP_REMOTE_AUTHORITY'];

// `readLaunchEnv(env)`, then the secret variables deleted from `env` (process.env at start).
export function takeLaunchEnv(env) {
  const launch = readLaunchEnv(env);
  for (const name of SECRET_VARIABLES) delete env[name];
  return launch;
}

// One line for the log; authorities, the caller secret and the management token appear only
// as present or absent.
export function describeLaunch(args, env) {
  return (
    `role=${args.role} port=${args.port} agentDir=${JSON.stringify(args.agentDir)}` +
    ` sidecarId=${JSON.stringify(env.sidecarId)} generation=${env.generation ?? 'none'}` +
    ` managementPort=${env.managementPort ?? 'none'}` +
    ` managementToken=${env.managementToken ? 'set' : 'none'}` +
    ` deleteAuthority=${env.sessionDeleteAuthority ? 'set' : 'none'}` +
    ` remoteAuthority=${env.remoteAuthority ? 'set' : 'none'}` +
    ` callerSecret=${env.callerSecret ? 'set' : 'none'}`
  );
}
