#!/usr/bin/python3
"""The real program with a credential store that does not play along: a Secret Service that never answers, a
locked collection, the desktop's own unlock prompt (gcr-prompter) answered or declined, and the end of the
session (SIGTERM) right after a link or an unlink. Links and unlinks are made on the page, with the pointer and
the keyboard. Run inside tests/support/desktop/with-desktop.sh (--no-keyring for the silent service), with the
helpers of e2e_runner.py and page_flow_e2e.py.

  keyring_e2e.py PROGRAM CASE [RUNS]

Every wait is bounded; the bounds for the window, a press and Quit are far below what a store that hangs
costs a caller that waits for it (tens of seconds per call).
"""

import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import e2e_runner  # noqa: E402
from e2e_runner import (check, recent_results, run_case, status_calls, wait_for, wait_ready, wait_shown,  # noqa: E402
                        windows)
from page_flow_e2e import READY, STATUS_LINE, Screen, ServiceStandIn  # noqa: E402

import dbus  # noqa: E402

PASSWORD = b"tracker-test-password"
PROMPT_TITLE = "Unlock Login Keyring"
# What the program says when the keyring cannot follow a link or an unlink.
LINK_NOT_KEPT = ("This PC stays linked only until the tracker quits: the keyring could not keep the link. "
                 "Open (unlock) the keyring to keep it.")
UNLINK_NOT_ERASED = ("This PC is unlinked, but the keyring still holds the old link: it could not be removed. "
                     "Open (unlock) the keyring and the tracker removes it.")
ERASE_OWED = "tokenEraseOwed"
LOGIN = "/org/freedesktop/secrets/collection/login"
ATTRIBUTES = ["application", e2e_runner.IDENTIFIER]


def secret_service():
    bus = dbus.SessionBus()
    return bus.get_object("org.freedesktop.secrets", "/org/freedesktop/secrets")


def lock_login():
    svc = dbus.Interface(secret_service(), "org.freedesktop.Secret.Service")
    svc.Lock([dbus.ObjectPath(LOGIN)], timeout=20)
    check(locked(), "the login collection did not lock")


