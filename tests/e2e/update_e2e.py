#!/usr/bin/python3
"""The real program's self-update on a real desktop, inside tests/support/desktop/with-desktop.sh: the program is
built with a test Minisign key and a manifest address on a test host name, which a proxy on 127.0.0.1 answers.
Each case offers a signed package that cannot run here and shows that the program stays runnable and keeps
saving.

  update_e2e.py PROGRAM SECRET_KEY CASE

Every wait is bounded; a case that cannot finish fails with the reason.
"""

import base64
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from e2e_runner import (check, linked_with_cache, recent_results, run_case, wait_baseline,  # noqa: E402
                        wait_for, wait_ready, xdotool)

MANIFEST = "http://updates.tracker.test/download/tracker-latest.json"
PACKAGE = "http://updates.tracker.test/packages/tracker-0.1.5"
INTERPRETER = b"/lib64/ld-linux-x86-64.so.2"
EM_AARCH64 = 183


class UpdateProxy:
    """A plain HTTP proxy on 127.0.0.1 that answers for the test host itself: the manifest and the package."""

    def __init__(self, package, signature):
        self.requests = []
        self.lock = threading.Lock()
        manifest = json.dumps({"version": "v0.1.5", "pub_date": "2026-12-14T12:00:00Z",
                               "platforms": {"linux-x86_64-elf": {"url": PACKAGE, "signature": signature}}})
        routes = {MANIFEST: ("application/json", manifest.encode()), PACKAGE: ("application/octet-stream", package)}
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                with outer.lock:
                    outer.requests.append(self.path)
                kind, body = routes.get(self.path, ("text/plain", b"not here"))
                self.send_response(200 if self.path in routes else 404)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def seen(self):
        with self.lock:
            return list(self.requests)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def sign(secret_key, data, folder):
    message = os.path.join(folder, "package")
    with open(message, "wb") as f:
        f.write(data)
    subprocess.run(["minisign", "-S", "-s", secret_key, "-m", message, "-x", message + ".minisig",
                    "-t", "timestamp:1 file:tracker-0.1.5"], check=True, capture_output=True, timeout=30)
    with open(message + ".minisig", "rb") as f:
        return base64.b64encode(f.read()).decode()


def for_another_machine(program, run):
    package = bytearray(program)
    package[18:20] = struct.pack("<H", EM_AARCH64)
    return bytes(package), ("update check failed: the update is not a program for this machine: it is built for "
                            "ELF machine 183, this one is 62")


def that_cannot_start(program, run):
    # Every check before the start passes: the interpreter it names exists, but it is no program.
    folder = tempfile.mkdtemp(prefix="ti", dir="/tmp")
    run.cleanups.append(lambda: shutil.rmtree(folder, ignore_errors=True))
    interpreter = os.path.join(folder, "ld").encode()
    with open(interpreter, "wb") as f:
        f.write(b"not a loader\n")
    at = program.find(INTERPRETER)
    check(at >= 0 and len(interpreter) < len(INTERPRETER), "the program names another interpreter")
    package = program[:at] + interpreter.ljust(len(INTERPRETER), b"\0") + program[at + len(INTERPRETER):]
    return package, f"update check failed: could not start {run.program}: Permission denied"


def offer(run, make_package, program_path, secret_key):
    app = os.path.join(run.root, "app")
    os.makedirs(app)
    run.program = os.path.join(app, "solmere-tessark-tracker")
    shutil.copy2(program_path, run.program)
    with open(run.program, "rb") as f:
        original = f.read()
    package, line = make_package(original, run)
    proxy = UpdateProxy(package, sign(secret_key, package, run.root))
    run.cleanups.append(proxy.close)
    base_env = run.env
    run.env = lambda: {**base_env(), "http_proxy": proxy.url, "no_proxy": "127.0.0.1,localhost"}

    linked_with_cache(run)
    watcher = run.watcher()
    run.start()
    wait_ready(run, watcher)
    wait_for(lambda: line in run.stderr_lines(), 60, f"the line {line!r}")
    check(proxy.seen() == [MANIFEST, PACKAGE], f"requests {proxy.seen()}")
    check(run.alive(), "the program ended after the failed update")
    with open(run.program, "rb") as f:
        check(f.read() == original, "the program file was changed")
    check(os.listdir(app) == ["solmere-tessark-tracker"], f"left beside the program: {os.listdir(app)}")

    # A match after the failure still reaches tracker.json.
    wait_baseline(run, "2026-03-05T07:04:09Z")
    xdotool("key", "ctrl+alt+w")
    wait_for(lambda: recent_results(run)[:1] == ["win"], 15, "the win in tracker.json")

    quit_ = watcher.ask("click Quit")
    check(quit_.get("ok"), f"quit: {quit_}")
    check(run.wait_exit(20) == 0, "the program did not end with 0")
    check(recent_results(run)[:1] == ["win"], "the win was lost at quit")

    # The old program still starts: it gets as far as its next update attempt.
    run.start()
    wait_for(lambda: line in run.stderr_lines(), 60, "the restarted program's update attempt")
    check(run.alive(), "the restarted program ended")


CASES = {"other_machine": for_another_machine, "failed_start": that_cannot_start}


def main():
    program, secret_key, case = sys.argv[1], sys.argv[2], sys.argv[3]
    return run_case(program, case, lambda run: offer(run, CASES[case], program, secret_key))


if __name__ == "__main__":
    sys.exit(main())
