// The backend's commands as the page calls them: each command's arguments and answer in one table, one call path
// (the host's bridge, or the preview's stand-ins without a host) and one helper for native actions.

import type { Message } from '../base/document.ts';
import { toBackendError } from '../base/errors.ts';
import { getHost, PREVIEW_KEY } from '../base/host.ts';
import { isRecord } from '../base/records.ts';
import { state } from '../store/store.ts';

/** What the backend (or the browser picker) hands over for one file. */
export interface FileRecord {
  name: string;
  mime: string;
  data?: string;
  text?: string;
  [extra: string]: unknown;
}

export interface Size {
  width: number;
  height: number;
}

export type NativeActionName =
  | 'copy'
  | 'paste'
  | 'replace'
  | 'snapshot'
  | 'dictate'
  | 'stop-dictation'
  | 'restore-clipboard'
  | 'writing-settings'
  | 'microphone-settings';

/** Every command the page calls: its arguments and its answer. Answers the page checks before use are `unknown`. */
export interface Commands {
  load_state: { args: Record<string, never>; answer: unknown };
  save_state: { args: { state: unknown }; answer: null };
  key_status: { args: Record<string, never>; answer: Record<string, boolean> | null };
  displays: { args: Record<string, never>; answer: unknown };
  resize: { args: { width: number; height: number; display: number | null }; answer: Size };
  set_context_shortcut: { args: { enabled: boolean }; answer: null };
  set_queue: { args: { items: { id: string; text: string }[]; active: boolean; session: string }; answer: null };
  native_action: {
    args: { action: NativeActionName; text: string; target: unknown };
    answer: Record<string, unknown> | null;
  };
  generate: {
    args: { id: string; provider: string; endpoint: string; model: string; messages: Message[]; system: string };
    /** null once the whole reply has streamed; a stop fails with STOPPED_SENTENCE (request.ts). */
    answer: null;
  };
  stop: { args: { id: string }; answer: null };
  models: { args: { provider: string; endpoint: string }; answer: unknown };
  save_key: { args: { provider: string; key: string }; answer: null };
  open_link: { args: { url: string }; answer: null };
  choose_files: { args: Record<string, never>; answer: FileRecord[] | null };
  take_dropped: { args: Record<string, never>; answer: FileRecord[] | null };
  capture: { args: { context: boolean }; answer: FileRecord & { target?: unknown } };
}

export type Command = keyof Commands;
type NoArgs<K extends Command> = Record<string, never> extends Commands[K]['args'] ? K : never;

export function callBackend<K extends Command>(name: NoArgs<K>): Promise<Commands[K]['answer']>;
export function callBackend<K extends Command>(name: K, args: Commands[K]['args']): Promise<Commands[K]['answer']>;
export async function callBackend<K extends Command>(
  name: K,
  args: Commands[K]['args'] | Record<string, never> = {},
): Promise<Commands[K]['answer']> {
  const host = getHost();
  if (!host) return (await previewAnswer(name, args)) as Commands[K]['answer'];
  try {
    return (await host.invoke(name, args)) as Commands[K]['answer'];
  } catch (reason) {
    throw toBackendError(reason);
  }
}

/** One native action. An answer that says whether the clipboard can be put back keeps the page's link to it
 * current. */
export async function nativeAction(
  action: NativeActionName,
  text = '',
  target: unknown = null,
): Promise<Commands['native_action']['answer']> {
  const result = await callBackend('native_action', { action, text, target });
  if (isRecord(result) && 'canRestore' in result) {
    state.context.canRestoreClipboard = Boolean(result.canRestore);
  }
  return result;
}

export const PREVIEW_UNAVAILABLE = 'Open the Windows app to use this feature.';

async function previewAnswer(name: Command, args: Record<string, unknown>): Promise<unknown> {
  switch (name) {
    case 'save_state':
      localStorage.setItem(PREVIEW_KEY, JSON.stringify(args.state));
      return null;
    case 'load_state': {
      const stored = localStorage.getItem(PREVIEW_KEY);
      return stored === null ? null : JSON.parse(stored);
    }
    case 'key_status':
      return {};
    case 'displays':
      return ['Preview display'];
    case 'resize':
    case 'set_context_shortcut':
    case 'set_queue':
      return null;
    case 'native_action':
      if (args.action === 'copy') {
        await navigator.clipboard.writeText(String(args.text ?? ''));
        return { status: 'Copied' };
      }
      break;
  }
  throw new Error(PREVIEW_UNAVAILABLE);
}
