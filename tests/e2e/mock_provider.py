"""A model provider on 127.0.0.1 for the end-to-end tests: OpenAI-style model lists and streamed chat completions.

It serves both the OpenAI-compatible routes (/v1/models, /v1/chat/completions) and Ollama's own tag list
(/api/tags), and records every request it receives so a test can check what Lumen sent. Model lists asked for
the way Google (/v1beta/models) and Anthropic (/v1/models?limit=…) ask come in pages, as those providers send
them: Google's with a nextPageToken and models that cannot chat among them, Anthropic's with has_more and
last_id.
"""
import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

# The reply the mock streams, piece by piece: Markdown and maths, so the page has something to render.
REPLY_PIECES = ['The **derivative** of ', '$x^2$', ' is $2x$.', '\n\nSo the slope at $x = 3$ is **6**.']
REPLY = ''.join(REPLY_PIECES)
# A reply that sends one piece and then keeps the stream open until the client goes away (for Stop).
HANGING_PIECE = 'Let me think about '
# Google's list: name and supported methods; the embedding model cannot chat.
GOOGLE_MODELS = [('gemini-mock-pro', ['generateContent', 'countTokens']), ('text-embedding-mock', ['embedContent']),
                 ('gemini-mock-flash', ['generateContent', 'countTokens', 'createCachedContent'])]


class MockProvider:
    def __init__(self, models=('mock-large', 'mock-small'), tags=('llama-mock',)):
        self.models = list(models)
        self.tags = list(tags)
        self.requests = []
        self.hang_next_with = None  # a word: the next chat whose last message contains it hangs after one piece
        self.reply_pieces = list(REPLY_PIECES)  # what each chat streams back, piece by piece
        self.piece_delay = 0.15  # seconds before each piece
        self.sent_at = []  # the wall-clock time each piece of the last reply was written, for the benchmarks
        self.page_size = 2  # models per page of a paged list, whatever size the client asks for
        self.lock = threading.Lock()
        self.server = ThreadingHTTPServer(('127.0.0.1', 0), self._handler())
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.url = f'http://127.0.0.1:{self.port}'
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()

    def chats(self):
        with self.lock:
            return [r for r in self.requests if r['path'].endswith('/chat/completions')]

    def _handler(self):
        mock = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = 'HTTP/1.0'  # the body ends when the connection closes, as a stream does

            def log_message(self, *args):
                pass

            def _record(self, body=None):
                with mock.lock:
                    mock.requests.append({'method': self.command, 'path': self.path,
                                          'headers': {k.lower(): v for k, v in self.headers.items()}, 'body': body})

            def _json(self, value):
                data = json.dumps(value).encode()
                self.send_response(200)
                self.send_header('Content-Type', 'application/json')
                self.send_header('Content-Length', str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                self._record()
                url = urlsplit(self.path)
                query = parse_qs(url.query)
                if url.path.endswith('/v1beta/models'):
                    self._json(self._google_page(query))
                elif url.path.endswith('/models') and 'limit' in query:
                    self._json(self._anthropic_page(query))
                elif url.path.endswith('/models'):
                    self._json({'object': 'list', 'data': [{'id': m, 'object': 'model'} for m in mock.models]})
                elif url.path.endswith('/api/tags'):
                    self._json({'models': [{'name': t} for t in mock.tags]})
                else:
                    self.send_error(404)

            def _google_page(self, query):
                start = int(query.get('pageToken', ['0'])[0])
                page = GOOGLE_MODELS[start:start + mock.page_size]
                answer = {'models': [{'name': f'models/{name}', 'version': '001', 'displayName': name,
                                      'supportedGenerationMethods': methods} for name, methods in page]}
                if start + mock.page_size < len(GOOGLE_MODELS):
                    answer['nextPageToken'] = str(start + mock.page_size)
                return answer

            def _anthropic_page(self, query):
                after = query.get('after_id', [None])[0]
                start = mock.models.index(after) + 1 if after in mock.models else 0
                page = mock.models[start:start + mock.page_size]
                return {'data': [{'type': 'model', 'id': m, 'display_name': m, 'created_at': '2025-01-01T00:00:00Z'}
                                 for m in page],
                        'has_more': start + len(page) < len(mock.models),
                        'first_id': page[0] if page else None, 'last_id': page[-1] if page else None}

            def do_POST(self):
                length = int(self.headers.get('Content-Length') or 0)
                body = json.loads(self.rfile.read(length) or b'null')
                self._record(body)
                if not self.path.endswith('/chat/completions'):
                    self.send_error(404)
                    return
                last = (body.get('messages') or [{}])[-1].get('content')
                last = last if isinstance(last, str) else json.dumps(last)
                with mock.lock:
                    hang = mock.hang_next_with is not None and mock.hang_next_with in last
                    if hang:
                        mock.hang_next_with = None
                self.send_response(200)
                self.send_header('Content-Type', 'text/event-stream')
                self.end_headers()
                try:
                    self._event({'choices': [{'delta': {'role': 'assistant'}}]})
                    if hang:
                        self._event({'choices': [{'delta': {'content': HANGING_PIECE}}]})
                        # Keep-alive comments until the client hangs up (a stop closes the connection).
                        deadline = time.monotonic() + 60
                        while time.monotonic() < deadline:
                            time.sleep(0.2)
                            self.wfile.write(b': keep-alive\n\n')
                            self.wfile.flush()
                        return
                    with mock.lock:
                        mock.sent_at = []
                    for piece in mock.reply_pieces:
                        time.sleep(mock.piece_delay)
                        self._event({'choices': [{'delta': {'content': piece}}]})
                        with mock.lock:
                            mock.sent_at.append(time.time())
                    self.wfile.write(b'data: [DONE]\n\n')
                    self.wfile.flush()
                except (BrokenPipeError, ConnectionResetError):
                    pass

            def _event(self, value):
                self.wfile.write(b'data: ' + json.dumps(value).encode() + b'\n\n')
                self.wfile.flush()

        return Handler
