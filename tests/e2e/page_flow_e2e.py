#!/usr/bin/python3
"""The page inside the real program, driven as a user would with the pointer and the keyboard: link this PC
with a code, log a win with the large button, see it in the list, pick the opponent with the keys and then from
the open list, see the uploads arrive at the service stand-in, and pick the first option and leave: nothing is
sent and the list shows what tracker.json holds. Run inside tests/support/desktop/with-desktop.sh.

  page_flow_e2e.py PROGRAM [ARTEFACT FOLDER [FLOW]]     (flows: page_flow, the default, and busy_page)

Screenshots of each state go to $TRACKER_ARTIFACTS (else the folder given). Every wait is bounded.
"""

import json
import os
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_runner import (PY, check, run_case, status_calls, wait_for, wait_ready, wait_shown, windows,  # noqa: E402
                        xdotool)

STANDIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standin", "service_standin.py")

CODE = "abcd1234"
TOKEN = "tok-page-flow"
PLAYER = "Page <b>Player</b>"
LEGENDARIES = [{"key": "ash", "name": "Ash Queen"}, {"key": "tide", "name": "Tide Warden"}]

# Where the page's controls lie in the 380 x 560 window (no window manager: the window sits at 0,0). The
# layout above them is fixed: header, status line, then the link section or the account row.
STATUS_LINE = (190, 93)
CODE_INPUT = (120, 235)
# The opponent list of the first recent match, linked, below a status line of two lines, and the part of it
# that shows the chosen name.
ITEM_LIST = (190, 456)
ITEM_LIST_BOX = (40, 446, 280, 20)
FIRST_ITEM_LOSS = (115, 417)


def list_open(folder):
    """Whether the web view's pop-up of an open list covers the place below the list: the page's background
    there is almost black (grey level about 0.04), the pop-up's dark-theme background and its options are
    lighter."""
    path = os.path.join(folder, "probe.png")
    root_shot(folder, "probe.png")
    out = subprocess.run(["convert", path, "-crop", "1x1+200+500", "-colorspace", "gray", "-format", "%[fx:mean]",
                          "info:"], capture_output=True, text=True, timeout=30).stdout
    os.remove(path)
    return float(out or 0) > 0.12


def root_shot(folder, name):
    subprocess.run(["import", "-window", "root", "-crop", "640x720+0+0", os.path.join(folder, name)], check=True,
                   timeout=30, capture_output=True)


