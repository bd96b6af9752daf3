// The session's event stream and the chat turns that feed it. The interface opens GET
// "/api/events" (through the native relay) and gets server-sent events: a ": keep-alive"
// comment at once and then at every heartbeat, so that a quiet stream is told apart from a
// dead one, and every chat turn's "chat:message-start", "chat:message-delta" and
// "chat:message-complete" (or "chat:message-error") on every stream that is open. The
// turn-ending event carries the turn's end-of-turn record as `completionTerminal`.

import crypto from 'node:crypto';
import { claimUserQueryTurn, settleGoalTurn } from './goal_turns.js';
import { firstLine, recordTurnEnd, recordTurnStart } from './session_rows.js';

// The longest current step the remote activity shows of a chat turn's message.
const STEP_LIMIT = 200;
import { appendTranscriptLine } from './transcript.js';
import { ShapeError } from './wire_forms.js';

export const HEARTBEAT_MS = 15_000;
export const TIMING_SCALE_VARIABLE = 'QUILLOP_NET_TIMING_SCALE';
const KEEP_ALIVE = ': keep-alive\n\n';

// The scale integration tests give the native side's waits, applied to ours too: a positive
// decimal of at most 1000; 1 otherwise.
export function timingScale(env) {
  const text = env[TIMING_SCALE_VARIABLE];
  if (typeof text !== 'string' || !/^(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)$/.test(text)) return 1;
  const scale = Number(text);
  return scale > 0 && scale <= 1000 ? scale : 1;
}

// One event in the stream's wire form. `data` is written as JSON, which has no line break.
export function formatEvent(type, data) {
  return `event: ${type}\ndata: ${JSON.stringify(data)}\n\n`;
}

export class EventHub {
  constructor({ heartbeatMs = HEARTBEAT_MS } = {}) {
    this.heartbeatMs = heartbeatMs;
    this.streams = new Set();
  }

  open(request, response) {
    response.writeHead(200, {
      'content-type': 'text/event-stream',
      'cache-control': 'no-cache',
      connection: 'keep-alive',
    });
    response.flushHeaders();
    response.write(KEEP_ALIVE);
    const timer = setInterval(() => response.write(KEEP_ALIVE), this.heartbeatMs);
    const stream = { response, timer };
    this.streams.add(stream);
    const close = () => {
      clearInterval(timer);
      this.streams.delete(stream);
    };
    request.on('close', close);
    response.on('close', close);
  }

  broadcast(type, data) {
    const text = formatEvent(type, data);
    for (const { response } of this.streams) response.write(text);
  }

  close() {
    for (const { response, timer } of this.streams) {
      clearInterval(timer);
      response.end();
    }
    this.streams.clear();
  }
}

// A chat message that begins with this raises a decision instead of asking the agent: the
// turn waits until the decision is answered ("/remote/decisions/<requestId>") or the turn is
// stopped, and ends saying which choice was made.
export const CONFIRM_PREFIX = '/confirm ';

// POST "/api/chat/send": {"text": string, "sessionId"?: string}.
export function parseChatSend(value) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) throw new ShapeError('body must be an object');
  if (typeof value.text !== 'string' || value.text.trim() === '') throw new ShapeError('body.text must be a non-empty string');
  if (value.sessionId !== undefined && value.sessionId !== null && typeof value.sessionId !== 'string') {
    throw new ShapeError('body.sessionId must be a string');
  }
  return { text: value.text, sessionId: value.sessionId ?? null };
}

// The built-in chat agent's answer, cut into the pieces a model would stream.
export function deltasOf(text) {
  const words = text.split(/(?<= )/);
  const pieces = [];
  for (let i = 0; i < words.length; i += 4) pieces.push(words.slice(i, i + 4).join(''));
  return pieces;
}

