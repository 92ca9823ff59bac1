"""What the end-to-end scripts share: the service stand-in, the test StatusNotifierWatcher and the
notification recorder, the game cache as the game writes it, one run of the real program with its own data
folder, the X11 looks at its window, and the runner of one case. Run inside
tests/support/desktop/with-desktop.sh (Xvfb, a session bus, gnome-keyring).

Every wait is bounded; a case that cannot finish fails with the reason.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(HERE, "..", "support", "desktop")
PY = "/usr/bin/python3"
IDENTIFIER = "com.solmeretessark.tracker"
TITLE = "Solmere Tessark Tracker"


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise Failure(f"timed out after {timeout} s waiting for {what}")
        time.sleep(0.1)


# --- the service stand-in: records every request, answers the account fetch and uploads.

class StandIn:
    def __init__(self):
        self.requests = []
        self.lock = threading.Lock()
        # What an upload is answered with: (status, body).
        self.match_reply = (200, {"ok": True})
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def reply(self, code, body):
                data = json.dumps(body).encode()
                self.send_response(code)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def handle_any(self):
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(length) if length else b""
                try:
                    body = json.loads(raw) if raw else None
                except ValueError:
                    body = raw.decode(errors="replace")
                with outer.lock:
                    outer.requests.append({"method": self.command, "path": self.path,
                                           "authorization": self.headers.get("Authorization"), "body": body})
                if self.path == "/api/tracker/me":
                    self.reply(200, {"name": "E2E Player", "legendaries": [{"key": "ash", "name": "Ash Queen"}]})
                elif self.path == "/api/tracker/matches" and self.command == "POST":
                    self.reply(*outer.match_reply)
                else:
                    self.reply(404, {"error": "not here"})

            do_GET = handle_any
            do_POST = handle_any

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def uploads(self):
        with self.lock:
            return [r for r in self.requests if r["path"] == "/api/tracker/matches" and r["method"] == "POST"]

    def close(self):
        self.server.shutdown()


# --- line-speaking helpers (the watcher) and the notification recorder.

class Watcher:
    def __init__(self):
        self.proc = subprocess.Popen([PY, os.path.join(SUPPORT, "sni_watcher.py")], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        first = self.read(15)
        check(first and first.get("ready"), "the test watcher did not start")

    def read(self, timeout):
        result = {}

        def reader():
            line = self.proc.stdout.readline()
            result["line"] = line

        t = threading.Thread(target=reader, daemon=True)
        t.start()
        t.join(timeout)
        line = result.get("line")
        return json.loads(line) if line else None

    def ask(self, command, timeout=60):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        answer = self.read(timeout)
        check(answer is not None, f"the test watcher did not answer {command!r}")
        return answer

    def close(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            self.proc.wait(5)
        except Exception:  # noqa: BLE001
            self.proc.kill()


class SupportService:
    """A D-Bus service of tests/support/desktop that says "ready" once it owns its name, and ends when its
    standard input closes."""

    def __init__(self, script, *args, what):
        self.proc = subprocess.Popen([PY, os.path.join(SUPPORT, script), *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        check(self.proc.stdout.readline().strip() == "ready", f"{what} did not start")

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class Notifications(SupportService):
    def __init__(self, folder, seconds=300):
        self.path = os.path.join(folder, "notifications.jsonl")
        super().__init__("notification_recorder.py", self.path, str(seconds), what="the notification recorder")

    def seen(self):
        if not os.path.exists(self.path):
            return []
        with open(self.path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]


# --- the game cache, as the game writes it below USERPROFILE.

class GameCache:
    def __init__(self, profile):
        self.cache = os.path.join(profile, "AppData", "LocalLow", "Brackwater Games", "Solmere TCG", "beamable",
                                  "cache")

    def write(self, relative, obj):
        path = os.path.join(self.cache, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        tmp = path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(obj, f)
        os.replace(tmp, path)

    def stats(self, played_at, match_id, results, deck="d1"):
        named = [{"k": "lastMatchPlayedDateTime", "v": played_at}, {"k": "onboardingLastMatchId", "v": match_id},
                 {"k": "onboardingResults", "v": results}, {"k": "ActiveUserDeckItemId", "v": deck}]
        self.write("stats/player.json", {"id": "stats.player.private",
                                         "results": [{"id": 4711, "stats": [{"k": "gamesPlayed", "v": 3}]},
                                                     {"id": 4712, "stats": named}]})

    def decks(self):
        config = {"DisplayName": "Embers", "Cards": [{"CardKey": "c-1", "Count": 1}, {"CardKey": "c-2", "Count": 1}],
                  "Format": "Standard"}
        deck = {"id": "d1", "contentId": "items.Deck.Web2Deck",
                "properties": [{"name": "Config", "value": json.dumps(config)}]}
        self.write("inventory/decks.json", {"items": [{"id": "items.Deck.Web2Deck", "items": [deck]}]})


# --- one run of the program with its own data folder and game-cache root.

class Run:
    def __init__(self, program, case):
        self.program = program
        self.root = tempfile.mkdtemp(prefix=f"tracker-e2e-{case}-")
        self.data_home = os.path.join(self.root, "data")
        self.profile = os.path.join(self.root, "profile")
        os.makedirs(self.data_home)
        os.makedirs(self.profile)
        self.folder = os.path.join(self.data_home, IDENTIFIER)
        self.tracker_json = os.path.join(self.folder, "tracker.json")
        self.stderr_path = os.path.join(self.root, "stderr.txt")
        self.proc = None
        self.standin = StandIn()
        self.cache = GameCache(self.profile)
        self.cleanups = [self.standin.close]

    def env(self):
        env = dict(os.environ)
        env.update({"XDG_DATA_HOME": self.data_home, "USERPROFILE": self.profile,
                    "SOLMERE_TESSARK_API": self.standin.url,
                    # The update check must not leave the machine: its client honours the proxy settings, and
                    # this proxy is a closed port on 127.0.0.1.
                    "https_proxy": "http://127.0.0.1:9", "HTTPS_PROXY": "http://127.0.0.1:9",
                    "no_proxy": "127.0.0.1,localhost"})
        return env

    def write_saved(self, token=None, recent=None):
        os.makedirs(self.folder, exist_ok=True)
        saved = {"token": token, "name": "E2E Player" if token else None, "lastMatchAt": None,
                 "lastResults": None, "lastMatchId": None, "pending": [], "recent": recent or []}
        text = json.dumps(saved, indent=2)
        with open(self.tracker_json, "w", encoding="utf-8") as f:
            f.write(text)
        return text.encode()

    def start(self):
        self.stderr = open(self.stderr_path, "w", encoding="utf-8")
        self.proc = subprocess.Popen([self.program], env=self.env(), stdout=subprocess.DEVNULL, stderr=self.stderr,
                                     start_new_session=True)

    def stderr_lines(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()

    def saved(self):
        try:
            with open(self.tracker_json, encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def wait_exit(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"the program did not end within {timeout} s")

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def close(self):
        if self.alive():
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(5)
        for c in reversed(self.cleanups):
            try:
                c()
            except Exception:  # noqa: BLE001
                pass
        shutil.rmtree(self.root, ignore_errors=True)

    def watcher(self):
        w = Watcher()
        self.cleanups.append(w.close)
        return w

    def notifications(self, seconds=300):
        n = Notifications(self.root, seconds)
        self.cleanups.append(n.close)
        return n


# The xdotool commands that only ask: they may find nothing, and the caller reads what they say. Every other
# command acts (key, keydown, type, click...), and one that fails would leave the case waiting for its effect.
XDOTOOL_QUERIES = {"search", "getwindowfocus", "getactivewindow", "getmouselocation", "getwindowname",
                   "getwindowgeometry", "getwindowpid"}


def xdotool(*args):
    try:
        done = subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=20)
    except subprocess.TimeoutExpired:
        raise Failure(f"xdotool {' '.join(args)} did not end within 20 s")
    if done.returncode != 0 and args[0] not in XDOTOOL_QUERIES:
        raise Failure(f"xdotool {' '.join(args)} exited with {done.returncode}: {done.stderr.strip()}")
    return done


def windows(only_visible):
    args = ["search"] + (["--onlyvisible"] if only_visible else []) + ["--name", f"^{TITLE}$"]
    out = xdotool(*args).stdout.split()
    return [int(w) for w in out]


def wait_ready(run, watcher):
    """Setup has finished once the tray item registered (it registers after setup returns)."""
    answer = watcher.ask("wait-item 40", timeout=45)
    check(answer.get("ok"), f"no tray item was registered: {answer}; stderr: {run.stderr_lines() if run.proc else ''}")


def recent_results(run):
    saved = run.saved()
    return [r.get("result") for r in saved["recent"]] if saved else []


def linked_with_cache(run):
    run.cache.decks()
    run.cache.stats("2026-03-05T07:04:09Z", "g-100", "WL")
    run.write_saved(token="tok-e2e")


def status_calls(run):
    """How many times the page has asked for the whole state (the program runs with TRACKER_REPORT_COMMANDS)."""
    return sum(1 for line in run.stderr_lines() if line == "tracker: command status")


def status_replies(run):
    """Every reply the page was given for `status`, in order, as parsed JSON."""
    head = "tracker: reply status "
    return [json.loads(line[len(head):]) for line in run.stderr_lines() if line.startswith(head)]


def wait_shown(run, shows, what, timeout=20):
    """Waits until the page has been given a state for which shows(reply) holds; returns that reply."""
    return wait_for(lambda: next((r for r in reversed(status_replies(run)) if shows(r)), None), timeout,
                    f"the page to be given {what}")


def wait_baseline(run, played_at):
    wait_for(lambda: (run.saved() or {}).get("lastMatchAt") == played_at, 20, "the watcher's first cycle")


def run_case(program, name, body, prepare=None):
    """Runs body(run) against a fresh Run of the program; prints the outcome and returns the exit status."""
    run = Run(program, name)
    started = time.monotonic()
    try:
        if prepare is not None:
            prepare(run)
        body(run)
    except Failure as e:
        print(f"FAILED {name}: {e}", file=sys.stderr)
        if run.proc is not None:
            print("program stderr:\n" + "\n".join(run.stderr_lines()[-30:]), file=sys.stderr)
        return 1
    finally:
        run.close()
    print(f"passed {name} in {time.monotonic() - started:.1f} s")
    return 0
