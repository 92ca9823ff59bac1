#!/usr/bin/python3
"""End-to-end tests of the real program on a real desktop: run inside tests/support/desktop/with-desktop.sh
(Xvfb, a session bus, gnome-keyring), with a synthetic game cache, a service stand-in on 127.0.0.1, a test
StatusNotifierWatcher and a notification recorder.

  app_e2e.py PROGRAM CASE

Every wait is bounded; a case that cannot finish fails with the reason.
"""

import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_runner import (HERE, IDENTIFIER, PY, TITLE, Failure, check, linked_with_cache,  # noqa: E402
                        recent_results, run_case, status_calls, wait_baseline, wait_for, wait_ready, windows,
                        xdotool)


def close_window(window):
    """Asks the window to close, as a window manager's close button does."""
    subprocess.run([PY, os.path.join(HERE, "x11_tool.py"), "close", str(window)], check=True, timeout=20)


# --- the cases

def case_tray_menu(run):
    before = run.write_saved(recent=[{"gameMatchId": "m-1", "playedAt": "2026-01-01T10:00:00Z", "result": "win",
                                      "deckName": "Embers", "cardKeys": ["c-1"]}])
    watcher = run.watcher()
    run.start()
    wait_ready(run, watcher)

    dump = watcher.ask("dump")
    check(dump.get("ok"), f"cannot read the tray item: {dump}")
    labels = [e.get("label") for e in dump["menu"]]
    check(labels == ["Show tracker", "Quit"], f"menu entries {labels}")
    check(all(e.get("type", "standard") == "standard" for e in dump["menu"]), "a separator in the menu")
    props = dump["properties"]
    check(props["ToolTip"][2] == TITLE, f"tooltip {props['ToolTip']}")
    check(props["Status"] == "Active" and props["Category"] == "ApplicationStatus", f"item {props}")
    pixmaps = props["IconPixmap"]
    # Every size a panel may draw, smallest first, each with its full pixels.
    check([p[0] for p in pixmaps] == [16, 22, 24, 32, 48, 64, 128, 256], f"icon sizes {[p[:2] for p in pixmaps]}")
    check(all(p[0] == p[1] and len(p[2]) == p[0] * p[1] * 4 for p in pixmaps), "icon pixels")

    wait_for(lambda: windows(True), 30, "the window to show")
    shown = watcher.ask("click Show tracker")
    check(shown.get("ok") and shown.get("replied"), f"show: {shown}")
    check(run.alive(), "the program ended on show")

    quit_ = watcher.ask("click Quit")
    check(quit_.get("ok"), f"quit: {quit_}")
    code = run.wait_exit(10)
    check(code == 0, f"exit code {code}")
    with open(run.tracker_json, "rb") as f:
        check(f.read() == before, "tracker.json changed")


def case_close_hides(run):
    watcher = run.watcher()
    run.start()
    wait_ready(run, watcher)
    window = wait_for(lambda: windows(True), 30, "the window to show")[0]

    close_window(window)
    wait_for(lambda: not windows(True), 10, "the window to hide")
    main_loop_answers(run, watcher, "after the window hid")
    check(run.alive(), "closing the window ended the program")
    check(window in windows(False), "the window was destroyed, not hidden")
    check(watcher.ask("items")["items"], "the tray item went away")

    shown = watcher.ask("click Show tracker")
    check(shown.get("ok"), f"show: {shown}")
    visible = wait_for(lambda: windows(True), 10, "the window to show again")
    check(visible == [window], f"another window came back: {visible} instead of {window}")
    focused = wait_for(lambda: xdotool("getwindowfocus").stdout.strip(), 10, "a focused window")
    check(int(focused) == window, f"focus is on {focused}, not on the window {window}")

    # Show while visible shows and focuses again, and the program still runs.
    check(watcher.ask("click Show tracker").get("ok"), "second show")
    main_loop_answers(run, watcher, "after the second show")
    check(run.alive() and windows(True) == [window], "second show")


