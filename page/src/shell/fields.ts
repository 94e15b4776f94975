// What typing into a field or changing it does, as tables like the actions': by the field's id, and for the fields
// made once per item (a prepared answer, a setting) by the data attribute that names the item. The handlers belong
// to the features; the composer and History are the shell's own.

import { editPdfPages } from '../features/attachments/attachments.ts';
import { editCorrected, editOriginal, toggleAddToApp } from '../features/grammar/grammar.ts';
import { applyShellSize } from '../features/motion/motion.ts';
import {
  chooseSource,
  editAnswer,
  editInstruction,
  includeAnswer,
  includeSelection,
} from '../features/pastes/pastes.ts';
import {
  changeSetting,
  chooseDisplay,
  chooseLanguage,
  filterModels,
  slideSetting,
} from '../features/settings/settings.ts';
import { setButtonDisabled } from '../markup/shell-query.ts';
import { current, HISTORY_PAGE_ROWS, requestRender, state, touch } from '../store/store.ts';
import { sendDisabled } from './views.ts';

// A search keystroke renders the list at once after a pause in the typing; the keystrokes of a fast typist that
// follow it within SEARCH_COALESCE_MS are shown together, once, so the list is filtered a few times a second at most.
const SEARCH_COALESCE_MS = 120;
let searchShownAt = -Infinity;
let searchTimer: ReturnType<typeof setTimeout> | undefined;

function renderSearchSoon(): void {
  const show = () => {
    searchTimer = undefined;
    searchShownAt = performance.now();
    requestRender();
  };
  const wait = searchShownAt + SEARCH_COALESCE_MS - performance.now();
  if (wait <= 0) {
    clearTimeout(searchTimer);
    show();
  } else {
    searchTimer ??= setTimeout(show, wait);
  }
}

type FieldHandler = (field: HTMLInputElement) => unknown;
/** For a field made per item: the field, and the item its data attribute names. */
type ItemHandler = (field: HTMLInputElement, item: string) => unknown;

const ON_INPUT: Record<string, FieldHandler> = {
  draft: (field) => {
    const conversation = current();
    conversation.draft = field.value;
    touch(conversation);
    setButtonDisabled('#composer .send', sendDisabled(field.value));
  },
  'history-search': (field) => {
    state.view.historyQuery = field.value;
    state.view.historyShown = HISTORY_PAGE_ROWS;
    renderSearchSoon();
  },
  'model-filter': (field) => filterModels(field.value),
  'queue-instruction': (field) => editInstruction(field.value),
  'grammar-original': (field) => editOriginal(field.value),
  'grammar-corrected': (field) => editCorrected(field.value),
  'pdf-pages': (field) => editPdfPages(field.value),
};

/** By data attribute (the dataset's name), tried in this order. */
const ON_ITEM_INPUT: Record<string, ItemHandler> = {
  answer: (field, id) => editAnswer(id, field.value),
  setting: (field, key) => (field.type === 'range' ? slideSetting(field, key) : undefined),
};

const ON_CHANGE: Record<string, FieldHandler> = {
  display: (field) => {
    chooseDisplay(Number(field.value));
    return applyShellSize();
  },
  language: (field) => chooseLanguage(field.value),
  'queue-selection': (field) => includeSelection(field.checked),
  writing: (field) => toggleAddToApp(field.checked),
};

const ON_ITEM_CHANGE: Record<string, ItemHandler> = {
  setting: (field, key) => changeSetting(key, field.type === 'checkbox' ? field.checked : Number(field.value)),
  include: (field, id) => includeAnswer(id, field.checked),
  source: (field, id) => chooseSource(id, field.checked),
};

function handle(field: HTMLElement, byId: Record<string, FieldHandler>, byItem: Record<string, ItemHandler>): unknown {
  const input = field as HTMLInputElement;
  if (Object.hasOwn(byId, field.id)) return byId[field.id](input);
  for (const [attribute, handler] of Object.entries(byItem)) {
    const item = field.dataset[attribute];
    if (item !== undefined) return handler(input, item);
  }
  return undefined;
}

/** What an input event in `field` does; a promise when its work goes on. */
export const onFieldInput = (field: HTMLElement): unknown => handle(field, ON_INPUT, ON_ITEM_INPUT);

/** What a change event in `field` does; a promise when its work goes on. */
export const onFieldChange = (field: HTMLElement): unknown => handle(field, ON_CHANGE, ON_ITEM_CHANGE);
