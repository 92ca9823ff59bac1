#!/usr/bin/python3
"""The real program with a credential store that does not play along: a Secret Service that never answers, a
locked collection with nobody to unlock it. Run inside tests/support/desktop/with-desktop.sh (--no-keyring for the
silent service), with the helpers of e2e_runner.py.

  keyring_e2e.py PROGRAM CASE

Every wait is bounded; the bounds for the window, a press and Quit are far below what a store that hangs
costs a caller that waits for it (tens of seconds per call).
"""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import e2e_runner  # noqa: E402
from e2e_runner import check, recent_results, run_case, wait_for, wait_ready, windows  # noqa: E402

import dbus  # noqa: E402

PASSWORD = b"tracker-test-password"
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
    watcher = run.watcher()
    run.start()
    wait_ready(run, watcher)
    # The account fetch shows that the token was read from the store.
    wait_for(lambda: any(r["authorization"] == "Bearer tok-e2e" for r in run.standin.requests), 20,
             "the account fetch with the stored token")
    lock_login()

    # The service answers the upload that the PC is unlinked: the token goes, the entry cannot (locked).
    e2e_runner.xdotool("key", "ctrl+alt+w")
    wait_for(lambda: recent_results(run)[:1] == ["win"], 15, "the win in tracker.json")
    wait_for(lambda: run.standin.uploads(), 15, "the upload")
    check(len(items_in_service()) == 1, "the locked entry went away while locked")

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


def main():
    program, case = sys.argv[1], sys.argv[2]
    return run_case(program, case, CASES[case])


if __name__ == "__main__":
    sys.exit(main())
