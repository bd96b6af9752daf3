// The one chat session a session sidecar serves: its turn state, its inbox and the watches
// other sessions registered on it. The session is the one named at launch; a sidecar started
// without one (a session that has no id yet) takes the first session a turn or an inbox
// message names and serves only that session from then on.
//
// Turns run one at a time, on the sidecar's small deterministic built-in agent unless the
// caller hands in another `agentTurn`. Watches live only in memory: they end when the turn
// they wait for ends.
//
// A task's run may be stopped by its queue id, a goal's turn by its goal (and queue id): a
// live turn is aborted through the signal its agent got and the stop answers once the turn
// has ended. A task's stop can also arrive before the run's turn does (the app stopped the
// run while it was starting this sidecar); that queue id is then refused for a while, so a
// turn already on its way is never run unsupervised.
//
// Before a task turn's agent starts, the native side confirms that the run is still this
// sidecar's (`authorizeTurn`, by default a call of its management API with this launch's
// token and generation); a refusal, or a call that cannot be made, ends the turn before
// anything is written. A goal turn is claimed the same way (`goalApi`, goal_turns.js) and,
// once it ran, settled through the same API before its answer goes back; a turn stopped by
// "/goal/stop" is not settled here, since the native side that stopped it withdraws it.

import crypto from 'node:crypto';
import { createManagementClient } from './management_client.js';
import { claimGoalTurn, giveBackGoalTurn, managementGoalApi, settleGoalTurn } from './goal_turns.js';
import { isValidSessionId } from './sessions_store.js';
import { TranscriptTail, appendTranscriptLine, readTranscriptLines } from './transcript.js';
import { firstLine, recordTurnEnd, recordTurnStart } from './session_rows.js';
import { memoryUpdateResponse, turnResponse } from './wire_forms.js';
import { MEMORY_TURN_LIMIT_MS, appendDailyNote, humanMessagesSinceMarker, markerLine, readUpdateMemoryFile } from './memory_update.js';

const MAX_WATCHES = 1000;
const SUMMARY_LIMIT = 200;
// How long a queue id stopped before its turn arrived stays refused.
export const STOPPED_QUEUE_REFUSAL_MS = 60_000;
// How long a stop waits for an aborted turn to end before it reports the turn as not stopped
// (well inside the app's own limit for the whole exchange).
export const STOP_WAIT_MS = 30_000;
const MAX_STOPPED_QUEUES = 1000;
const MAX_RAN_QUEUES = 256;

export class TurnStoppedError extends Error {
  constructor() {
    super('the turn was stopped');
    this.name = 'TurnStoppedError';
  }
}

// The built-in agent: it answers with a fixed summary of what it was asked.
export async function builtinTurn(kind, payload, signal) {
  if (signal?.aborted) throw new TurnStoppedError();
  if (kind === 'memory') {
    const note = appendDailyNote(payload.workspacePath, payload.messages, payload.now);
    return note === null ? 'Memory update: nothing new to note.' : `Memory update: ${payload.messages.length} message(s) noted in ${note}.`;
  }
  if (kind === 'chat') return `You said: ${firstLine(payload.text, SUMMARY_LIMIT)}`;
  if (kind === 'goal') {
    return `Goal ${payload.goalId} turn ${payload.turnNumber} done. Objective: ${firstLine(payload.objective, SUMMARY_LIMIT)}`;
  }
  const done = `Task ${payload.taskId} run done. Prompt: ${firstLine(payload.prompt, SUMMARY_LIMIT)}`;
  const activation = payload.activationEvent;
  if (!activation) return done;
  return `${done} Activation event: ${firstLine(activation.event.id, SUMMARY_LIMIT)}. Hand-off: ${firstLine(activation.handoff.summary, SUMMARY_LIMIT)}`;
}

const TURN_KINDS = {
  cron: {
    text: (payload) => payload.prompt,
    owner: (payload) => ({ kind: 'task', id: payload.taskId }),
    surface: 'cron',
  },
  goal: {
    text: (payload) => payload.objective,
    owner: (payload) => ({ kind: 'goal', id: payload.goalId }),
    surface: 'goal',
  },
  // The native memory batch's update of the session's memory, under its task's run.
  memory: {
    owner: (payload) => ({ kind: 'task', id: payload.taskId }),
    surface: 'cron',
  },
  // The interface's own turns: nobody owns them, the user started them.
  chat: { owner: () => null, originKind: 'user', surface: 'chat' },
};