def unlock_login():
    obj = secret_service()
    svc = dbus.Interface(obj, "org.freedesktop.Secret.Service")
    _, session = svc.OpenSession("plain", dbus.String("", variant_level=1), timeout=20)
    internal = dbus.Interface(obj, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface")
    secret = dbus.Struct((session, dbus.ByteArray(b""), dbus.ByteArray(PASSWORD), "text/plain"))
    internal.UnlockWithMasterPassword(dbus.ObjectPath(LOGIN), secret, timeout=20)
    check(not locked(), "the login collection did not unlock")


def locked():
    props = dbus.Interface(dbus.SessionBus().get_object("org.freedesktop.secrets", LOGIN),
                           "org.freedesktop.DBus.Properties")
    return bool(props.Get("org.freedesktop.Secret.Collection", "Locked", timeout=20))


def items_in_service():
    """Our items, locked or not, without unlocking anything."""
    svc = dbus.Interface(secret_service(), "org.freedesktop.Secret.Service")
    unlocked, locked_items = svc.SearchItems({ATTRIBUTES[0]: ATTRIBUTES[1]}, timeout=20)
    return list(unlocked) + list(locked_items)


def entry():
    """The entry's text while the collection is unlocked; None when there is none."""
    out = subprocess.run(["secret-tool", "lookup", *ATTRIBUTES], capture_output=True, timeout=20)
    return out.stdout.decode() if out.returncode == 0 else None


def seed(token):
    subprocess.run(["secret-tool", "store", "--label=seeded", "xdg:schema", e2e_runner.IDENTIFIER, *ATTRIBUTES],
                   input=token.encode(), check=True, timeout=20)


def file_token(run):
    return (run.saved() or {}).get("token")


def press_and_quit_promptly(run, watcher):
    """What a hanging store must not hold up: the window, a recorded press, the upload, Quit."""
    wait_for(lambda: windows(True), 30, "the window to show")
    wait_ready(run, watcher)
    e2e_runner.wait_baseline(run, "2026-03-05T07:04:09Z")
    e2e_runner.xdotool("key", "ctrl+alt+w")
    wait_for(lambda: recent_results(run)[:1] == ["win"], 15, "the win in tracker.json")
    upload = wait_for(lambda: [u for u in run.standin.uploads() if u["body"].get("result") == "win"], 15,
                      "the upload of the win")[0]
    check(upload["authorization"] == "Bearer tok-e2e", f"authorization {upload['authorization']}")
    check(file_token(run) == "tok-e2e", "the token from tracker.json left the file before the store held it")


def group_gone(pid):
    try:
        os.killpg(pid, 0)
        return False
    except ProcessLookupError:
        return True


def quit_promptly(run, watcher):
    check(watcher.ask("click Quit").get("ok"), "quit")
    check(run.wait_exit(15) == 0, "exit code")
    # The web view's helper processes end after the program; the session's folders go only after them.
    wait_for(lambda: group_gone(run.proc.pid), 15, "the program's helper processes to end")


# --- the page, the linking stand-in, the desktop's prompt and the end of the session.

def use_linking_standin(run):
    """The shared stand-in (tests/standin), which links with codes, in place of the one the run brings."""
    run.standin.close()
    run.standin = ServiceStandIn(run.root)
    run.cleanups[0] = run.standin.close


def new_code(run, n):
    """A link code the stand-in accepts once; it gives its own token and account name."""
    code, token, name = f"LAST-{n:04d}", f"tok-last-{n}", f"Player {n}"
    run.standin.control("/_standin/code", {"code": code, "token": token, "name": name})
    return code, token, name


def authorization(request):
    return next((v for k, v in request["headers"] if k.lower() == "authorization"), None)


def requests(run):
    return run.standin.control("/_standin/requests")


def start_on_screen(run, watcher):
    """Starts the program and waits until its page has drawn the state once, so that it takes input."""
    run.start()
    wait_ready(run, watcher)
    window = wait_for(lambda: windows(True), 30, "the window to show")[0]
    wait_for(lambda: status_calls(run), 30, "the page's first drawing")
    return Screen(window, run.root)


def start_and_link(run, watcher):
    """Starts the program and links it on the page with a fresh code; gives the screen, the token and the name."""
    screen = start_on_screen(run, watcher)
    code, token, name = new_code(run, 1)
    link_on_page(screen, code)
    return screen, token, name


def link_on_page(screen, code):
    """From the status line, whose top stays where it is however long its text, Tab reaches the site's link and
    then the code field (the form moves down when the status line takes two lines)."""
    screen.click(*STATUS_LINE)
    screen.keys("Tab", "Tab", "ctrl+a", "BackSpace")
    screen.type(code)
    screen.keys("Return")


def unlink_on_page(screen):
    """The page must show the linked layout: from the status line, Tab reaches Unlink."""
    screen.click(*STATUS_LINE)
    screen.keys("Tab", "space")


def wait_linked_on_page(run, token, since):
    """The restarted program took the link from the keyring (its account fetch carries it), and the page has
    drawn the state since."""
    wait_for(lambda: [r for r in requests(run)[since:]
                      if r["path"] == "/api/tracker/me" and authorization(r) == f"Bearer {token}"], 30,
             "the account fetch with the link from the keyring")
    wait_shown(run, lambda s: s["linked"] and s["legendaries"], "the linked state with the account's Legendaries")


def stat_of(path):
    try:
        st = os.stat(path)
        return (st.st_ino, st.st_mtime_ns, st.st_size)
    except OSError:
        return None


def end_session_when(run, condition, what):
    """SIGTERM, as a log-out sends it, the moment `condition` holds; the program ends by itself, with 0."""
    deadline = time.monotonic() + 30
    while not condition():
        if time.monotonic() > deadline:
            raise e2e_runner.Failure(f"timed out after 30 s waiting for {what}")
        time.sleep(0.001)
    os.kill(run.proc.pid, signal.SIGTERM)
    check(run.wait_exit(15) == 0, "exit code after SIGTERM")


def wait_gone(run, watcher):
    wait_for(lambda: not watcher.ask("items")["items"], 15, "the program's tray item to go")
    wait_for(lambda: group_gone(run.proc.pid), 15, "the program's helper processes to end")


def prompt_windows():
    return e2e_runner.xdotool("search", "--name", f"^{PROMPT_TITLE}$").stdout.split()


def answer_prompt(*keys, typed=None):
    window = wait_for(prompt_windows, 30, "the desktop's unlock prompt")[0]
    e2e_runner.xdotool("windowfocus", "--sync", window)
    if typed is not None:
        e2e_runner.xdotool("type", typed)
    for key in keys:
        e2e_runner.xdotool("key", key)
    wait_for(lambda: window not in prompt_windows(), 15, "the prompt to close")


def check_unlinked(run, notes, since):
    """A press is recorded and its upload drain has run (the notification comes after it) without any request
    that carries a link."""
    before = len(notes.seen())
    e2e_runner.xdotool("key", "ctrl+alt+w")
    wait_for(lambda: len(notes.seen()) > before, 15, "the notification of the press")
    linked = [r for r in requests(run)[since:] if authorization(r)]
    check(not linked, f"requests with a link after the unlink: {linked}")


def case_link_and_unlink_survive_sigterm(run, runs):
    """Link, and the session ends the moment tracker.json holds the new name: the next start is linked. Unlink,
    and it ends the moment tracker.json is rewritten: the next start is unlinked, and the keyring holds nothing."""
    notes = run.notifications(seconds=3600)
    watcher = run.watcher()
    run.write_saved()
    since = 0
    for n in range(1, runs + 1):
        screen = start_on_screen(run, watcher)
        if n > 1:
            wait_for(lambda: entry() is None, 30, f"run {n}: the entry to be gone after the unlink")
            check_unlinked(run, notes, since)
        code, token, name = new_code(run, n)
        link_on_page(screen, code)
        end_session_when(run, lambda: (run.saved() or {}).get("name") == name, f"run {n}: the name in tracker.json")
        wait_gone(run, watcher)

        since = len(requests(run))
        screen = start_on_screen(run, watcher)
        wait_linked_on_page(run, token, since)
        check(entry() == token, f"run {n}: the keyring holds {entry()!r}")
        # The press of the run before goes up now; its save must not pass for the unlink's.
        wait_for(lambda: not (run.saved() or {}).get("pending"), 20, f"run {n}: the queue to empty")
        before = stat_of(run.tracker_json)
        unlink_on_page(screen)
        end_session_when(run, lambda: stat_of(run.tracker_json) != before, f"run {n}: the unlink in tracker.json")
        wait_gone(run, watcher)
        since = len(requests(run))
    screen = start_on_screen(run, watcher)
    wait_for(lambda: entry() is None, 30, "the entry to be gone after the last unlink")
    check_unlinked(run, notes, since)
    wait_for(lambda: ERASE_OWED not in (run.saved() or {}), 15, "the owed erase to leave tracker.json")
    quit_promptly(run, watcher)


def case_link_locked_prompt_answered(run):
    """The keyring is locked: the link asks the desktop to open it, the user types the password, and the link is
    in the keyring for the next start. The program waits for nobody meanwhile."""
    lock_login()
    watcher = run.watcher()
    run.write_saved()
    _, token, name = start_and_link(run, watcher)
    wait_for(prompt_windows, 30, "the desktop's unlock prompt")
    check((run.saved() or {}).get("name") == name, "the link waited for the prompt")
    answer_prompt("Return", typed=PASSWORD.decode())
    wait_for(lambda: not locked() and entry() == token, 30, "the link in the opened keyring")
    end_session_when(run, lambda: True, "nothing")
    wait_gone(run, watcher)

    since = len(requests(run))
    start_on_screen(run, watcher)
    wait_linked_on_page(run, token, since)
    quit_promptly(run, watcher)


def case_link_locked_prompt_declined(run):
    """The keyring is locked and the user declines its prompt: the link works until Quit, the user is told so
    once, and neither the prompt nor its answer holds anything up."""
    lock_login()
    notes = run.notifications()
    watcher = run.watcher()
    run.write_saved()
    run.cache.decks()
    run.cache.stats("2026-03-05T07:04:09Z", "g-100", "WL")
    screen = start_on_screen(run, watcher)
    # The watcher's first cycle sets the ready text: the link form is where it stays once that is drawn.
    e2e_runner.wait_baseline(run, "2026-03-05T07:04:09Z")
    wait_shown(run, lambda s: s["status"] == READY, "the ready text")
    code, token, _ = new_code(run, 1)
    link_on_page(screen, code)
    wait_for(prompt_windows, 30, "the desktop's unlock prompt")
    # While the prompt is open (it holds the keyboard): the account is fetched with the new link, the page goes
    # on asking for the state, and a match the watcher finds is uploaded with the link.
    wait_for(lambda: [r for r in requests(run)
                      if r["path"] == "/api/tracker/me" and authorization(r) == f"Bearer {token}"], 15,
             "the account fetch with the new link")
    drawn = status_calls(run)
    run.cache.stats("2026-03-05T07:40:00Z", "g-101", "WLW")
    upload = wait_for(lambda: [u for u in run.standin.uploads() if (u["body"] or {}).get("gameMatchId") == "g-101"],
                      20, "the upload of the match found while the prompt is open")[0]
    check(upload["authorization"] == f"Bearer {token}", f"authorization {upload['authorization']}")
    wait_for(lambda: status_calls(run) > drawn, 20, "a redraw of the page while the prompt is open")
    check(prompt_windows() and not notes.seen(), f"told before the prompt was answered: {notes.seen()}")

    answer_prompt("Escape")
    wait_for(lambda: notes.seen(), 15, "the notice that the link does not last")
    check([n["body"] for n in notes.seen()] == [LINK_NOT_KEPT], f"notifications {notes.seen()}")
    check(locked() and items_in_service() == [], "something was stored into the locked keyring")
    check(not prompt_windows(), "a second prompt for the same link")
    quit_promptly(run, watcher)
    check([n["body"] for n in notes.seen()] == [LINK_NOT_KEPT], f"notifications {notes.seen()}")


def case_unlink_locked_then_ended(run):
    """Unlink while the keyring is locked and end the session at once; unlock it; the next start is unlinked and
    erases the entry."""
    notes = run.notifications()
    seed("tok-seeded")
    run.standin.known_token("tok-seeded", "Seeded Player")
    watcher = run.watcher()
    run.write_saved()
    screen = start_on_screen(run, watcher)
    wait_linked_on_page(run, "tok-seeded", 0)
    lock_login()
    before = stat_of(run.tracker_json)
    unlink_on_page(screen)
    end_session_when(run, lambda: stat_of(run.tracker_json) != before, "the unlink in tracker.json")
    wait_gone(run, watcher)
    check((run.saved() or {}).get(ERASE_OWED) is True, "tracker.json does not say that the erase is owed")
    check(len(items_in_service()) == 1, "the locked entry went away while locked")
    for window in prompt_windows():  # a prompt the ended program left: the user declines it
        e2e_runner.xdotool("windowfocus", "--sync", window)
        e2e_runner.xdotool("key", "Escape")

    unlock_login()
    since = len(requests(run))
    start_on_screen(run, watcher)
    wait_for(lambda: entry() is None, 30, "the entry to be erased by the next start")
    wait_for(lambda: ERASE_OWED not in (run.saved() or {}), 15, "the owed erase to leave tracker.json")
    check_unlinked(run, notes, since)
    quit_promptly(run, watcher)


def case_old_entry_stays_unlinked(run):
    """The keyring is locked at start and holds an old link. Link, unlink (declining both prompts), then the
    keyring is opened elsewhere: the next attempt erases the old entry instead of taking it back."""
    notes = run.notifications()
    seed("tok-old")
    run.standin.known_token("tok-old", "Old Player")
    lock_login()
    watcher = run.watcher()
    run.write_saved()
    screen, _, name = start_and_link(run, watcher)
    wait_for(lambda: (run.saved() or {}).get("name") == name, 15, "the link in tracker.json")
    answer_prompt("Escape")
    wait_for(lambda: [n["body"] for n in notes.seen()] == [LINK_NOT_KEPT], 15, "the notice for the link")
    wait_for(lambda: run.standin.seen("/api/tracker/me"), 15, "the account fetch after linking")
    time_of_unlink = len(requests(run))
    before = stat_of(run.tracker_json)
    unlink_on_page(screen)
    wait_for(lambda: stat_of(run.tracker_json) != before, 15, "the unlink in tracker.json")
    answer_prompt("Escape")
    wait_for(lambda: [n["body"] for n in notes.seen()] == [LINK_NOT_KEPT, UNLINK_NOT_ERASED], 15,
             "the notice for the unlink")
    check((run.saved() or {}).get(ERASE_OWED) is True, "tracker.json does not say that the erase is owed")

    unlock_login()  # by another program
    wait_for(lambda: entry() is None, 120, "the old entry to be erased by a later attempt")
    wait_for(lambda: ERASE_OWED not in (run.saved() or {}), 15, "the owed erase to leave tracker.json")
    check_unlinked(run, notes, time_of_unlink)
    old = [r for r in requests(run) if authorization(r) == "Bearer tok-old"]
    check(not old, f"requests with the old link: {old}")
    quit_promptly(run, watcher)


class SilentService(e2e_runner.SupportService):
    def __init__(self, run):
        super().__init__("silent_secret_service.py", what="the silent Secret Service")
        run.cleanups.append(self.close)


def case_silent_keyring(run):
    SilentService(run)
    e2e_runner.linked_with_cache(run)
    watcher = run.watcher()
    run.start()
    press_and_quit_promptly(run, watcher)
    quit_promptly(run, watcher)
    check(file_token(run) == "tok-e2e", "the link was lost for the next start")


def case_locked_keyring(run):
    lock_login()
    e2e_runner.linked_with_cache(run)
    watcher = run.watcher()
    run.start()
    press_and_quit_promptly(run, watcher)
    check(locked(), "something unlocked the collection")
    check(items_in_service() == [], "an item was stored into the locked collection")
    check(not prompt_windows(), "a prompt for a token this run did not set")

    # Unlocked again: the token moves into the store at a later attempt, and out of the file.
    unlock_login()
    wait_for(lambda: entry() == "tok-e2e", 100, "the token in the store after the unlock")
    wait_for(lambda: run.saved() and file_token(run) is None, 15, "the token to leave tracker.json")
    quit_promptly(run, watcher)


def case_unlink_locked(run):
    seed("tok-e2e")
    e2e_runner.linked_with_cache(run)
    run.write_saved(token=None)
    run.standin.match_reply = (401, {"error": "unlinked"})
    notes = run.notifications()
    watcher = run.watcher()
    run.start()
    wait_ready(run, watcher)
    # The account fetch shows that the token was read from the store.
    wait_for(lambda: any(r["authorization"] == "Bearer tok-e2e" for r in run.standin.requests), 20,
             "the account fetch with the stored token")
    lock_login()

    # The service answers the upload that the PC is unlinked: the token goes, the entry cannot (locked), and
    # the keyring is asked to open; the user declines and is told that the keyring keeps the old link.
    e2e_runner.xdotool("key", "ctrl+alt+w")
    wait_for(lambda: recent_results(run)[:1] == ["win"], 15, "the win in tracker.json")
    wait_for(lambda: run.standin.uploads(), 15, "the upload")
    answer_prompt("Escape")
    wait_for(lambda: UNLINK_NOT_ERASED in [n["body"] for n in notes.seen()], 15, "the notice for the unlink")
    check(len(items_in_service()) == 1, "the locked entry went away while locked")
    check((run.saved() or {}).get(ERASE_OWED) is True, "tracker.json does not say that the erase is owed")

    unlock_login()
    wait_for(lambda: entry() is None, 100, "the entry to be deleted after the unlock")
    quit_promptly(run, watcher)

    # The next start finds no token anywhere.
    seen = len(run.standin.requests)
    wait_for(lambda: not watcher.ask("items")["items"], 15, "the first run's tray item to go")
    run.start()
    wait_ready(run, watcher)
    e2e_runner.wait_baseline(run, "2026-03-05T07:04:09Z")
    check(entry() is None, "the entry came back")
    check(file_token(run) is None, "a token in tracker.json")
    e2e_runner.xdotool("key", "ctrl+alt+l")
    wait_for(lambda: recent_results(run)[:1] == ["loss"], 15, "the loss in tracker.json")
    later = run.standin.requests[seen:]
    check(all(r["authorization"] is None for r in later), f"requests with a token after the restart: {later}")
    quit_promptly(run, watcher)


CASES = {
    "silent_keyring": case_silent_keyring,
    "locked_keyring": case_locked_keyring,
    "unlink_locked": case_unlink_locked,
}
# The cases that link and unlink on the page, against the stand-in that links.
PAGE_CASES = {
    "link_locked_prompt_answered": case_link_locked_prompt_answered,
    "link_locked_prompt_declined": case_link_locked_prompt_declined,
    "unlink_locked_then_ended": case_unlink_locked_then_ended,
    "old_entry_stays_unlinked": case_old_entry_stays_unlinked,
}


def main():
    program, case = sys.argv[1], sys.argv[2]
    # The page's commands on standard error: the cases that drive the page wait for its drawing.
    os.environ["TRACKER_REPORT_COMMANDS"] = "1"
    if case == "link_and_unlink_survive_sigterm":
        runs = int(sys.argv[3]) if len(sys.argv) > 3 else 20
        return run_case(program, case, lambda run: case_link_and_unlink_survive_sigterm(run, runs),
                        prepare=use_linking_standin)
    if case in PAGE_CASES:
        return run_case(program, case, PAGE_CASES[case], prepare=use_linking_standin)
    return run_case(program, case, CASES[case])


if __name__ == "__main__":
    sys.exit(main())
