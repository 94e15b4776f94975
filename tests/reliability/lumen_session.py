"""A running `lumen --headless` child and the documents the reliability tests save through it."""

import json
import os
import subprocess


def document(n, pad_bytes=0):
    """The n-th document of a growing history: one more message per step, plus `pad_bytes` of filler so a
    save takes long enough to be interrupted in the middle."""
    messages = [{"id": f"m{i}", "role": "user" if i % 2 else "assistant", "text": f"answer {i} " * 8}
                for i in range(n)]
    return {
        "version": 1,
        "current": "c",
        "conversations": [{"id": "c", "messages": messages, "title": f"step {n}"}],
        "settings": {"models": {}, "pad": "p" * pad_bytes},
        "step": n,
    }


def as_line(call_id, cmd, args):
    return json.dumps({"id": call_id, "cmd": cmd, "args": args}, separators=(",", ":")) + "\n"


class Session:
    """One headless child. `call` answers the parsed reply line, or None when the child died first."""

    def __init__(self, binary, data_dir, user=None):
        command = [binary, "--headless", "--data-dir", str(data_dir), "--keys", "memory"]
        if user is not None:
            # Root passes every permission check; the child runs as an ordinary user to meet them.
            command = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", "--"] + command
        env = dict(os.environ)
        # A sanitizer build must not slow the kill loop with leak reports of a process that is killed anyway.
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env)
        self.next_id = 0

    def send(self, cmd, args):
        self.next_id += 1
        try:
            self.proc.stdin.write(as_line(self.next_id, cmd, args).encode())
            self.proc.stdin.flush()
        except (BrokenPipeError, OSError):
            return None
        return self.next_id

    def read(self):
        line = self.proc.stdout.readline()
        return json.loads(line) if line else None

    def call(self, cmd, args=None):
        call_id = self.send(cmd, args or {})
        if call_id is None:
            return None
        reply = self.read()
        if reply is not None and reply.get("id") != call_id:
            raise AssertionError(f"answer for the wrong call: {reply}")
        return reply

    def close(self):
        for pipe in (self.proc.stdin, self.proc.stdout):
            try:
                pipe.close()
            except OSError:
                pass
        if self.proc.poll() is None:
            self.proc.wait(timeout=30)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