export const TURN_AUTHORIZE_PATH = '/api/task/turn/authorize';

// Asks the management API whether the task run {taskId, queueId, sessionId} may start here.
// Answers null when it may, else the text the turn is refused with: the refusal's code and
// error, or the reason the call could not be made (no port, no answer).
export function managementTurnAuthorizer(launchEnv) {
  const client = createManagementClient(launchEnv ?? {});
  return async ({ taskId, queueId, sessionId }) => {
    let answer;
    try {
      answer = await client.post(TURN_AUTHORIZE_PATH, { taskId, queueId, sessionId }, { forSidecar: true });
    } catch (error) {
      return `authorization_failed: ${error.message}`;
    }
    if (answer !== null && typeof answer === 'object' && answer.ok === true) return null;
    const code = typeof answer?.code === 'string' ? answer.code : 'authorization_refused';
    const text = typeof answer?.error === 'string' ? answer.error : 'the task turn was not authorized';
    return `${code}: ${text}`;
  };
}

// A transcript line as a remote step: its role, its text (an inbox message's own text) and
// its time.
function stepOf(line) {
  const role = typeof line.role === 'string' ? line.role : '';
  let text = '';
  if (typeof line.content === 'string') text = line.content;
  else if (typeof line.message?.text === 'string') text = line.message.text;
  else if (typeof line.message?.content === 'string') text = line.message.content;
  const at = typeof line.timestamp === 'string' ? line.timestamp : typeof line.receivedAt === 'string' ? line.receivedAt : '';
  return { role, text, at };
}

// The recent steps of a session without a transcript (or before it has an id).
const NO_STEPS = Object.freeze({ steps: Object.freeze([]), lastAt: '', text: '[]' });

// Members a task run sets on its session when it initializes it.
const INITIALIZE_MEMBERS = ['model', 'providerId', 'permissionMode', 'runtimeConfig', 'mcpEnabledServers'];

export class SessionService {
  constructor({ dataDir, agentDir, env, sessionId = null, log = () => {}, agentTurn = builtinTurn, now = () => new Date(), stopWaitMs = STOP_WAIT_MS, authorizeTurn, goalApi, memoryTurnLimitMs = MEMORY_TURN_LIMIT_MS }) {
    Object.assign(this, { dataDir, agentDir, env, log, agentTurn, now, stopWaitMs, memoryTurnLimitMs });
    this.authorizeTurn = authorizeTurn ?? managementTurnAuthorizer(env);
    this.goalApi = goalApi ?? managementGoalApi(env);
    this.sessionId = null;
    this.launchSessionId = sessionId;
    this.turn = null;
    this.lastTurn = null;
    this.inboxIds = new Set();
    this.watches = new Map();
    // queue id -> the time (ms) until which its turn is refused.
    this.stoppedQueues = new Map();
    // The queue ids of the task turns this sidecar has run, newest last.
    this.ranQueues = new Set();
    // When a turn last started or ended here (ISO text), for the remote activity.
    this.activityAt = null;
    // The decisions the running turn waits for: request id -> {requestId, kind, title,
    // summary, settle(choice)}. An answered or abandoned one leaves at once.
    this.decisions = new Map();
    // limit -> the recent steps of the remote detail as last read (see recentSteps).
    this.tails = new Map();
    // The last detail's JSON text with the values it was written from (see remoteDetailText),
    // or null.
    this.keptDetail = null;
  }

  // Raises a decision and waits for its choice ("approve" or "reject"); a stop of the turn
  // (`signal`) withdraws it and rejects with TurnStoppedError, so no turn waits past its stop.
  awaitDecision({ kind, title, summary }, signal) {
    if (signal?.aborted) return Promise.reject(new TurnStoppedError());
    const requestId = crypto.randomUUID();
    return new Promise((resolve, reject) => {
      const onAbort = () => {
        this.decisions.delete(requestId);
        this.touchActivity();
        reject(new TurnStoppedError());
      };
      this.decisions.set(requestId, {
        requestId,
        kind,
        title,
        summary,
        settle: (choice) => {
          signal?.removeEventListener('abort', onAbort);
          this.decisions.delete(requestId);
          this.touchActivity();
          resolve(choice);
        },
      });
      signal?.addEventListener('abort', onAbort, { once: true });
      this.touchActivity();
      this.log(`[decision] ${this.sessionId} waits for decision ${requestId} (${kind})`);
    });
  }

