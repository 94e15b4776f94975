// The JSON text of the whole document for a save, without serialising every conversation again each time.
//
// A save stringifies the history on the page's main thread, and a long history is tens of megabytes (attachments are
// most of it), so a whole-document JSON.stringify stalls the island for a noticeable moment on every keystroke's save.
// Most conversations did not change since the last save: each one's text is kept beside a flat record of every
// value it was made from, and reused only while every value is still identical (===). Walking a conversation touches
// its objects, not the bytes of its strings (an untouched attachment is the same string, compared by reference), so
// the check costs little. It needs no help from the code that edits a conversation: any edit anywhere in it, in place
// or by replacement, shows up as a different value, key, length or object.
//
// Pure code, no DOM, so it runs under node's test runner as well.

const OPEN_OBJECT = Object.freeze({});
const OPEN_ARRAY = Object.freeze({});
const CLOSE = Object.freeze({});

interface Entry {
  leaves: unknown[];
  json: string;
}

/** Appends the values `value` is made of, in the order JSON.stringify visits them; false when the text of `value`
 * could depend on something the record cannot hold (a toJSON method), in which case it must not be cached. */
function collect(value: unknown, out: unknown[]): boolean {
  if (value === null || typeof value !== 'object') {
    out.push(value);
    return true;
  }
  if (typeof (value as { toJSON?: unknown }).toJSON === 'function') return false;
  if (Array.isArray(value)) {
    out.push(OPEN_ARRAY, value.length);
    for (const item of value) if (!collect(item, out)) return false;
  } else {
    out.push(OPEN_OBJECT);
    const record = value as Record<string, unknown>;
    for (const key of Object.keys(record)) {
      out.push(key);
      if (!collect(record[key], out)) return false;
    }
  }
  out.push(CLOSE);
  return true;
}

function sameLeaves(a: unknown[], b: unknown[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

export class DocumentJson {
  // Keyed by the conversation object, so a conversation that is deleted (or a document that is replaced) lets its
  // text go with it.
  private cache = new WeakMap<object, Entry>();
  /** How many conversations the last call took from the cache; for tests and the save benchmark. */
  reused = 0;

  /** The same text JSON.stringify(doc) gives. */
  stringify(doc: unknown): string {
    return this.parts(doc).join('');
  }

  /** The same text in consecutive pieces, each conversation's text one of them. Joining them would copy the whole
   * history in one go on the main thread, so the pieces are handed on as they are. */
  parts(doc: unknown): string[] {
    this.reused = 0;
    if (doc === null || typeof doc !== 'object' || Array.isArray(doc)) return [JSON.stringify(doc) ?? 'null'];
    if (typeof (doc as { toJSON?: unknown }).toJSON === 'function') return [JSON.stringify(doc) ?? 'null'];
    const record = doc as Record<string, unknown>;
    const out: string[] = [];
    // The small texts between the conversations gather here.
    let between = '{';
    let members = 0;
    for (const key of Object.keys(record)) {
      const value = record[key];
      const name = (members > 0 ? ',' : '') + JSON.stringify(key) + ':';
      if (key === 'conversations' && Array.isArray(value)) {
        between += name + '[';
        for (let i = 0; i < value.length; i++) {
          if (i > 0) between += ',';
          out.push(between, this.one(value[i]));
          between = '';
        }
        between += ']';
      } else {
        const text = JSON.stringify(value);
        // JSON.stringify leaves out members whose value has no JSON form (undefined, functions, symbols).
        if (text === undefined) continue;
        between += name + text;
      }
      members += 1;
    }
    out.push(between + '}');
    return out;
  }

  private one(conversation: unknown): string {
    if (conversation === null || typeof conversation !== 'object') return JSON.stringify(conversation) ?? 'null';
    const leaves: unknown[] = [];
    if (!collect(conversation, leaves)) return JSON.stringify(conversation) ?? 'null';
    const known = this.cache.get(conversation);
    if (known && sameLeaves(known.leaves, leaves)) {
      this.reused += 1;
      return known.json;
    }
    const json = JSON.stringify(conversation);
    this.cache.set(conversation, { leaves, json });
    return json;
  }
}
