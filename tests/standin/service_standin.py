#!/usr/bin/python3
"""A stand-in for the Solmere Tessark service, on 127.0.0.1 only, for end-to-end tests and local runs.

Standard library only. Start it, read its port, and point the tracker at it:

    /usr/bin/python3 tests/standin/service_standin.py --port-file /tmp/standin.port \
        --uploads /tmp/uploads.jsonl &
    export SOLMERE_TESSARK_API=http://127.0.0.1:$(cat /tmp/standin.port)

Options:
    --port N          port to listen on (default 0: the system picks one)
    --port-file PATH  write the port there once listening (the port is also printed as "port N" on stdout)
    --uploads PATH    append every upload as one JSON line: {"authorization": ..., "body": <record>, "status": N}
    --code CODE=TOKEN:NAME
                      a link code accepted once, giving that token and account name (repeatable; default
                      "ABCD-1234=standin-token:Standin Player")
    --legendary KEY=NAME
                      an entry of the account's list of Legendaries (repeatable; default three entries)

The service's requests:
    POST /api/tracker/link     {"code": "..."}: a known, unused code gives {"token": ..., "name": ...}; any other
                               code gives 400 {"error": "That link code is not valid."}
    GET  /api/tracker/me       with "authorization: Bearer <token>": {"name": ..., "legendaries": [...]}
    POST /api/tracker/matches  with the token: 201 {} and the upload recorded
    GET  /download/tracker-latest.json   204 (no update)
A missing or unknown token (or one revoked, below) gives 401.

Controls for tests (all answer JSON):
    GET  /_standin/uploads         every upload so far, as a JSON array of the objects described under --uploads
    GET  /_standin/requests        method, path and headers of every request so far
    POST /_standin/revoke          {"token": "..."} revokes that token (no body: every token); later requests 401
    POST /_standin/fail            {"status": 500, "body": {...}, "count": 1}: the next `count` uploads get that
                                   reply (body optional; count 1 by default) and are recorded with that status
    POST /_standin/code            {"code": "...", "token": "...", "name": "..."} adds a link code
    POST /_standin/reset           forgets uploads, requests and failures (codes and tokens stay)
Stop it with SIGTERM or SIGINT.
"""

import argparse
import json
import os
import signal
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class State:
    def __init__(self, codes, legendaries, uploads_path):
        self.lock = threading.Lock()
        self.codes = dict(codes)  # code -> (token, name), each usable once
        self.tokens = {}  # token -> account name
        self.legendaries = legendaries
        self.uploads_path = uploads_path
        self.uploads = []
        self.requests = []
        self.failures = []  # (status, body) for the next uploads


def make_handler(state):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "ServiceStandin/1"

        def log_message(self, format, *args):  # keep test output quiet
            pass

        def reply(self, status, payload=None):
            body = b"" if payload is None else json.dumps(payload).encode("utf-8")
            self.send_response(status)
            if payload is not None:
                self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True

        def read_body(self):
            length = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(length) if length else b""

        def read_json(self):
            raw = self.read_body()
            if not raw:
                return None
            try:
                return json.loads(raw.decode("utf-8"))
            except (UnicodeDecodeError, ValueError):
                return None

        def account(self):
            header = self.headers.get("authorization") or ""
            if not header.startswith("Bearer "):
                return None
            with state.lock:
                return state.tokens.get(header[len("Bearer "):])

        def note(self):
            with state.lock:
                state.requests.append(
                    {"method": self.command, "path": self.path, "headers": [[k, v] for k, v in self.headers.items()]}
                )

        def do_GET(self):
            self.note()
            if self.path == "/api/tracker/me":
                name = self.account()
                if name is None:
                    return self.reply(401)
                legendaries = [{"key": k, "name": n} for k, n in state.legendaries]
                return self.reply(200, {"name": name, "legendaries": legendaries})
            if self.path == "/download/tracker-latest.json":
                return self.reply(204)
            if self.path == "/_standin/uploads":
                with state.lock:
                    return self.reply(200, list(state.uploads))
            if self.path == "/_standin/requests":
                with state.lock:
                    return self.reply(200, list(state.requests))
            return self.reply(404, {"error": "Not found."})

        def do_POST(self):
            self.note()
            if self.path == "/api/tracker/link":
                payload = self.read_json()
                code = payload.get("code") if isinstance(payload, dict) else None
                with state.lock:
                    found = state.codes.pop(code, None) if isinstance(code, str) else None
                    if found is not None:
                        state.tokens[found[0]] = found[1]
                if found is None:
                    return self.reply(400, {"error": "That link code is not valid."})
                return self.reply(200, {"token": found[0], "name": found[1]})
            if self.path == "/api/tracker/matches":
                raw = self.read_body()
                if self.account() is None:
                    return self.reply(401)
                try:
                    record = json.loads(raw.decode("utf-8"))
                except (UnicodeDecodeError, ValueError):
                    record = raw.decode("utf-8", "replace")
                with state.lock:
                    status, body = state.failures.pop(0) if state.failures else (201, {})
                    entry = {"authorization": self.headers.get("authorization"), "body": record, "status": status}
                    state.uploads.append(entry)
                    if state.uploads_path:
                        with open(state.uploads_path, "a", encoding="utf-8") as out:
                            out.write(json.dumps(entry, sort_keys=True) + "\n")
                return self.reply(status, body)
            if self.path == "/_standin/revoke":
                payload = self.read_json()
                with state.lock:
                    if isinstance(payload, dict) and isinstance(payload.get("token"), str):
                        state.tokens.pop(payload["token"], None)
                    else:
                        state.tokens.clear()
                return self.reply(200, {})
            if self.path == "/_standin/fail":
                payload = self.read_json() or {}
                status = int(payload.get("status", 500))
                with state.lock:
                    for _ in range(int(payload.get("count", 1))):
                        state.failures.append((status, payload.get("body")))
                return self.reply(200, {})
            if self.path == "/_standin/code":
                payload = self.read_json() or {}
                with state.lock:
                    state.codes[payload["code"]] = (payload["token"], payload["name"])
                return self.reply(200, {})
            if self.path == "/_standin/reset":
                self.read_body()
                with state.lock:
                    state.uploads.clear()
                    state.requests.clear()
                    state.failures.clear()
                return self.reply(200, {})
            return self.reply(404, {"error": "Not found."})

    return Handler


def main():
    parser = argparse.ArgumentParser(description="Stand-in of the Solmere Tessark service on 127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    parser.add_argument("--uploads")
    parser.add_argument("--code", action="append", default=[])
    parser.add_argument("--legendary", action="append", default=[])
    args = parser.parse_args()

    codes = {}
    for spec in args.code or ["ABCD-1234=standin-token:Standin Player"]:
        code, _, rest = spec.partition("=")
        token, _, name = rest.partition(":")
        codes[code] = (token, name)
    legendaries = [tuple(spec.partition("=")[::2]) for spec in args.legendary] or [
        ("aster", "Aster the Bright"),
        ("brine", "Brine Warden"),
        ("cinder", "Cinder Queen"),
    ]

    state = State(codes, legendaries, args.uploads)
    server = ThreadingHTTPServer(("127.0.0.1", args.port), make_handler(state))
    server.daemon_threads = True
    port = server.server_address[1]
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as out:
            out.write(str(port))
        os.replace(args.port_file + ".tmp", args.port_file)
    print(f"port {port}", flush=True)

    def stop(signum, frame):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    server.serve_forever(poll_interval=0.1)
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