  // Answers a waiting decision; false when none waits under that id (never raised, already
  // answered, or withdrawn by a stop).
  answerDecision(requestId, choice) {
    const pending = this.decisions.get(requestId);
    if (!pending) return false;
    this.log(`[decision] ${this.sessionId} decision ${requestId} answered: ${choice}`);
    pending.settle(choice);
    return true;
  }

  // The session's activity as the remote routes show it.
  remoteActivity() {
    const status = this.decisions.size > 0 ? 'awaiting_decision' : this.turn ? 'running' : 'idle';
    return { status, currentStep: this.turn?.step ?? '', updatedAt: this.activityAt ?? '' };
  }

  // GET "/remote/tasks": the activity with the decisions waiting now.
  remoteTasks() {
    const decisions = [...this.decisions.values()].map(({ requestId, kind, title, summary }) => ({ requestId, kind, title, summary }));
    const activity = this.remoteActivity();
    if (activity.updatedAt === '') activity.updatedAt = this.remoteDetail(1).activity.updatedAt;
    return { activity: { ...activity, decisions } };
  }

  touchActivity() {
    this.activityAt = this.now().toISOString();
  }

  // The remote view of the session: its activity and the last `limit` transcript lines as
  // {role, text, at}. Before any turn here, the activity's time is the transcript's last.
  remoteDetail(limit) {
    const tail = this.recentSteps(limit);
    return { activity: this.detailActivity(tail), recentSteps: tail.steps };
  }

  // `remoteDetail(limit)` as its JSON text, the same bytes JSON.stringify gives. The steps'
  // text is written once for each set of lines and kept with them; the whole answer is kept
  // too, and given again for as long as the steps' text and the three activity members it was
  // written from are the same values (the text is made of nothing else), so a detail asked for
  // again and again with nothing changed writes no JSON at all.
  remoteDetailText(limit) {
    const tail = this.recentSteps(limit);
    if (tail.text === null) tail.text = JSON.stringify(tail.steps);
    const { status, currentStep, updatedAt } = this.detailActivity(tail);
    const kept = this.keptDetail;
    if (kept !== null && kept.steps === tail.text && kept.status === status && kept.currentStep === currentStep && kept.updatedAt === updatedAt) return kept.text;
    const text = `{"activity":${JSON.stringify({ status, currentStep, updatedAt })},"recentSteps":${tail.text}}`;
    // Only texts are compared by value; anything else is written afresh every time.
    this.keptDetail = typeof currentStep === 'string' && typeof updatedAt === 'string' ? { steps: tail.text, status, currentStep, updatedAt, text } : null;
    return text;
  }

  // The activity of a detail whose steps are `tail`.
  detailActivity(tail) {
    const activity = this.remoteActivity();
    activity.updatedAt = this.activityAt ?? tail.lastAt;
    return activity;
  }

  // The last `limit` transcript lines as steps, the time of the last ('' without one) and the
  // steps' JSON text once a detail has needed it (null until then), worked out again only when
  // the transcript's lines have changed (TranscriptTail). The steps are frozen: every detail
  // shares them until then.
  recentSteps(limit) {
    if (this.sessionId === null) return NO_STEPS;
    let tail = this.tails.get(limit);
    if (tail === undefined || tail.reader.sessionId !== this.sessionId) {
      tail = { reader: new TranscriptTail(this.dataDir, this.sessionId, limit, { now: () => this.now().getTime() }), lines: null, steps: null, lastAt: '', text: null };
      this.tails.set(limit, tail);
    }
    const lines = tail.reader.read();
    if (lines !== tail.lines) {
      tail.steps = Object.freeze(lines.map((line) => Object.freeze(stepOf(line))));
      tail.lastAt = tail.steps.length > 0 ? tail.steps[tail.steps.length - 1].at : '';
      tail.text = null;
      tail.lines = lines;
    }
    return tail;
  }