class ServiceStandIn:
    """The shared service stand-in (tests/standin) in a process of its own, with one link code for this run."""

    def __init__(self, folder, legendaries=LEGENDARIES):
        port_file = os.path.join(folder, "standin.port")
        args = [PY, STANDIN, "--port-file", port_file, "--code", f"{CODE}={TOKEN}:{PLAYER}"]
        for legendary in legendaries:
            args += ["--legendary", f"{legendary['key']}={legendary['name']}"]
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL)
        port = wait_for(lambda: os.path.exists(port_file) and open(port_file, encoding="utf-8").read().strip(), 15,
                        "the service stand-in to listen")
        self.url = f"http://127.0.0.1:{port}"

    def control(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.url + path, data=data, headers={"content-type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as reply:
            return json.loads(reply.read())

    def known_token(self, token, name):
        """Makes `token` one the service knows, as a link with a code of its own would."""
        self.control("/_standin/code", {"code": "KNOWN-0000", "token": token, "name": name})
        self.control("/api/tracker/link", {"code": "KNOWN-0000"})

    def seen(self, path):
        return [r for r in self.control("/_standin/requests") if r["path"] == path]

    def uploads(self):
        return [u for u in self.control("/_standin/uploads") if u["status"] < 300]

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class Screen:
    def __init__(self, window, folder):
        self.window = window
        self.folder = folder
        os.makedirs(folder, exist_ok=True)

    def shot(self, name):
        path = os.path.join(self.folder, f"e2e-page-{name}.png")
        subprocess.run(["import", "-window", str(self.window), path], check=True, timeout=30,
                       capture_output=True)
        return path

    def pixels(self):
        return subprocess.run(["import", "-window", str(self.window), "rgb:-"], check=True, timeout=30,
                              capture_output=True).stdout

    def settled_shot(self, name):
        """A screenshot once the page has finished drawing: two looks at the window a moment apart agree."""
        last = [self.pixels()]

        def still():
            now = self.pixels()
            same = now == last[0]
            last[0] = now
            return same

        wait_for(still, 20, f"the page to stop drawing before the screenshot {name}")
        return self.shot(name)

    def region(self, x, y, width, height):
        """The pixels of one part of the window."""
        return subprocess.run(["import", "-window", str(self.window), "-crop", f"{width}x{height}+{x}+{y}", "rgb:-"],
                              check=True, timeout=30, capture_output=True).stdout

    def click(self, x, y):
        # Without a window manager nobody hands out the keyboard focus: take it before each click.
        xdotool("windowfocus", "--sync", str(self.window))
        xdotool("mousemove", "--window", str(self.window), str(x), str(y))
        xdotool("click", "1")
        # The X server hands the input over in order, so nothing here waits for the page. The pause spaces
        # the clicks as a hand does: two clicks on one place within the double-click time select a word.
        time.sleep(0.5)

    def keys(self, *keys):
        for key in keys:
            xdotool("key", "--clearmodifiers", key)
            # Spacing as a hand types, in order as above.
            time.sleep(0.15)

    def type(self, text):
        xdotool("type", "--delay", "60", text)


def keyring_token():
    out = subprocess.run(["secret-tool", "lookup", "application", "com.solmeretessark.tracker"], capture_output=True,
                         text=True, timeout=20)
    return out.stdout.strip()


def shown_opponent(state, match_id):
    """The opponent of a match in a state holding `recent`: tracker.json, or a reply the page was given."""
    recent = (state or {}).get("recent") or []
    return next((r.get("opponentChampionKey") for r in recent if r.get("gameMatchId") == match_id), None)


def stored_opponent(run, match_id):
    return shown_opponent(run.saved(), match_id)


READY = "Ready. After each match press Ctrl+Alt+W for a win or Ctrl+Alt+L for a loss."


def redraw_since(run, seen, what):
    """Waits until the page has asked for the whole state more often than `seen` times (counted before the
    action it redraws after)."""
    wait_for(lambda: status_calls(run) > seen, 20, f"a redraw after {what}")


def page_flow(run, artifacts):
    run.cache.decks()
    run.cache.stats("2026-03-05T07:04:09Z", "g-100", "WL")
    watcher = run.watcher()
    run.start()
    wait_ready(run, watcher)
    window = wait_for(lambda: windows(True), 30, "the window to show")[0]
    screen = Screen(window, artifacts)
    # The watcher's first cycle writes the baseline and sets the ready text, which the page draws.
    wait_for(lambda: (run.saved() or {}).get("lastMatchAt") == "2026-03-05T07:04:09Z", 20, "the first cycle")
    wait_shown(run, lambda s: s["status"] == READY, "the ready text")
    screen.settled_shot("1-unlinked")

    # A wrong code first: the service's text under the form, nothing stored.
    screen.click(*CODE_INPUT)
    screen.click(*CODE_INPUT)  # the first click may only bring the window the keyboard
    screen.type("wrong1")
    seen = status_calls(run)
    screen.keys("Return")
    wait_for(lambda: run.standin.seen("/api/tracker/link"), 15,
             "the first link request (none reaches the service while the page's commands are not dispatched)")
    # The page draws the service's text once the link command has answered, and asks for the state after it.
    redraw_since(run, seen, "the refused link")
    screen.settled_shot("2-link-refused")
    check(run.saved().get("name") is None, "a refused code stored a name")

    # The right one, typed in lower case: the stand-in knows it only exactly so.
    screen.click(*CODE_INPUT)
    screen.keys("ctrl+a", "BackSpace")
    screen.type(CODE)
    screen.keys("Return")
    wait_for(lambda: len(run.standin.seen("/api/tracker/link")) >= 2, 15, "the second link request")
    wait_for(lambda: (run.saved() or {}).get("name") == PLAYER, 15, "the account name in tracker.json")
    check(run.saved()["token"] is None, "the token went into tracker.json")
    # The keyring is written off the caller's thread, a moment after the file.
    wait_for(lambda: keyring_token() == TOKEN, 15, "the token in the keyring")
    wait_for(lambda: run.standin.seen("/api/tracker/me"), 15, "the account fetch after linking")
    # The page picks the Legendaries up with its next redraw (an event or its poll, both within 5 s).
    wait_shown(run, lambda s: s["linked"] and s["legendaries"] == LEGENDARIES, "the account's Legendaries")
    screen.settled_shot("3-linked")

    # The large Win button: in the linked layout it sits below the account row.
    screen.click(*STATUS_LINE)
    screen.keys("Tab", "Tab")  # Unlink, then Win
    screen.keys("space")
    upload = wait_for(lambda: [u for u in run.standin.uploads() if (u["body"] or {}).get("result") == "win"], 20,
                      "the upload of the win")[0]
    match_id = upload["body"]["gameMatchId"]
    check(match_id.startswith("m-") and upload["body"]["deckName"] == "Embers", f"upload {upload['body']}")
    check(upload["authorization"] == f"Bearer {TOKEN}", f"authorization {upload['authorization']}")
    wait_for(lambda: (run.saved() or {}).get("recent"), 10, "the match in tracker.json")
    # The keys below move through the match's controls: the page must have drawn it first.
    wait_shown(run, lambda s: [m["gameMatchId"] for m in s["recent"]] == [match_id], "the logged win")
    screen.settled_shot("4-win-logged")

    # From the Win button: Loss, the item's Win and Loss toggles, then its opponent list; type to choose, and
    # Return to confirm (a step through the closed list is not sent by itself).
    screen.keys("Tab", "Tab", "Tab", "Tab")
    screen.type("T")
    screen.shot("5a-list-closed")
    check(not [u for u in run.standin.uploads() if "opponentChampionKey" in (u["body"] or {})],
          "a step through the closed list was sent before it was confirmed")
    screen.keys("Return")
    answer = wait_for(lambda: [u for u in run.standin.uploads() if "opponentChampionKey" in (u["body"] or {})], 20,
                      "the upload of the opponent")[0]
    check(answer["body"] == {"gameMatchId": match_id, "opponentChampionKey": "tide",
                             "playedAt": upload["body"]["playedAt"], "result": None}, f"answer {answer['body']}")
    stored = wait_for(lambda: [r for r in run.saved()["recent"] if r.get("opponentChampionKey") == "tide"], 10,
                      "the opponent in tracker.json")[0]
    check(stored["result"] == "win" and stored["gameMatchId"] == match_id, f"stored {stored}")
    # Leave the list so that the page draws the item without the outline of an open question.
    screen.click(*STATUS_LINE)
    screen.settled_shot("5-opponent-picked")

    # The list opened with the pointer: the web view's own pop-up with every option, over the page. One up from
    # the stored Tide Warden is Ash Queen, which only the whole list holds; Return picks it.
    opponents = lambda: [u["body"]["opponentChampionKey"] for u in run.standin.uploads()  # noqa: E731
                         if "opponentChampionKey" in (u["body"] or {})]
    screen.click(*ITEM_LIST)
    wait_for(lambda: list_open(run.root), 15, "the opponent list to open")
    root_shot(artifacts, "e2e-page-6-list-open.png")
    screen.keys("Up", "Return")
    wait_for(lambda: not list_open(run.root), 15, "the opponent list to close")
    wait_for(lambda: opponents() == ["tide", "ash"], 20, "the upload of the opponent picked from the open list")
    wait_for(lambda: stored_opponent(run, match_id) == "ash", 10, "the new opponent in tracker.json")
    screen.click(*STATUS_LINE)
    # The answer's own redraw: the page has been given the new opponent.
    wait_shown(run, lambda s: shown_opponent(s, match_id) == "ash", "the new opponent")
    screen.settled_shot("6-opponent-changed")
    stored_look = screen.region(*ITEM_LIST_BOX)

    # The first option picked from the open list and the list left: nothing is sent, and the list shows the
    # opponent tracker.json holds again, through the redraws that follow.
    screen.click(*ITEM_LIST)
    wait_for(lambda: list_open(run.root), 15, "the opponent list to open again")
    screen.keys("Up", "Return")
    wait_for(lambda: not list_open(run.root), 15, "the opponent list to close again")
    screen.shot("7a-first-option-held")
    screen.click(*STATUS_LINE)
    wait_for(lambda: screen.region(*ITEM_LIST_BOX) == stored_look, 20,
             "the list to show the stored Ash Queen once left")
    # Nothing more is drawn while nothing changes (no watcher cycle sends the unchanged state again): the list
    # keeps what it shows.
    screen.settled_shot("7-first-option-left")
    check(screen.region(*ITEM_LIST_BOX) == stored_look, "the list no longer shows the stored opponent after redraws")
    check(stored_opponent(run, match_id) == "ash" and opponents() == ["tide", "ash"],
          f"the first option was sent or stored: {opponents()}, {run.saved()['recent']}")
    check(run.alive(), "the program ended")


def busy_page(run, artifacts):
    """A thousand Legendaries and twenty matches, linked: the page keeps the keyboard focus on a toggle while
    new matches from the game are drawn above it, and the key press on it is sent."""
    run.cache.decks()
    run.cache.stats("2026-03-05T07:04:09Z", "g-100", "WL")
    recent = [{"gameMatchId": f"g-{i}", "playedAt": f"2026-03-05T07:{i:02d}:00Z", "result": "win",
               "deckName": f"Deck {i}", "cardKeys": [], "opponentChampionKey": f"k{i * 37}"} for i in range(20)]
    run.write_saved(token=TOKEN, recent=recent)
    run.standin.known_token(TOKEN, "E2E Player")
    watcher = run.watcher()
    run.start()
    wait_ready(run, watcher)
    window = wait_for(lambda: windows(True), 30, "the window to show")[0]
    screen = Screen(window, artifacts)
    wait_for(lambda: run.standin.seen("/api/tracker/me"), 20, "the account fetch")
    # Drawn in the layout the clicks below expect: the ready text (two lines) above the matches.
    wait_shown(run, lambda s: len(s["legendaries"]) == 1000 and len(s["recent"]) == 20 and s["status"] == READY,
               "the account's Legendaries and the ready text")
    screen.settled_shot("busy-linked")
    # A click on the first item's Loss sends it and leaves the keyboard focus on that toggle (the click on the
    # status line before it may only bring the window the keyboard).
    screen.click(*STATUS_LINE)
    screen.click(*FIRST_ITEM_LOSS)
    losses = lambda: [u for u in run.standin.uploads() if (u["body"] or {}).get("result") == "loss"]  # noqa: E731
    wait_for(lambda: len(losses()) == 1, 20, "the upload of the clicked loss")
    # The game records two more matches (wins): each is drawn as a new first item, above the focused one.
    for played_at, match_id, results in [("2026-03-05T07:31:40Z", "g-101", "WLW"),
                                         ("2026-03-05T07:52:02Z", "g-102", "WLWW")]:
        run.cache.stats(played_at, match_id, results)
        wait_shown(run, lambda s: s["recent"][0]["gameMatchId"] == match_id, f"the match {match_id}", timeout=30)
    screen.settled_shot("busy-focus-kept")
    # The redraws kept the focus where it was: Space presses the same toggle again.
    screen.keys("space")
    wait_for(lambda: len(losses()) == 2, 20, "the upload of the loss pressed on the focused toggle")
    bodies = [u["body"] for u in losses()]
    check(all(b["gameMatchId"] == "g-0" and "deckName" not in b for b in bodies), f"uploads {bodies}")
    check(run.alive(), "the program ended")


FLOWS = {"page_flow": (page_flow, LEGENDARIES),
         "busy_page": (busy_page, [{"key": f"k{i}", "name": f"Legendary {i}"} for i in range(1000)])}


def main():
    program = sys.argv[1]
    artifacts = os.environ.get("TRACKER_ARTIFACTS") or (sys.argv[2] if len(sys.argv) > 2 else "/tmp")
    name = sys.argv[3] if len(sys.argv) > 3 else "page_flow"
    flow, legendaries = FLOWS[name]
    os.environ["TRACKER_REPORT_COMMANDS"] = "1"

    def use_linking_standin(run):
        # These flows need a service that links: the shared stand-in in place of the one the run brings.
        run.standin.close()
        run.standin = ServiceStandIn(run.root, legendaries)
        run.cleanups[0] = run.standin.close

    return run_case(program, name, lambda run: flow(run, artifacts), prepare=use_linking_standin)


if __name__ == "__main__":
    sys.exit(main())