def case_shortcut_records(run):
    linked_with_cache(run)
    notes = run.notifications()
    watcher = run.watcher()
    run.start()
    wait_ready(run, watcher)
    wait_baseline(run, "2026-03-05T07:04:09Z")
    check(run.saved()["token"] is None, "the token stayed in tracker.json")

    xdotool("key", "ctrl+alt+w")
    wait_for(lambda: recent_results(run)[:1] == ["win"], 15, "the win in tracker.json")
    first_seen = time.monotonic()
    record = run.saved()["recent"][0]
    check(record["deckName"] == "Embers" and record["cardKeys"] == ["c-1", "c-2"], f"record {record}")
    check(record["gameMatchId"].startswith("m-"), f"id {record['gameMatchId']}")
    wait_for(lambda: notes.seen(), 10, "the notification")
    check(notes.seen() == [{"app_name": IDENTIFIER, "summary": TITLE, "body": "Win with Embers logged.",
                            "desktop_entry": IDENTIFIER}],
          f"notifications {notes.seen()}")
    upload = wait_for(lambda: [u for u in run.standin.uploads() if u["body"].get("result") == "win"], 15,
                      "the upload of the win")[0]
    check(upload["authorization"] == "Bearer tok-e2e", f"authorization {upload['authorization']}")
    check(upload["body"]["gameMatchId"] == record["gameMatchId"], f"upload {upload['body']}")
    wait_for(lambda: run.saved()["pending"] == [], 10, "the queue to empty")

    # Past the debounce, a key held for longer than the debounce acts once: repeats would log a correction.
    # The program took the first press before its win was seen in tracker.json, so the debounce is counted
    # from then; the hold is counted from the program's notice of the held press.
    pause_until(first_seen + DEBOUNCE + MARGIN)
    xdotool("keydown", "ctrl+alt+w")
    wait_for(lambda: len(notes.seen()) >= 2, 15, "the notification of the held key")
    # Auto-repeat begins well within this, and a repeat taken for a press would now be past the debounce.
    time.sleep(DEBOUNCE + MARGIN)
    xdotool("keyup", "w")
    xdotool("keyup", "ctrl+alt")
    # Nothing to wait for: a repeat taken for a press would show as a third notification within this.
    time.sleep(QUIET)
    bodies = [n["body"] for n in notes.seen()]
    check(bodies == ["Win with Embers logged.", "Win (corrected) with Embers logged."], f"notifications {bodies}")
    check(len(run.saved()["recent"]) == 1, "the held key made a new match")


# The program's debounce of a shortcut key, the allowance for a loaded machine on top of it, and the quiet
# period in which an unwanted effect would show.
DEBOUNCE = 1.5
MARGIN = 1.0
QUIET = 2.0


def pause_until(moment):
    """A pause to a point in time that something observed set (never a wait for something to happen)."""
    left = moment - time.monotonic()
    if left > 0:
        time.sleep(left)


def main_loop_answers(run, watcher, when):
    """The tray's properties are served on the program's main loop: an answer shows that the loop still runs."""
    answer = watcher.ask("ping", timeout=65)
    check(answer.get("ok"), f"the tray item did not answer {when}: {answer}; stderr: {run.stderr_lines()}")