  // The remote stop: aborts whatever turn runs and answers once it has ended, or once it has
  // waited `waitMs` for that (never longer than `stopWaitMs`). `success` is true only when a
  // turn was stopped.
  async stopLiveTurn(waitMs = this.stopWaitMs) {
    const live = this.turn;
    if (!live) return { success: false, alreadyStopped: true };
    if (!live.abort) return { success: false, error: `the ${live.kind} turn cannot be stopped` };
    this.log(`[turn] stopping ${live.kind} turn ${live.turnId} on a remote request`);
    const limit = Math.min(waitMs, this.stopWaitMs);
    const ended = await this.abortAndWait(live, limit);
    if (!ended) return { success: false, error: `the ${live.kind} turn did not end within ${limit} ms of the stop` };
    return { success: true };
  }

  // Start-up: binds the session named at launch and restores which messages its inbox holds.
  load() {
    if (this.launchSessionId === null) return;
    if (!isValidSessionId(this.launchSessionId)) throw new Error(`invalid session id: ${JSON.stringify(this.launchSessionId)}`);
    this.bind(this.launchSessionId);
  }

  bind(sessionId) {
    const ids = new Set();
    for (const line of readTranscriptLines(this.dataDir, sessionId)) {
      if (line.role === 'inbox' && typeof line.messageId === 'string') ids.add(line.messageId);
    }
    this.sessionId = sessionId;
    this.inboxIds = ids;
  }

  // Why `sessionId` cannot be served here, or null once it is this sidecar's session.
  claim(sessionId) {
    if (!isValidSessionId(sessionId)) return { status: 400, reason: `invalid session id: ${JSON.stringify(sessionId)}` };
    if (this.sessionId === null) this.bind(sessionId);
    else if (this.sessionId !== sessionId) return { status: 409, reason: `this sidecar serves session ${this.sessionId}, not ${sessionId}` };
    return null;
  }

  snapshot() {
    return { sessionState: this.turn ? 'running' : 'idle', completionTerminal: this.lastTurn?.terminal ?? null };
  }

  // Takes messages into the inbox, all or none. A message already taken (a caller trying
  // again after a lost answer) is accepted without being stored twice.
  drain(messages) {
    const targets = new Set(messages.map((message) => message.toSessionId));
    if (targets.size > 1) return { status: 200, body: { accepted: false, reason: 'messages name more than one target session' } };
    if (targets.size === 1) {
      const refusal = this.claim([...targets][0]);
      if (refusal) return { status: 200, body: { accepted: false, reason: refusal.reason } };
    }
    for (const message of messages) {
      if (this.inboxIds.has(message.messageId)) continue;
      appendTranscriptLine(this.dataDir, this.sessionId, {
        role: 'inbox',
        messageId: message.messageId,
        receivedAt: this.now().toISOString(),
        message,
      });
      this.inboxIds.add(message.messageId);
      this.log(`[inbox] took message ${message.messageId} (${message.kind}) from ${message.fromSessionId} into ${this.sessionId}`);
    }
    return { status: 200, body: { accepted: true } };
  }

  registerWatch(body) {
    if (!isValidSessionId(body.targetSessionId)) return { accepted: false, reason: `invalid session id: ${JSON.stringify(body.targetSessionId)}` };
    if (this.sessionId !== null && this.sessionId !== body.targetSessionId) {
      return { accepted: false, reason: `this sidecar serves session ${this.sessionId}, not ${body.targetSessionId}` };
    }
    const latest = this.lastTurn?.outputText != null ? { latestResult: this.lastTurn.outputText } : {};
    if (!this.turn) {
      return {
        accepted: true,
        delivery: 'already_idle',
        targetStateAtRegistration: 'idle',
        finalState: this.lastTurn?.terminal.status ?? 'idle',
        ...(this.lastTurn ? { terminalReason: this.lastTurn.exitReason } : {}),
        ...latest,
      };
    }
    if (!this.watches.has(body.watchId) && this.watches.size >= MAX_WATCHES) return { accepted: false, reason: 'too many watches' };
    this.watches.set(body.watchId, body);
    this.log(`[session-watch] ${body.watcherSessionId} watches ${body.targetSessionId} (watch ${body.watchId})`);
    return { accepted: true, delivery: 'registered', targetStateAtRegistration: 'running', ...latest };
  }

