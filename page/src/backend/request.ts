// The request slot: one generation at a time, for the chat, the writing check or prepared pastes, with its text
// assembled from the backend's generation-delta events (main.ts) and its Stop.

import { callBackend, nativeAction } from './backend.ts';
import { newId, type Message } from '../base/document.ts';
import { BackendError } from '../base/errors.ts';
import {
  current,
  requestModal,
  requestRender,
  settings,
  state,
  type ActiveRequest,
  type RequestKind,
} from '../store/store.ts';

/** The backend's failure for a generation the student stopped. Only this exact text is a stop: a provider's
 * failure that merely mentions stopping ("model runner has unexpectedly stopped") is a failure like any other. */
export const STOPPED_SENTENCE = 'Response stopped';

/** A generation that ended because the student stopped it; its message is the backend's sentence for that. */
export class StoppedError extends BackendError {}

export function currentModel(): string {
  const s = settings();
  const model = s.models[s.provider];
  return typeof model === 'string' ? model : '';
}

/** Runs one generation in the request slot and answers the text that streamed for it. A stop ends it with a
 * StoppedError; a failure with the backend's sentence. */
export async function runRequest(kind: RequestKind, messages: Message[], system: string): Promise<string> {
  if (state.activeRequest) throw new Error('Wait for the current response or press Stop.');
  const model = currentModel();
  if (!model) {
    void requestModal('models');
    throw new Error('Choose a model first.');
  }
  const s = settings();
  const request: ActiveRequest = { id: newId(), chat: current().id, kind, text: '' };
  state.activeRequest = request;
  requestRender();
  try {
    await callBackend('generate', {
      id: request.id,
      provider: s.provider,
      endpoint: s.endpoints[s.provider] ?? '',
      model,
      messages,
      system,
    }).catch((error: unknown) => {
      throw error instanceof BackendError && error.message === STOPPED_SENTENCE
        ? new StoppedError(error.message)
        : error;
    });
    // The reply is exactly what streamed for this id; generate's own answer carries nothing more.
    return request.text;
  } finally {
    if (state.activeRequest === request) state.activeRequest = null;
    requestRender();
  }
}

export async function stopRequest(): Promise<void> {
  if (state.activeRequest) await callBackend('stop', { id: state.activeRequest.id });
}

export async function copyText(text: string): Promise<void> {
  await nativeAction('copy', text);
  state.statusText = '';
  requestRender();
}
