// The Windows desktop host's transport: WebView2's web messages, added to every document before the page's own
// script runs.
//
// Calls go out as JSON text; the host answers with a message holding the same id and either the result ("ok") or
// the failure sentence ("error"), a long history first as its frame and its elements in groups. Events, drag
// notifications and the host's own requests arrive on the same channel. Files dropped on the page are handed to
// the host as WebView2 file objects, which carry their paths; the page hears of the drop only once the host has
// them.

import { createHost, installHost, watchFileDrags, type Transport } from './shared.ts';

interface WebView {
  postMessage(message: string): void;
  postMessageWithAdditionalObjects(message: string, objects: FileList): void;
  addEventListener(type: 'message', listener: (event: { data: unknown }) => void): void;
}

declare global {
  interface Window {
    chrome?: { webview?: WebView };
  }
}

type Message = Record<string, unknown>;

const webview = window.chrome?.webview;
if (!window.lumenHost && webview) {
  const transport: Transport = {
    platform: 'windows',
    // The history comes as response bodies the host serves, not as one web message of tens of megabytes.
    historyAddress: '/__lumen/history',
    send(_id, texts) {
      webview.postMessage(texts.join(''));
    },
    focusWindow() {
      webview.postMessage('{"host":"focus"}');
      return Promise.resolve(null);
    },
  };
  const { host, inbound } = createHost(transport);

  webview.addEventListener('message', (event) => {
    const message = event.data as Message | null;
    if (!message || typeof message !== 'object') return;
    const { id } = message;
    if (typeof id === 'number') {
      if ('frame' in message) inbound.frame(id, message.frame as Message, String(message.key));
      else if ('elements' in message) inbound.elements(id, message.elements as unknown[]);
      else if ('error' in message) inbound.fail(id, String(message.error));
      else inbound.answer(id, message.ok);
    } else if (typeof message.event === 'string') {
      inbound.event(message.event, () => message.payload);
    } else if (message.drag === 'drop') {
      inbound.drag('drop');
    } else if (message.host === 'quit') {
      // The program is about to end: the host waits (for a bounded time) for word that the page's saves are done.
      inbound.quit().then(() => webview.postMessage('{"host":"saved"}'));
    }
  });

  watchFileDrags(inbound.drag, (files) => webview.postMessageWithAdditionalObjects('{"host":"drop"}', files));
  installHost(host);
}