  // Runs one background turn; answers {status, body} with a BackgroundTurnResponse body.
  async runTurn(kind, payload) {
    const sessionId = payload.sessionId ?? this.sessionId;
    const refuse = (status, error) => ({ status, body: turnResponse({ success: false, error, sessionId, turnDispatched: false }) });
    if (sessionId === null) return refuse(400, 'body.sessionId is required: this sidecar serves no session yet');
    if (this.turn) return refuse(409, `a turn is already running in session ${this.sessionId}`);
    if (kind === 'cron' && this.isStoppedQueue(payload.queueId)) {
      this.log(`[turn] refused task ${payload.taskId} run ${payload.queueId}: it was stopped before it started`);
      return refuse(409, `task run ${payload.queueId} was stopped before it started`);
    }
    if (kind === 'cron') {
      const denial = await this.authorizeTurn({ taskId: payload.taskId, queueId: payload.queueId, sessionId });
      if (denial !== null) {
        this.log(`[turn] refused task ${payload.taskId} run ${payload.queueId}: ${denial}`);
        return refuse(denial.startsWith('authorization_failed: ') ? 502 : 409, denial);
      }
      // Another turn, or a stop of this run, may have come in while the answer was awaited.
      if (this.turn) return refuse(409, `a turn is already running in session ${this.sessionId}`);
      if (this.isStoppedQueue(payload.queueId)) return refuse(409, `task run ${payload.queueId} was stopped before it started`);
    }
    let refusal;
    try {
      refusal = this.claim(sessionId);
    } catch (error) {
      refusal = { status: 500, reason: error.message };
    }
    if (refusal) return refuse(refusal.status, refusal.reason);
    if (kind === 'goal') {
      const claim = {
        sessionId,
        goalId: payload.goalId,
        queueId: payload.queueId,
        kind: 'continuation',
        expectedControlRevision: payload.expectedControlRevision,
      };
      const claimed = await claimGoalTurn(this.goalApi, claim, this.log);
      if (!claimed.granted) {
        this.log(`[turn] refused goal ${payload.goalId} turn ${payload.queueId}: ${claimed.error}`);
        return refuse(claimed.code === 'claim_failed' ? 502 : 409, claimed.error);
      }
      // The turn is ours now; one that cannot run after all is given back.
      if (this.turn) {
        await giveBackGoalTurn(this.goalApi, claim, this.log);
        return refuse(409, `a turn is already running in session ${this.sessionId}`);
      }
    }

    const shape = TURN_KINDS[kind];
    const turnId = crypto.randomUUID();
    const abort = new AbortController();
    let ended;
    const text = shape.text(payload);
    this.turn = { turnId, kind, payload, abort, step: firstLine(text ?? '', SUMMARY_LIMIT), ended: new Promise((resolve) => { ended = resolve; }) };
    this.touchActivity();
    if (kind === 'cron') this.rememberRan(payload.queueId);
    try {
      const initial = kind === 'cron' ? { cronTaskId: payload.taskId } : {};
      const settings = {};
      if (kind === 'cron' && payload.initializeSession) {
        for (const key of INITIALIZE_MEMBERS) if (payload[key] !== undefined) settings[key] = payload[key];
      }
      await recordTurnStart(this.dataDir, { sessionId, agentDir: this.agentDir, env: this.env, promptText: text, initial, settings, now: this.now() });
      // A detector-woken run keeps what woke it beside the prompt.
      const activation = kind === 'cron' && payload.activationEvent ? { activationEvent: payload.activationEvent } : {};
      appendTranscriptLine(this.dataDir, sessionId, { role: 'user', content: text, turnId, timestamp: this.now().toISOString(), ...activation });
    } catch (error) {
      this.turn = null;
      ended();
      this.log(`[turn] ${kind} turn in ${sessionId} could not start: ${error.message}`);
      const reason = `turn could not start: ${error.message}`;
      // Settled as a failure rather than given back, so that a turn that keeps failing to start
      // is retried at the native side's failure pace and ends the goal at the tenth.
      if (kind === 'goal') await settleGoalTurn(this.goalApi, { sessionId, goalId: payload.goalId, queueId: payload.queueId, aiCanExit: false, success: false, error: reason, durationMs: 0 }, this.log);
      return refuse(500, reason);
    }
    const startedAt = this.now().getTime();

    let outputText = null;
    let failure = null;
    try {
      outputText = await this.agentTurn(kind, payload, abort.signal);
      // An agent that finished while the stop came in has still been stopped: its result is
      // not the run's.
      if (abort.signal.aborted) throw new TurnStoppedError();
      appendTranscriptLine(this.dataDir, sessionId, { role: 'assistant', content: outputText, turnId, timestamp: this.now().toISOString() });
      await recordTurnEnd(this.dataDir, { sessionId, outputText, now: this.now() });
    } catch (error) {
      failure = error instanceof Error ? error.message : String(error);
      if (abort.signal.aborted) failure = new TurnStoppedError().message;
    }
    const stopped = abort.signal.aborted;
    const exitReason = failure === null ? 'completed' : stopped ? 'stopped' : 'error';
    const status = failure === null ? 'complete' : stopped ? 'stopped' : 'error';
    this.finishTurn({ turnId, payload, kind, exitReason, outputText: failure === null ? outputText : null, status });
    ended();
    if (kind === 'goal' && !stopped) {
      await settleGoalTurn(this.goalApi, {
        sessionId,
        goalId: payload.goalId,
        queueId: payload.queueId,
        aiCanExit: payload.aiCanExit,
        success: failure === null,
        error: failure,
        durationMs: Math.max(0, this.now().getTime() - startedAt),
      }, this.log);
    }
    return {
      status: failure === null || stopped ? 200 : 500,
      body: turnResponse({
        success: failure === null,
        error: failure,
        sessionId,
        exitReason,
        turnDispatched: true,
        aiRequestedExit: false,
        outputText: failure === null ? outputText : null,
      }),
    };
  }

