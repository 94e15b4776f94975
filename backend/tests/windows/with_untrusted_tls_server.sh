#!/usr/bin/env bash
# Runs a command with an HTTPS server on 127.0.0.1 whose certificate no authority signed, its address in
# LUMEN_UNTRUSTED_TLS_URL. Wine programs share the host's loopback, so the server runs on the Linux side.
set -euo pipefail
dir=$(mktemp -d)
server=""
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$dir"' EXIT
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
python3 - "$dir" <<'PY' &
import http.server, ssl, sys, os
folder = sys.argv[1]
class Answer(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        open(os.path.join(folder, "asked"), "w").close()
        self.send_response(200)
        self.end_headers()
        self.wfile.write(b'{"data":[]}')
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Answer)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem"))
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(os.path.join(folder, "port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(folder, "port.tmp"), os.path.join(folder, "port"))
server.serve_forever()
PY
server=$!
for _ in $(seq 100); do [ -f "$dir/port" ] && break; sleep 0.05; done
LUMEN_UNTRUSTED_TLS_URL="https://127.0.0.1:$(cat "$dir/port")/v1/models" "$@"
status=$?
# The certificate must have stopped the request before any of it reached the server.
if [ -f "$dir/asked" ]; then echo "the server answered a request over the untrusted connection" >&2; exit 1; fi
exit $status
