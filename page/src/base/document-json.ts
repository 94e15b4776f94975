// The JSON text of the whole document for a save, without serialising every conversation again each time.
//
// A save stringifies the history on the page's main thread, and a long history is tens of megabytes (attachments are
// most of it), so a whole-document JSON.stringify stalls the island for a noticeable moment on every keystroke's save.
// Most conversations did not change since the last save: each one's text is kept and reused until the code that
// changes the conversation says so (`changed`). Finding out by walking every conversation and comparing it with the
// last save costs a long history more than the save's own I/O, so nothing here looks inside a conversation that was
// not reported changed: every edit of a conversation, in place or by replacement, must be followed by `changed`
// before the next save (the store's `touch` and the stream's save do it).
//
// Pure code, no DOM, so it runs under node's test runner as well.

export class DocumentJson {
  // Keyed by the conversation object, so a conversation that is deleted (or a document that is replaced) lets its
  // text go with it.
  private cache = new WeakMap<object, string>();
  /** How many conversations the last call took from the cache; for tests and the save benchmark. */
  reused = 0;

  /** Forgets the text kept for `conversation`: its next save serialises it again. */
  changed(conversation: object): void {
    this.cache.delete(conversation);
  }

  /** The same text JSON.stringify(doc) gives, for every conversation that was reported when it changed. */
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
    // A conversation that makes its own text may make another one each time: it is never kept.
    if (typeof (conversation as { toJSON?: unknown }).toJSON === 'function') {
      return JSON.stringify(conversation) ?? 'null';
    }
    const known = this.cache.get(conversation);
    if (known !== undefined) {
      this.reused += 1;
      return known;
    }
    const json = JSON.stringify(conversation);
    this.cache.set(conversation, json);
    return json;
  }
}