  // "/api/memory/update": one memory turn of the native batch's run `queueId`, answered with a
  // MemoryUpdateResponse: skipped for another session or while a turn runs; otherwise the
  // turn reads the workspace's UPDATE_MEMORY.md and the human messages since the last
  // marker, lets the agent update the memory, and leaves a new marker. "/task/stop" of the
  // run ends it ("error", "stopped"); past its own limit it is aborted ("timeout"), and when it
  // does not settle within the stop wait the answer says its termination is unconfirmed.
  async updateMemory({ queueId, sessionId, source, taskId }) {
    const answer = (status, reason = null, unconfirmed = false) => ({ status: 200, body: memoryUpdateResponse(status, reason, unconfirmed) });
    if (!isValidSessionId(sessionId)) return { status: 400, body: memoryUpdateResponse('error', `invalid session id: ${JSON.stringify(sessionId)}`) };
    if (this.sessionId !== null && this.sessionId !== sessionId) return answer('skipped', 'session_mismatch');
    if (this.turn) return answer('skipped', 'session_busy');
    if (this.isStoppedQueue(queueId)) return answer('error', 'stopped');
    try {
      this.claim(sessionId);
    } catch (error) {
      return answer('error', error.message);
    }

    const payload = { queueId, sessionId, source, taskId };
    const turnId = crypto.randomUUID();
    const abort = new AbortController();
    let ended;
    const live = { turnId, kind: 'memory', payload, abort, step: 'memory update', ended: new Promise((resolve) => { ended = resolve; }) };
    this.turn = live;
    this.touchActivity();
    this.rememberRan(queueId);
    this.log(`[memory] update of ${sessionId} for task ${taskId} run ${queueId} (source ${source}) started`);

    const work = (async () => {
      const instructions = readUpdateMemoryFile(this.agentDir);
      const messages = humanMessagesSinceMarker(readTranscriptLines(this.dataDir, sessionId));
      const outputText = await this.agentTurn('memory', { ...payload, workspacePath: this.agentDir, instructions, messages, now: this.now() }, abort.signal);
      if (abort.signal.aborted) throw new TurnStoppedError();
      appendTranscriptLine(this.dataDir, sessionId, markerLine({ source, taskId, queueId, turnId, stamp: this.now().toISOString() }));
      return outputText;
    })();
    // The turn stays this sidecar's until its work has settled, however the answer went.
    let timedOut = false;
    work.then(
      (outputText) => this.finishTurn({ turnId, payload, kind: 'memory', exitReason: 'completed', outputText, status: 'complete' }),
      () => this.finishTurn({ turnId, payload, kind: 'memory', exitReason: abort.signal.aborted ? 'stopped' : 'error', outputText: null, status: abort.signal.aborted ? 'stopped' : 'error' }),
    ).finally(() => ended());

    let timer;
    const limit = new Promise((resolve) => { timer = setTimeout(() => { timedOut = true; resolve(); }, this.memoryTurnLimitMs); });
    try {
      await Promise.race([work, limit]);
    } catch (error) {
      clearTimeout(timer);
      if (abort.signal.aborted) return answer('error', 'stopped');
      const reason = error instanceof Error ? error.message : String(error);
      this.log(`[memory] update of ${sessionId} failed: ${reason}`);
      return answer('error', reason);
    }
    clearTimeout(timer);
    if (!timedOut) {
      if (abort.signal.aborted) return answer('error', 'stopped');
      return answer('completed');
    }
    this.log(`[memory] update of ${sessionId} passed its limit of ${this.memoryTurnLimitMs} ms; aborting it`);
    const settled = await this.abortAndWait(live);
    return answer('timeout', null, !settled);
  }

