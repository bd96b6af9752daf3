// The request and answer bodies the native side exchanges with a session sidecar. Every body
// is checked field by field before anything acts on it; a wrong shape throws a ShapeError
// whose message names the offending member, which the server returns as a 400 answer.
// Unknown members are ignored, so a newer caller still reaches an older sidecar.

export class ShapeError extends Error {
  constructor(message) {
    super(message);
    this.name = 'ShapeError';
  }
}

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

const TYPES = {
  string: [(v) => typeof v === 'string', 'a string'],
  boolean: [(v) => typeof v === 'boolean', 'a boolean'],
  u32: [(v) => Number.isInteger(v) && v >= 0 && v <= 0xffffffff, 'an unsigned 32-bit integer'],
  u64: [(v) => Number.isInteger(v) && v >= 0, 'an unsigned integer'],
  i64: [(v) => Number.isInteger(v), 'an integer'],
  object: [isObject, 'an object'],
  strings: [(v) => Array.isArray(v) && v.every((s) => typeof s === 'string'), 'an array of strings'],
  any: [() => true, 'any value'],
};

// fields: [key, type, presence] with presence 'required', 'optional' (absent or null means
// absent; left out of the result) or {default: value} (absent or null takes the default).
// `oneOf` in a fourth place limits a string to the listed texts.
function readRecord(value, path, fields) {
  if (!isObject(value)) throw new ShapeError(`${path} must be a JSON object`);
  const record = {};
  for (const [key, type, presence, oneOf] of fields) {
    const member = value[key];
    const where = `${path}.${key}`;
    if (member === undefined || (member === null && presence !== 'required')) {
      if (presence === 'required') throw new ShapeError(`${where} is required`);
      if (isObject(presence)) record[key] = presence.default;
      continue;
    }
    const [accepts, description] = TYPES[type];
    if (!accepts(member)) throw new ShapeError(`${where} must be ${description}`);
    if (oneOf && !oneOf.includes(member)) throw new ShapeError(`${where} must be one of ${oneOf.join(', ')}`);
    record[key] = member;
  }
  return record;
}

export function parseCronPayload(value) {
  const payload = readRecord(value, 'body', [
    ['taskId', 'string', 'required'],
    ['queueId', 'string', 'required'],
    ['prompt', 'string', 'required'],
    ['managedKind', 'string', 'optional'],
    ['initializeSession', 'boolean', 'required'],
    ['sessionId', 'string', 'optional'],
    ['aiCanExit', 'boolean', 'optional'],
    ['permissionMode', 'string', 'optional'],
    ['model', 'string', 'optional'],
    ['providerId', 'string', 'optional'],
    ['runtime', 'string', 'optional'],
    ['runtimeConfig', 'any', 'optional'],
    ['mcpEnabledServers', 'strings', 'optional'],
    ['runMode', 'string', 'optional'],
    ['intervalMinutes', 'u32', 'optional'],
    ['executionNumber', 'u32', 'optional'],
    ['scheduleKind', 'string', 'optional'],
    ['activationEvent', 'object', 'optional'],
  ]);
  if (payload.activationEvent !== undefined) payload.activationEvent = parseActivationEvent(payload.activationEvent, 'body.activationEvent');
  return payload;
}

// The detector-approved activation a task run carries: {event, handoff, reason, detectedAt}.
// What the detector wrote is data for the turn; nothing here is read as a path or a command.
export function parseActivationEvent(value, path) {
  const activation = readRecord(value, path, [
    ['event', 'any', 'required'],
    ['handoff', 'any', 'required'],
    ['reason', 'any', 'required'],
    ['detectedAt', 'i64', 'required'],
  ]);
  return {
    event: readRecord(activation.event, `${path}.event`, [
      ['id', 'string', 'required'],
      ['kind', 'string', 'required'],
      ['occurredAt', 'string', 'required'],
    ]),
    handoff: readRecord(activation.handoff, `${path}.handoff`, [
      ['summary', 'string', 'required'],
      ['text', 'string', 'optional'],
      ['data', 'object', 'optional'],
    ]),
    reason: readRecord(activation.reason, `${path}.reason`, [
      ['code', 'string', 'required'],
      ['message', 'string', 'required'],
    ]),
    detectedAt: activation.detectedAt,
  };
}

