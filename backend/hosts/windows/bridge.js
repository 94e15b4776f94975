// The host bridge of the Windows desktop host, added by WebView2 to every document before the page's own
// script runs. Its presence (window.lumenHost) is what tells the page it runs inside the application.
//
// Calls travel as JSON text through WebView2's web messages: each call carries an id, and the host answers with
// a message holding the same id and either the result ("ok") or the failure sentence ("error"). Events and drag
// notifications arrive on the same channel. Files dropped on the page are handed to the host as WebView2 file
// objects, which carry their paths; the page hears of the drop only once the host has them.
(() => {
  'use strict';
  if (window.lumenHost) return;

  const webview = window.chrome && window.chrome.webview;
  if (!webview) return;

  const pending = new Map();
  const listeners = new Map();
  const dragHandlers = [];
  const quitHandlers = [];
  let nextId = 1;

  const deliver = (handler, payload) => {
    try {
      handler(payload);
    } catch (error) {
      setTimeout(() => {
        throw error;
      });
    }
  };
  const dragged = (type) => {
    for (const handler of [...dragHandlers]) deliver(handler, { type });
  };

  function send(name, argsJson) {
    const id = nextId++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      webview.postMessage(`{"id":${id},"cmd":${JSON.stringify(String(name))},"args":${argsJson}}`);
    });
  }

  // What the host answers when it no longer holds the pieces a call refers to (it restarted, or the last call
  // failed): the call is sent again whole.
  const REUSE_REFUSED = 'The pieces of the previous call are not held.';
  const MARK = '\u0001';

  // A call that reuses pieces of an earlier one: MARK, a header naming the call and the reused pieces, then MARK
  // before each piece that travels. JSON text never holds a raw control character, so MARK cannot occur inside.
  function sendReusing(name, texts, save, base, same) {
    const id = nextId++;
    const out = [MARK, JSON.stringify({ id, cmd: String(name), save, base, same })];
    texts.forEach((text, at) => {
      if (same[at] < 0) out.push(MARK, text);
    });
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      webview.postMessage(out.join(''));
    });
  }

  webview.addEventListener('message', (event) => {
    const message = event.data;
    if (!message || typeof message !== 'object') return;
    if (typeof message.id === 'number') {
      const call = pending.get(message.id);
      if (!call) return;
      // A long history arrives as its frame, then its conversations in groups, then the reply.
      if ('frame' in message) {
        call.frame = message.frame;
        call.key = String(message.key);
        call.elements = [];
        return;
      }
      if ('elements' in message) {
        if (call.elements) call.elements.push(...message.elements);
        return;
      }
      pending.delete(message.id);
      if ('error' in message) {
        call.reject(new Error(String(message.error)));
      } else if (call.frame && message.ok && message.ok.lumenPieces === message.id) {
        call.frame[call.key] = call.elements;
        call.resolve(call.frame);
      } else {
        call.resolve(message.ok === undefined ? null : message.ok);
      }
    } else if (typeof message.event === 'string') {
      const set = listeners.get(message.event);
      if (set) for (const handler of [...set]) deliver(handler, message.payload);
    } else if (message.drag === 'drop') {
      dragged('drop');
    } else if (message.host === 'quit') {
      // The program is about to end: the host waits (for a bounded time) for word that the page's saves are done.
      Promise.allSettled(quitHandlers.map((handler) => Promise.resolve().then(handler))).then(() =>
        webview.postMessage('{"host":"saved"}'),
      );
    }
  });

  // Drags over the page: enter, over and leave are the page's own DOM events; enter and leave fire for every
  // element crossed, so a depth count finds the real ones. The default action (opening the file) is refused.
  let depth = 0;
  const carriesFiles = (event) => event.dataTransfer && [...event.dataTransfer.types].includes('Files');
  window.addEventListener(
    'dragenter',
    (event) => {
      if (!carriesFiles(event)) return;
      event.preventDefault();
      if (depth++ === 0) dragged('enter');
    },
    true,
  );
  window.addEventListener(
    'dragover',
    (event) => {
      if (!carriesFiles(event)) return;
      event.preventDefault();
      dragged('over');
    },
    true,
  );
  window.addEventListener(
    'dragleave',
    (event) => {
      if (!carriesFiles(event)) return;
      if (depth > 0 && --depth === 0) dragged('leave');
    },
    true,
  );
  window.addEventListener(
    'drop',
    (event) => {
      if (!carriesFiles(event)) return;
      event.preventDefault();
      depth = 0;
      webview.postMessageWithAdditionalObjects('{"host":"drop"}', event.dataTransfer.files);
    },
    true,
  );

  const host = {
    platform: 'windows',
    invoke(name, args) {
      return send(name, JSON.stringify(args === undefined || args === null ? {} : args));
    },
    async invokeRaw(name, argsJson, reuse) {
      if (!reuse) return send(name, Array.isArray(argsJson) ? argsJson.join('') : argsJson);
      const texts = Array.isArray(argsJson) ? argsJson.map(String) : [String(argsJson)];
      const save = Number(reuse.id);
      const same = texts.map((_, at) => (reuse.base >= 0 ? Number(reuse.same[at] ?? -1) : -1));
      if (same.some((at) => at >= 0)) {
        try {
          return await sendReusing(name, texts, save, Number(reuse.base), same);
        } catch (reason) {
          if (!(reason instanceof Error) || reason.message !== REUSE_REFUSED) throw reason;
        }
      }
      const none = same.map(() => -1);
      return sendReusing(name, texts, save, -1, none);
    },
    beforeQuit(handler) {
      quitHandlers.push(handler);
    },
    listen(event, handler) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(handler);
      return () => listeners.get(name).delete(handler);
    },
    focusWindow() {
      webview.postMessage('{"host":"focus"}');
      return Promise.resolve(null);
    },
    onDragDrop(handler) {
      dragHandlers.push(handler);
      return () => {
        const at = dragHandlers.indexOf(handler);
        if (at >= 0) dragHandlers.splice(at, 1);
      };
    },
  };
  Object.defineProperty(window, 'lumenHost', { value: Object.freeze(host), enumerable: true });
})();