  // "/task/stop": ends the live turn of that task run and answers once it has ended; with no
  // such turn there is nothing to stop, and a queue id never run here is refused for a while.
  async stopTask({ queueId, taskId }) {
    const live = this.turn;
    if (live && (live.kind === 'cron' || live.kind === 'memory') && live.payload.queueId === queueId && live.payload.taskId === taskId) {
      this.log(`[turn] stopping task ${taskId} run ${queueId}`);
      const ended = await this.abortAndWait(live);
      if (!ended) return { success: false, error: `the turn of task ${taskId} did not end within ${this.stopWaitMs} ms of the stop` };
      return { success: true };
    }
    if (!this.ranQueues.has(queueId)) this.refuseQueue(queueId);
    return { success: true };
  }

  // "/goal/stop": ends the goal's live turn, the one with that queue id or, without one, any
  // turn of the goal, and answers once it has ended. With no such turn nothing runs for the
  // goal here, which the answer says, so that the native side may withdraw the turn's
  // authority.
  async stopGoal({ goalId, queueId }) {
    const live = this.turn;
    const matches = live && live.kind === 'goal' && live.payload.goalId === goalId
      && (queueId === null || live.payload.queueId === queueId);
    if (!matches) return { success: true, alreadyStopped: true };
    this.log(`[turn] stopping goal ${goalId} turn ${live.payload.queueId}`);
    const ended = await this.abortAndWait(live);
    if (!ended) return { success: false, error: `the turn of goal ${goalId} did not end within ${this.stopWaitMs} ms of the stop` };
    return { success: true };
  }

  // Aborts the live turn's agent; true once the turn has ended, false when it did not within
  // `waitMs`.
  async abortAndWait(live, waitMs = this.stopWaitMs) {
    live.abort.abort();
    let timer;
    const waited = new Promise((resolve) => { timer = setTimeout(() => resolve(false), waitMs); });
    const ended = await Promise.race([live.ended.then(() => true), waited]);
    clearTimeout(timer);
    return ended;
  }

  refuseQueue(queueId) {
    const now = this.now().getTime();
    for (const [id, until] of this.stoppedQueues) if (until <= now) this.stoppedQueues.delete(id);
    // The oldest refusal goes first when a flood of stops fills the table.
    if (this.stoppedQueues.size >= MAX_STOPPED_QUEUES) this.stoppedQueues.delete(this.stoppedQueues.keys().next().value);
    this.stoppedQueues.delete(queueId);
    this.stoppedQueues.set(queueId, now + STOPPED_QUEUE_REFUSAL_MS);
  }

  isStoppedQueue(queueId) {
    const until = this.stoppedQueues.get(queueId);
    if (until === undefined) return false;
    if (until > this.now().getTime()) return true;
    this.stoppedQueues.delete(queueId);
    return false;
  }

  rememberRan(queueId) {
    this.ranQueues.delete(queueId);
    this.ranQueues.add(queueId);
    if (this.ranQueues.size > MAX_RAN_QUEUES) this.ranQueues.delete(this.ranQueues.values().next().value);
  }

  finishTurn({ turnId, payload, kind, exitReason, outputText, status }) {
    const shape = TURN_KINDS[kind];
    const terminal = {
      sessionId: this.sessionId,
      workspacePath: this.agentDir,
      turnId,
      turnOwner: shape.owner(payload),
      origin: { kind: shape.originKind ?? 'automation', surface: shape.surface },
      status,
    };
    this.lastTurn = { terminal, exitReason, outputText };
    this.turn = null;
    this.touchActivity();
    for (const watch of this.watches.values()) {
      this.log(`[session-watch] ${this.sessionId} settled (${status}) for watch ${watch.watchId} of ${watch.watcherSessionId}`);
    }
    this.watches.clear();
    this.log(`[turn] ${kind} turn ${turnId} in ${this.sessionId} ended: ${exitReason}`);
  }
}