def hold_grabs(run, *keys):
    """Another X client that holds Control+Alt+KEY for each key until the case ends."""
    grabber = subprocess.Popen([PY, os.path.join(HERE, "x11_tool.py"), "grab", *keys], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
    run.cleanups.append(lambda: (grabber.stdin.close(), grabber.wait(5)))
    check(grabber.stdout.readline().strip() == "grabbed", f"the other client could not grab {keys}")


def case_grab_conflict(run):
    hold_grabs(run, "w")

    watcher = run.watcher()
    run.start()
    wait_ready(run, watcher)
    lines = [line for line in run.stderr_lines() if line.startswith("couldn't register")]
    check(len(lines) == 1, f"registration lines {lines}")
    check(lines[0].startswith("couldn't register Control+Alt+KeyW (id "), f"line {lines[0]}")
    check("BadAccess" in lines[0], f"line {lines[0]}")

    xdotool("key", "ctrl+alt+l")
    wait_for(lambda: recent_results(run)[:1] == ["loss"], 15, "the loss from Ctrl+Alt+L")
    check(run.alive(), "the program ended")


def case_grab_conflict_both(run):
    hold_grabs(run, "w", "l")
    watcher = run.watcher()
    run.start()
    wait_ready(run, watcher)
    lines = [line for line in run.stderr_lines() if line.startswith("couldn't register")]
    check(len(lines) == 2, f"registration lines {lines}")
    check(lines[0].startswith("couldn't register Control+Alt+KeyW (id "), f"first line {lines[0]}")
    check(lines[1].startswith("couldn't register Control+Alt+KeyL (id "), f"second line {lines[1]}")
    # Start-up went on: the tray answers from the main loop.
    main_loop_answers(run, watcher, "after both grabs failed")
    check(run.alive(), "the program ended")
    check(watcher.ask("click Quit").get("ok"), "quit")
    check(run.wait_exit(10) == 0, "exit code")


def case_data_folder_is_a_file(run):
    with open(run.folder, "w", encoding="utf-8") as f:
        f.write("not a folder")
    watcher = run.watcher()
    run.start()
    code = run.wait_exit(30)
    check(code != 0, f"exit code {code}")
    check(any("error while setting up the tracker" in line for line in run.stderr_lines()),
          f"stderr {run.stderr_lines()}")
    items = watcher.ask("items")
    check(items["ever"] == [], f"a tray item was registered: {items}")
    check(os.path.isfile(run.folder), "the file was replaced")


def case_first_run(run):
    os.environ["TRACKER_REPORT_COMMANDS"] = "1"
    watcher = run.watcher()
    run.start()
    wait_ready(run, watcher)
    check(os.path.isdir(run.folder), "the data folder was not made")
    check(os.stat(run.folder).st_mode & 0o777 == 0o700, f"folder mode {oct(os.stat(run.folder).st_mode)}")
    # More than one watcher cycle without a game: nothing writes tracker.json. Each cycle without a game sets
    # the waiting text, which makes the page ask for the state; the page also asks on its own every 5 s, no
    # more often than the cycles come, so five requests after the first span at least two cycles.
    first = wait_for(lambda: status_calls(run), 30, "the page's first state request")
    wait_for(lambda: status_calls(run) >= first + 5, 60, "two watcher cycles")
    check(not os.path.exists(run.tracker_json), "start-up wrote tracker.json")
    check(watcher.ask("click Quit").get("ok"), "quit")
    check(run.wait_exit(10) == 0, "exit code")
    check(os.listdir(run.folder) == [], f"files in the data folder: {os.listdir(run.folder)}")


def case_watcher_new_match(run):
    linked_with_cache(run)
    watcher = run.watcher()
    run.start()
    wait_ready(run, watcher)
    wait_baseline(run, "2026-03-05T07:04:09Z")
    check(run.saved()["recent"] == [], "the baseline was recorded as a match")

    run.cache.stats("2026-03-05T07:31:40Z", "g-101", "WLL")
    found = time.monotonic()
    # One watcher cycle is 5 seconds; allow it, the cycle under way and a loaded machine.
    wait_for(lambda: recent_results(run)[:1] == ["loss"], 15, "the new match in tracker.json")
    record = run.saved()["recent"][0]
    check(record["gameMatchId"] == "g-101" and record["playedAt"] == "2026-03-05T07:31:40Z", f"record {record}")
    check(record["deckName"] == "Embers", f"record {record}")
    upload = wait_for(lambda: [u for u in run.standin.uploads() if u["body"].get("gameMatchId") == "g-101"], 15,
                      "the upload of the new match")[0]
    check(upload["authorization"] == "Bearer tok-e2e", "authorization")
    sys.stderr.write(f"recorded {time.monotonic() - found:.1f} s after the game wrote it\n")


def start_second(run, limit=60, **env_changes):
    """Starts the program once more beside the running one; its exit code and standard-error lines. It must
    end within `limit` seconds."""
    env = run.env()
    env.update(env_changes)
    err_path = os.path.join(run.root, "second-stderr.txt")
    with open(err_path, "w", encoding="utf-8") as err:
        proc = subprocess.Popen([run.program], env=env, stdout=subprocess.DEVNULL, stderr=err,
                                start_new_session=True)
        try:
            code = proc.wait(limit)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(5)
            raise Failure(f"the second copy did not end within {limit} s")
    with open(err_path, encoding="utf-8", errors="replace") as f:
        return code, f.read().splitlines()


def file_state(path):
    with open(path, "rb") as f:
        return f.read(), os.stat(path).st_mtime_ns


def focused_window():
    out = xdotool("getwindowfocus").stdout.strip()
    return int(out) if out.isdigit() else None


def case_second_copy(run):
    run.write_saved(recent=[{"gameMatchId": "m-1", "playedAt": "2026-01-01T10:00:00Z", "result": "win",
                             "deckName": "Embers", "cardKeys": ["c-1"]}])
    watcher = run.watcher()
    run.start()
    wait_ready(run, watcher)
    window = wait_for(lambda: windows(True), 30, "the window to show")[0]
    close_window(window)
    wait_for(lambda: not windows(True), 10, "the window to hide")
    before = file_state(run.tracker_json)

    code, lines = start_second(run)
    check(code == 0, f"the second copy ended with {code}")
    check(lines == [], f"the second copy wrote {lines}")
    wait_for(lambda: windows(True) == [window], 15, "the running copy's window to come back")
    wait_for(lambda: focused_window() == window, 10, "the focus on the running copy's window")
    check(run.alive(), "the running copy ended")
    check(file_state(run.tracker_json) == before, "the second copy touched tracker.json")
    check(len(watcher.ask("items")["ever"]) == 1, "the second copy made a tray icon of its own")


def case_second_copy_other_bus(run):
    """A copy that cannot reach the running copy's session bus is stopped by the data folder's lock."""
    before_text = run.write_saved()
    watcher = run.watcher()
    run.start()
    wait_ready(run, watcher)
    before = file_state(run.tracker_json)
    code, lines = start_second(run, DBUS_SESSION_BUS_ADDRESS=f"unix:path={run.root}/no-bus-here")
    check(code == 0, f"the second copy ended with {code}")
    check(lines == [], f"the second copy wrote {lines}")
    check(file_state(run.tracker_json) == before and before[0] == before_text, "tracker.json was touched")
    check(run.alive(), "the running copy ended")


NO_ANSWER_LINE = "a running copy of the tracker does not answer: end it, then start the tracker again"
NO_ANSWER_BODY = "A running copy of the tracker does not answer. End it, then start the tracker again."


def case_second_copy_no_answer(run):
    """A running copy that does not answer (stopped here) makes a later start say so and fail, soon."""
    run.write_saved()
    notes = run.notifications()
    watcher = run.watcher()
    run.start()
    wait_ready(run, watcher)
    before = file_state(run.tracker_json)
    os.kill(run.proc.pid, signal.SIGSTOP)
    try:
        code, lines = start_second(run, limit=10)
    finally:
        os.kill(run.proc.pid, signal.SIGCONT)
    check(code > 0, f"the second copy ended with {code}")
    check(lines == [NO_ANSWER_LINE], f"the second copy wrote {lines}")
    wait_for(lambda: notes.seen(), 10, "the notification")
    check(notes.seen() == [{"app_name": IDENTIFIER, "summary": TITLE, "body": NO_ANSWER_BODY,
                            "desktop_entry": IDENTIFIER}], f"notifications {notes.seen()}")
    # The running copy goes on once it may, untouched by the later start.
    main_loop_answers(run, watcher, "after it went on")
    check(run.alive(), "the running copy ended")
    check(file_state(run.tracker_json) == before, "the second copy touched tracker.json")
    check(len(watcher.ask("items")["ever"]) == 1, "the second copy made a tray icon of its own")


def start_openbox(run):
    wm = subprocess.Popen(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run.cleanups.append(lambda: (wm.terminate(), wm.wait(5)))
    wait_for(lambda: "window id" in subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"],
                                                   capture_output=True, text=True, timeout=10).stdout,
             30, "openbox to manage the display")


def window_state(window):
    out = subprocess.run(["xprop", "-id", str(window), "WM_STATE"], capture_output=True, text=True,
                         timeout=10).stdout
    return out.split("window state:")[1].split()[0] if "window state:" in out else None


def case_no_tray_host(run):
    start_openbox(run)
    run.start()  # no StatusNotifierWatcher on this bus: nothing shows a tray icon
    window = wait_for(lambda: windows(True), 40, "the window to show")[0]
    wait_for(lambda: window_state(window) == "Normal", 10, "the window manager to manage the window")
    close_window(window)
    wait_for(lambda: window_state(window) == "Iconic", 10, "the window to be minimised")
    check(run.alive(), "closing the window ended the program")

    # Starting the program again gives the window back.
    code, lines = start_second(run)
    check(code == 0 and lines == [], f"second copy: {code} {lines}")
    wait_for(lambda: window_state(window) == "Normal" and window in windows(True), 15, "the window to come back")
    wait_for(lambda: focused_window() == window, 10, "the focus on the window")


def case_layout_change(run):
    linked_with_cache(run)
    watcher = run.watcher()
    run.start()
    wait_ready(run, watcher)
    wait_baseline(run, "2026-03-05T07:04:09Z")
    subprocess.run(["setxkbmap", "-layout", "fr"], check=True, timeout=20)
    # The program follows the server's notice of the new mapping; a press may come before it has.
    for _ in range(10):
        xdotool("key", "ctrl+alt+w")
        try:
            wait_for(lambda: recent_results(run)[:1] == ["win"], 3, "the win")
            break
        except Failure:
            pass
    check(recent_results(run)[:1] == ["win"], "Ctrl+Alt+W logs nothing after the layout changed")


CASES = {
    "second_copy": case_second_copy,
    "second_copy_other_bus": case_second_copy_other_bus,
    "second_copy_no_answer": case_second_copy_no_answer,
    "no_tray_host": case_no_tray_host,
    "layout_change": case_layout_change,
    "tray_menu": case_tray_menu,
    "close_hides": case_close_hides,
    "shortcut_records": case_shortcut_records,
    "grab_conflict": case_grab_conflict,
    "grab_conflict_both": case_grab_conflict_both,
    "data_folder_is_a_file": case_data_folder_is_a_file,
    "first_run": case_first_run,
    "watcher_new_match": case_watcher_new_match,
}


def main():
    program, case = sys.argv[1], sys.argv[2]
    return run_case(program, case, CASES[case])


if __name__ == "__main__":
    sys.exit(main())