// Starts a chat turn in `session` (a SessionService) and answers at once: 202 with the turn's
// ids, or the refusal (409 while a turn runs, 400/409 for a session this sidecar does not
// serve). The turn itself goes on after the answer, its events through `emit(type, data)`.
// `attachments`, when given, are the user-image store's records of the message's images: they
// stay with the message in the transcript and reach the agent with it.
export function startChatTurn(session, { text, sessionId, attachments }, emit) {
  const wanted = sessionId ?? session.sessionId ?? crypto.randomUUID();
  if (session.turn) return { status: 409, body: { accepted: false, error: `a turn is already running in session ${session.sessionId}` } };
  const refusal = session.claim(wanted);
  if (refusal) return { status: refusal.status, body: { accepted: false, error: refusal.reason } };
  const turnId = crypto.randomUUID();
  // Stoppable like every other turn: the abort reaches the agent and `ended` tells the stop
  // when the turn is over.
  let ended;
  session.turn = { turnId, kind: 'chat', abort: new AbortController(), step: firstLine(text, STEP_LIMIT), ended: new Promise((resolve) => { ended = resolve; }) };
  session.touchActivity?.();
  const live = session.turn;
  // After the answer has gone: the interface learns the turn id before its first event.
  setImmediate(() => {
    runChatTurn(session, { turnId, text, attachments, emit, signal: live.abort.signal })
      .catch((error) => session.log(`[turn] chat turn ${turnId} failed: ${error.message}`))
      .finally(() => ended());
  });
  return { status: 202, body: { accepted: true, sessionId: wanted, turnId } };
}

// The turn after its answer: start, the answer's pieces, then the end with its record. A
// failure anywhere ends the turn with "chat:message-error", so a started turn always ends.
// When the session has a goal, the message runs as a "user_query" turn of it (claimed under
// the chat turn's id, finalized once the turn ended); a refused claim leaves a plain chat turn.
async function runChatTurn(session, { turnId, text, attachments, emit, signal }) {
  const sessionId = session.sessionId;
  const withImages = Array.isArray(attachments) && attachments.length > 0 ? { attachments } : {};
  const payload = { text, sessionId, ...withImages };
  let outputText = null;
  let failure = null;
  emit('chat:message-start', { sessionId, turnId });
  const goalTurn = session.goalApi ? await claimUserQueryTurn(session.goalApi, { sessionId, queueId: turnId }, session.log) : null;
  const startedAt = session.now().getTime();
  try {
    await recordTurnStart(session.dataDir, { sessionId, agentDir: session.agentDir, env: session.env, promptText: text, initial: { source: 'desktop' }, now: session.now() });
    appendTranscriptLine(session.dataDir, sessionId, { role: 'user', content: text, turnId, timestamp: session.now().toISOString(), ...withImages });
    if (text.startsWith(CONFIRM_PREFIX)) {
      const choice = await session.awaitDecision({ kind: 'confirm', title: 'Confirm', summary: text.slice(CONFIRM_PREFIX.length) }, signal);
      outputText = choice === 'approve' ? 'approved' : 'rejected';
    } else {
      outputText = await session.agentTurn('chat', payload, signal);
    }
    // An answer that came in with the stop is not the turn's.
    if (signal?.aborted) throw new Error('the turn was stopped');
    for (const delta of deltasOf(outputText)) emit('chat:message-delta', { sessionId, turnId, delta });
    appendTranscriptLine(session.dataDir, sessionId, { role: 'assistant', content: outputText, turnId, timestamp: session.now().toISOString() });
    await recordTurnEnd(session.dataDir, { sessionId, outputText, now: session.now() });
  } catch (error) {
    failure = error instanceof Error ? error.message : String(error);
  }
  const ok = failure === null;
  const stopped = !ok && signal?.aborted === true;
  if (stopped) failure = 'the turn was stopped';
  session.finishTurn({ turnId, payload, kind: 'chat', exitReason: ok ? 'completed' : stopped ? 'stopped' : 'error', outputText: ok ? outputText : null, status: ok ? 'complete' : stopped ? 'stopped' : 'error' });
  const completionTerminal = session.lastTurn.terminal;
  // Settled once the session is idle again: the finalize arms the goal's next turn at once.
  if (goalTurn) {
    await settleGoalTurn(session.goalApi, {
      sessionId,
      goalId: goalTurn.goalId,
      queueId: goalTurn.queueId,
      aiCanExit: false,
      success: ok,
      error: failure,
      durationMs: Math.max(0, session.now().getTime() - startedAt),
    }, session.log);
  }
  if (ok) emit('chat:message-complete', { sessionId, turnId, text: outputText, completionTerminal });
  else emit('chat:message-error', { sessionId, turnId, error: failure, completionTerminal });
}
