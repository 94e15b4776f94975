// Writing check and Add to app. The writing check lands with its own work; the Add to app switch is here already.

import { callBackend, current, getHost, state } from './bridge.ts';
import { render } from './render.ts';
import { modalHeader } from './views.ts';

export function grammarModalMarkup(): string {
  return modalHeader('Fix grammar');
}

export async function openGrammar(): Promise<void> {}
export async function generateGrammar(): Promise<void> {}
export async function copyGrammar(): Promise<void> {}
export async function replaceGrammar(): Promise<void> {}

/** The Add to app switch: turning it on snapshots the field focused in the other application as the destination of
 * the next reply. A snapshot that returns after the student moved to another conversation or view is dropped. */
export async function toggleAddToApp(on: boolean): Promise<void> {
  if (state.snapshotting) return;
  if (!on) {
    state.addToApp = false;
    render();
    return;
  }
  state.snapshotting = true;
  const conversation = current().id;
  const epoch = state.navigationEpoch;
  state.statusText = '';
  render();
  try {
    const snapshot = await callBackend('native_action', { action: 'snapshot', text: '', target: null });
    if (current().id !== conversation || state.navigationEpoch !== epoch) return;
    if (!snapshot || snapshot.editable !== true) {
      state.addToApp = false;
      throw new Error('Choose an accessible editable field first.');
    }
    state.destination = snapshot;
    state.addToApp = true;
    // Back to Lumen so the instruction can be typed at once.
    getHost()?.focusWindow();
    state.statusText = '';
  } finally {
    state.snapshotting = false;
    render();
  }
}
