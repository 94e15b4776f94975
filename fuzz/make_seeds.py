#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/<target>/ from the shapes the tests use: provider streams in each
dialect, state documents and backups, URLs (a sample of the conformance table's inputs), native helper replies
and command calls. Run again after changing it; the seeds are committed."""

import hashlib
import json
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
URL_TABLE = HERE.parent / "backend" / "tests" / "data" / "url" / "urltestdata.json"


def write(target, items):
    folder = HERE / "corpus" / target
    folder.mkdir(parents=True, exist_ok=True)
    for old in folder.iterdir():
        old.unlink()
    for item in items:
        data = item.encode() if isinstance(item, str) else item
        (folder / hashlib.sha1(data).hexdigest()[:16]).write_bytes(data)


def sse(*events, crlf=False):
    end = "\r\n" if crlf else "\n"
    return "".join(f"data: {json.dumps(e, separators=(',', ':'))}{end}{end}" for e in events)


openai = [{"choices": [{"delta": {"role": "assistant"}}]}, {"choices": [{"delta": {"content": "Hel"}}]},
          {"choices": [{"delta": {"content": "lo \u00e9\U0001F600"}}]}]
anthropic = [{"type": "message_start", "message": {"id": "m"}}, {"type": "ping"},
             {"type": "content_block_delta", "delta": {"type": "text_delta", "text": "Hi"}},
             {"type": "message_delta", "delta": {"stop_reason": "end_turn"}}]
google = [{"candidates": [{"content": {"parts": [{"text": "thinking", "thought": True}, {"text": "answer"}]}}]},
          {"usageMetadata": {"promptTokenCount": 3}}]
sse_seeds = [
    "\x05" + sse(*openai) + "data: [DONE]\n\n",
    "\x03" + "event: message_start\n" + sse(*anthropic, crlf=True),
    "\x0b" + sse(*google),
    "\x01" + ": keep-alive\n\nevent: ping\ndata:{\"error\":null}\n",
    "\x02" + 'data: {"type":"error","error":{"message":"overloaded"}}\n',
    "\x07" + 'data: {"choices":[{"delta":{"content":"x\xff\xfey"}}]}\ndata: {not json\ndata: {"choices":[]} tail\n',
    "\x04" + "data: " + "[" * 300 + "\n",
    "\x06" + sse(*google) + '{\n  "error": {\n    "code": 503,\n    "message": "The model is overloaded.",\n'
    '    "status": "UNAVAILABLE"\n  }\n}\n',
    "\x09" + sse({"candidates": [{"finishReason": "SAFETY"}]}, {"promptFeedback": {"blockReason": "OTHER"}},
                 {"choices": [{"delta": {}, "finish_reason": "length"}]},
                 {"type": "message_delta", "delta": {"stop_reason": "refusal"}}),
]

state_doc = {"version": 1, "current": "a",
             "conversations": [{"id": "a", "messages": [{"id": "m", "role": "user", "text": "hi",
                                                         "attachments": [{"name": "a.png", "data": "iVBOR"}]}]}],
             "settings": {"models": {"openai": "gpt-4o", "anthropic": "sk-ant-api03-abc"}, "openOnHover": True}}
clean = dict(state_doc, settings={"models": {"google": "gemini-pro"}})
dumps = lambda v: json.dumps(v, separators=(",", ":"), sort_keys=True)  # noqa: E731


def state_and_backup(state, backup=None):
    raw = state.encode()
    return len(raw).to_bytes(2, "little") + raw + (backup.encode() if backup is not None else b"")


load_seeds = [
    state_and_backup(dumps(state_doc)),
    state_and_backup(dumps(clean), dumps(state_doc)),
    state_and_backup(json.dumps(clean, indent=2), ""),
    state_and_backup('{"version":2}'),
    state_and_backup('{"version":1.0}'),
    state_and_backup("[]"),
    state_and_backup('"text"'),
    state_and_backup(dumps(clean)[:40]),
    state_and_backup('{"version":1}\x00{}'),
    state_and_backup('{"version":1,"n":0.0000000000000000000000000,"s":"\u00e9"}'),
    state_and_backup('{"version":1,"settings":{"models":{"openrouter":"Bearer sk-or-1","lmstudio":"sk-local","x":"AIzaSy"}}}',
                     '{"version":1,"settings":{"models":{"google":"AIzaSyA"}}}'),
]

url_seeds = ["https://user:pass@example.com:8080/a/./b/../c?q=1#f", "http://[::1]:80/", "file:///C:/x/../y",
             "web+demo:/.//not-a-host/", "https://\u00e9xample.com/\u00fc", "http://0x7f.1/", "a:\t b",
             "https://example.com\nrelative/../path?x#y", "http://example.org/foo/bar\n../baz"]
if URL_TABLE.exists():
    table = [e for e in json.loads(URL_TABLE.read_text()) if isinstance(e, dict)]
    for i, entry in enumerate(table):
        if i % 6 == 0:
            base = entry.get("base")
            url_seeds.append(entry["input"] if not base else base + "\n" + entry["input"])

runner_seeds = [
    '{"status":"Copied"}',
    '\ufeff\ufeff {"status":"Copied"}\r\n',
    '{"error":"Open a document first"}',
    '{"error":null,"status":"ok"}',
    '{"error":7}',
    "[1,2]",
    '{"clipboard":{"empty":false,"formats":[{"format":"text","data":"aGk="}],"sequence":7},"status":"Paste sent"}',
    '{"clipboard":null,"status":"Paste sent"}',
    '{"canRestore":true,"clipboard":null,"clipboard":{"sequence":1},"status":"Paste sent"}',
    '{"name":"shot.png","mime":"image/png","data":"iVBORw0KGgo=","target":null}',
    "",
]

call_seeds = [
    '{"id":1,"cmd":"load_state","args":{}}',
    '{"id":2,"cmd":"save_state","args":{"state":{"version":1}}}',
    '{"id":"x","cmd":"save_key","args":{"provider":"openai","key":"sk-1"}}',
    '{"id":3,"cmd":"generate","args":{"id":"r","provider":"ollama","endpoint":"http://127.0.0.1:1","model":"m",'
    '"messages":[{"role":"user","text":"hi"}],"system":""}}',
    '{"id":4,"cmd":"resize","args":{"width":600,"height":320,"display":null}}',
    '{"id":5,"cmd":"resize","args":{"width":600,"height":320,"display":1.5}}',
    '{"id":6,"cmd":"native_action","args":{"action":"copy","text":"t"}}',
    '{"id":7,"cmd":"set_queue","args":{"items":[{"id":"a","text":"b"}],"active":true,"session":"s"}}',
    '{"id":8,"cmd":"open_link","args":{"url":"https://example.com"}}',
    '{"id":9,"cmd":"capture","args":{"context":"yes"}}',
    '{"id":10,"cmd":"stop"}',
    "not json",
]

write("fuzz_sse_lines", sse_seeds)
write("fuzz_load_state", load_seeds)
write("fuzz_url", url_seeds)
write("fuzz_runner_reply", runner_seeds)
write("fuzz_command_args", call_seeds)
print("seeds written", file=sys.stderr)