export function parseGoalPayload(value) {
  return readRecord(value, 'body', [
    ['goalId', 'string', 'required'],
    ['objective', 'string', 'required'],
    ['sessionId', 'string', 'required'],
    ['turnNumber', 'u32', 'required'],
    ['aiCanExit', 'boolean', 'required'],
    ['permissionMode', 'string', 'required'],
    ['queueId', 'string', 'required'],
    ['expectedControlRevision', 'u64', 'required'],
  ]);
}

export const INBOX_MESSAGE_KINDS = Object.freeze(['request', 'reply', 'event']);

// One inbox message with every member present: the defaults fill what the sender left out.
export function parseInboxMessage(value, path) {
  return readRecord(value, path, [
    ['messageId', 'string', 'required'],
    ['fromSessionId', 'string', 'required'],
    ['fromLabel', 'string', { default: '' }],
    ['toSessionId', 'string', 'required'],
    ['text', 'string', 'required'],
    ['replyBack', 'boolean', 'required'],
    ['timestampMs', 'i64', { default: 0 }],
    ['kind', 'string', { default: 'request' }, INBOX_MESSAGE_KINDS],
    ['inReplyTo', 'string', { default: null }],
    ['sessionEvent', 'any', { default: null }],
  ]);
}

export function parseDrainBody(value) {
  if (!isObject(value)) throw new ShapeError('body must be a JSON object');
  if (!Array.isArray(value.messages)) throw new ShapeError('body.messages must be an array');
  return value.messages.map((message, index) => {
    const path = `body.messages[${index}]`;
    const record = parseInboxMessage(message, path);
    if (record.messageId === '') throw new ShapeError(`${path}.messageId must not be empty`);
    return record;
  });
}

// "/task/stop": which task run to stop.
export function parseTaskStopBody(value) {
  return readRecord(value, 'body', [
    ['queueId', 'string', 'required'],
    ['taskId', 'string', 'required'],
  ]);
}

// "/goal/stop": the goal whose turn to stop, and that turn's queue id; a missing or null
// queue id names any turn of the goal.
export function parseGoalStopBody(value) {
  const body = readRecord(value, 'body', [
    ['goalId', 'string', 'required'],
    ['queueId', 'string', { default: null }],
  ]);
  return body;
}

export function parseWatchRegistration(value) {
  const body = readRecord(value, 'body', [
    ['observedSidecarState', 'string', 'required'],
    ['targetLabel', 'string', 'required'],
    ['targetSessionId', 'string', 'required'],
    ['watchId', 'string', 'required'],
    ['watcherResumeWorkspacePath', 'string', { default: null }],
    ['watcherSessionId', 'string', 'required'],
  ]);
  if (body.watchId === '') throw new ShapeError('body.watchId must not be empty');
  return body;
}

// The answer to both turn routes, every member written in its fixed order.
// "/api/memory/update": the run of the native memory batch that asks, and the session whose
// memory to update.
export function parseMemoryUpdateBody(value) {
  return readRecord(value, 'body', [
    ['queueId', 'string', 'required'],
    ['sessionId', 'string', 'required'],
    ['source', 'string', 'required'],
    ['taskId', 'string', 'required'],
  ]);
}

// Every answer of "/api/memory/update": {status, reason?, terminationUnconfirmed}.
export function memoryUpdateResponse(status, reason = null, terminationUnconfirmed = false) {
  return { status, ...(reason === null ? {} : { reason }), terminationUnconfirmed };
}

export function turnResponse({ success, error = null, sessionId = null, exitReason = null, turnDispatched, aiRequestedExit = null, outputText = null }) {
  return { success, error, sessionId, exitReason, turnDispatched, aiRequestedExit, outputText, terminationUnconfirmed: false };
}
