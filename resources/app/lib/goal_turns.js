// A goal turn as the sidecar takes part in it, over the native side's management API: the turn
// is claimed before anything runs, given back when the native side refused it at an end
// condition, and settled after it ran; the built-in agent ends a goal it may end as complete.
//
// The native side dispatches continuation turns to "/goal/execute-sync"; the user's chat
// message becomes a "user_query" turn of the session's goal when it has one, which is how a
// goal the interface created paused starts. A claim names the dispatched queue id and the
// control revision the dispatch saw, so a goal changed meanwhile is refused instead of run.
//
// No call here is made from "/goal/stop": the native side holds the session's lifecycle lock
// across that request, and the claim and abort routes wait for the same lock.

import { createManagementClient } from './management_client.js';

export const GOAL_GET_PATH = '/api/goal/get';
export const GOAL_CLAIM_PATH = '/api/goal/turn/claim';
export const GOAL_ABORT_PATH = '/api/goal/turn/abort';
export const GOAL_UPDATE_PATH = '/api/goal/update';
export const GOAL_FINALIZE_PATH = '/api/goal/turn/finalize';
// The reason the built-in agent gives when it ends a goal it was allowed to end.
export const GOAL_COMPLETE_REASON = 'The built-in agent finished the objective';

// The goal calls of this sidecar: each answers the route's JSON answer, or throws the
// management client's error when no answer could be had.
export function managementGoalApi(launchEnv) {
  const client = createManagementClient(launchEnv ?? {});
  return {
    current: (sessionId) => client.get(GOAL_GET_PATH, { sessionId }),
    claim: (body) => client.post(GOAL_CLAIM_PATH, body, { forSidecar: true }),
    abort: (body) => client.post(GOAL_ABORT_PATH, body, { forSidecar: true }),
    update: (body) => client.post(GOAL_UPDATE_PATH, body, { forSidecar: true }),
    finalize: (body) => client.post(GOAL_FINALIZE_PATH, body, { forSidecar: true }),
  };
}

function refusalText(answer, fallback) {
  return typeof answer?.error === 'string' ? answer.error : fallback;
}

// Claims the turn {sessionId, goalId, queueId, kind, expectedControlRevision}. Answers
// {granted: true, answer} or {granted: false, error, code}. After a "terminal" refusal the
// queue id is given back at once: a claim at an end condition leaves the refused turn's
// authority on the ended goal until then.
export async function claimGoalTurn(api, claim, log = () => {}) {
  let answer;
  try {
    answer = await api.claim(claim);
  } catch (error) {
    return { granted: false, error: `claim_failed: ${error.message}`, code: 'claim_failed' };
  }
  if (answer !== null && typeof answer === 'object' && answer.ok === true) return { granted: true, answer };
  const code = typeof answer?.code === 'string' ? answer.code : 'claim_refused';
  const error = typeof answer?.error === 'string' ? answer.error : 'the goal turn was not admitted';
  if (code === 'terminal') {
    await giveBackGoalTurn(api, claim, log);
  }
  return { granted: false, error, code };
}

// Gives the turn's queue id back; a failure is logged, never thrown.
export async function giveBackGoalTurn(api, { sessionId, goalId, queueId }, log = () => {}) {
  try {
    const answer = await api.abort({ sessionId, goalId, queueId });
    if (answer?.ok !== true) log(`[goal] giving back turn ${queueId} of goal ${goalId} was refused: ${refusalText(answer, 'no reason given')}`);
  } catch (error) {
    log(`[goal] giving back turn ${queueId} of goal ${goalId} failed: ${error.message}`);
  }
}

// Settles a claimed turn that ran: when it succeeded and the goal lets the agent end it, ends
// the goal "complete" first; then finalizes with the outcome. Failures are logged: the native
// side settles a turn that returns unsettled as failed.
export async function settleGoalTurn(api, { sessionId, goalId, queueId, aiCanExit, success, error, durationMs }, log = () => {}) {
  if (success && aiCanExit) {
    try {
      const answer = await api.update({ sessionId, goalId, queueId, status: 'complete', reason: GOAL_COMPLETE_REASON });
      if (answer?.ok !== true) log(`[goal] ending goal ${goalId} was refused: ${refusalText(answer, 'no reason given')}`);
    } catch (failure) {
      log(`[goal] ending goal ${goalId} failed: ${failure.message}`);
    }
  }
  try {
    const answer = await api.finalize({ sessionId, goalId, queueId, success, error: error ?? null, durationMs, consumedTokens: 0 });
    if (answer?.ok !== true) {
      log(`[goal] finalizing turn ${queueId} of goal ${goalId} was refused: ${refusalText(answer, 'no reason given')}`);
      return false;
    }
    return true;
  } catch (failure) {
    log(`[goal] finalizing turn ${queueId} of goal ${goalId} failed: ${failure.message}`);
    return false;
  }
}

// The user's chat message as a turn of the session's goal: when "/api/goal/get" shows one, a
// "user_query" turn under `queueId` is claimed at the goal's control revision. Answers the
// claimed turn {goalId, queueId} or null (no goal, or the claim refused: the chat runs anyway).
export async function claimUserQueryTurn(api, { sessionId, queueId }, log = () => {}) {
  let goal;
  try {
    const answer = await api.current(sessionId);
    goal = answer?.ok === true ? answer.goal : null;
  } catch (error) {
    log(`[goal] reading the goal of ${sessionId} failed: ${error.message}`);
    return null;
  }
  if (goal === null || typeof goal !== 'object' || typeof goal.id !== 'string') return null;
  const claim = { sessionId, goalId: goal.id, queueId, kind: 'user_query', expectedControlRevision: goal.controlRevision };
  const claimed = await claimGoalTurn(api, claim, log);
  if (!claimed.granted) {
    log(`[goal] chat turn ${queueId} runs without goal ${goal.id}: ${claimed.error}`);
    return null;
  }
  log(`[goal] chat turn ${queueId} runs as turn ${claimed.answer.turn?.turnNumber} of goal ${goal.id}`);
  return { goalId: goal.id, queueId };
}
