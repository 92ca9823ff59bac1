#!/usr/bin/python3
"""End-to-end tests of tracker.json in the real program on a real desktop: what a kill, an outside edit, a
symbolic link and a folder full of side files do to it. Run inside tests/support/desktop/with-desktop.sh, with
a synthetic game cache and a service stand-in on 127.0.0.1.

  saved_file_e2e.py PROGRAM CASE

Every wait is bounded; a case that cannot finish fails with the reason.
"""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_runner import Failure, check, linked_with_cache, run_case, wait_baseline, wait_for, wait_ready  # noqa: E402

BASELINE = "2026-03-05T07:04:09Z"


def match_ids(run):
    saved = run.saved()
    return [r.get("gameMatchId") for r in saved["recent"]] if saved else []


def quit_program(run, watcher):
    check(watcher.ask("click Quit").get("ok"), "quit")
    check(run.wait_exit(10) == 0, "exit code")


def start_at_baseline(run):
    """Starts the program on the game cache of linked_with_cache; returns the tray watcher once the first
    watcher cycle has saved the baseline."""
    watcher = run.watcher()
    run.start()
    wait_ready(run, watcher)
    wait_baseline(run, BASELINE)
    return watcher


def restart(run, watcher):
    """Starts the program again after it ended; returns once its setup has finished (a new tray item)."""
    before = len(watcher.ask("items")["ever"])
    run.start()
    wait_for(lambda: len(watcher.ask("items")["ever"]) > before, 45, "the restarted program's tray item")


def case_kill_after_found_match(run):
    """The program killed the moment its write of a newly found match's baseline is on disk: the match is on
    disk with it, and the restarted program keeps it without recording it twice."""
    linked_with_cache(run)
    watcher = start_at_baseline(run)

    run.cache.stats("2026-03-05T07:31:40Z", "g-101", "WLL")
    # Polled closely, so that a second write coming after the baseline's would not be waited for.
    deadline = time.monotonic() + 20
    while (run.saved() or {}).get("lastMatchAt") != "2026-03-05T07:31:40Z":
        if time.monotonic() > deadline:
            raise Failure("timed out after 20 s waiting for the moved baseline")
        time.sleep(0.001)
    os.killpg(run.proc.pid, signal.SIGKILL)
    run.wait_exit(10)
    check(match_ids(run) == ["g-101"], f"on disk after the kill: {run.saved()}")

    restart(run, watcher)
    wait_for(lambda: run.saved()["pending"] == [], 30, "the queue to empty after the restart")
    # The kill may fall after the service took the upload but before its removal from the queue reached the
    # disk: then the match is sent again after the restart, under the same id, which the service keeps once.
    uploaded = [u["body"]["gameMatchId"] for u in run.standin.uploads()]
    check(uploaded in (["g-101"], ["g-101", "g-101"]), f"uploads {run.standin.uploads()}")
    check(match_ids(run) == ["g-101"], f"recent after the restart: {match_ids(run)}")
    quit_program(run, watcher)


def case_edited_in_place(run):
    """An outside edit in place that keeps the size and sets the time back (as a restore tool with touch -r
    does) is written over by the next save, so nothing recorded is lost at the next start."""
    linked_with_cache(run)
    watcher = start_at_baseline(run)
    run.cache.stats("2026-03-05T07:31:40Z", "g-101", "WLL")
    wait_for(lambda: match_ids(run) == ["g-101"] and run.saved()["pending"] == [], 20, "the match uploaded")

    before = os.stat(run.tracker_json)
    with open(run.tracker_json, "r+b") as f:
        data = f.read()
        f.seek(0)
        f.write(data.replace(b'"g-101"', b'"x-101"'))
    os.utime(run.tracker_json, ns=(before.st_atime_ns, before.st_mtime_ns))
    after = os.stat(run.tracker_json)
    check((after.st_size, after.st_mtime_ns, after.st_ino) == (before.st_size, before.st_mtime_ns, before.st_ino),
          "the edit changed the size, the time or the inode")
    # The watcher saves in every cycle that sees the game (every 5 s); allow two and a loaded machine.
    wait_for(lambda: match_ids(run) == ["g-101"], 20, "the edit to be written over")

    run.cache.stats("2026-03-05T07:50:00Z", "g-102", "WLLW")
    wait_for(lambda: match_ids(run) == ["g-102", "g-101"], 20, "the next match")
    quit_program(run, watcher)
    check(match_ids(run) == ["g-102", "g-101"], f"on disk after quit: {match_ids(run)}")


def case_symlink(run):
    """A tracker.json that is a symbolic link stays one; the file it leads to is written."""
    linked_with_cache(run)
    dotfiles = os.path.join(run.root, "dotfiles")
    os.makedirs(dotfiles)
    target = os.path.join(dotfiles, "tracker.json")
    os.replace(run.tracker_json, target)
    os.symlink(os.path.relpath(target, run.folder), run.tracker_json)
    link = os.readlink(run.tracker_json)

    watcher = start_at_baseline(run)
    run.cache.stats("2026-03-05T07:31:40Z", "g-101", "WLL")
    wait_for(lambda: match_ids(run) == ["g-101"], 20, "the match")
    quit_program(run, watcher)

    check(os.path.islink(run.tracker_json) and os.readlink(run.tracker_json) == link, "the link was replaced")
    check(sorted(os.listdir(run.folder)) == ["tracker.json"], f"data folder: {os.listdir(run.folder)}")
    check(sorted(os.listdir(dotfiles)) == ["tracker.json"], f"beside the target: {os.listdir(dotfiles)}")
    with open(target, encoding="utf-8") as f:
        check('"g-101"' in f.read(), "the target does not hold the match")
    check(os.stat(target).st_mode & 0o777 == 0o600, f"target mode {oct(os.stat(target).st_mode)}")


def case_side_names_taken(run):
    """An unusable tracker.json while every side-file name is taken: the oldest side file gives way, and the
    program's saves reach the disk."""
    unusable = b'{"pending": [], "recent": [] trailing'
    linked_with_cache(run)
    with open(run.tracker_json, "wb") as f:
        f.write(unusable)
    then = int(time.time()) - 3600
    for n in range(1000):
        side = run.tracker_json + ".unusable" + (f".{n}" if n else "")
        with open(side, "w", encoding="utf-8") as f:
            f.write(f"copy {n}")
        os.utime(side, (then + n % 7, then + n % 7))
    oldest = run.tracker_json + ".unusable.500"
    os.utime(oldest, (then - 60, then - 60))

    watcher = start_at_baseline(run)
    with open(oldest, "rb") as f:
        check(f.read() == unusable, "the oldest side file does not hold the unusable bytes")
    for n in (0, 499, 501, 999):
        with open(run.tracker_json + ".unusable" + (f".{n}" if n else ""), encoding="utf-8") as f:
            check(f.read() == f"copy {n}", f"side file {n} changed")
    run.cache.stats("2026-03-05T07:31:40Z", "g-101", "WLL")
    wait_for(lambda: match_ids(run) == ["g-101"], 20, "the match")
    quit_program(run, watcher)


CASES = {
    "kill_after_found_match": case_kill_after_found_match,
    "edited_in_place": case_edited_in_place,
    "symlink": case_symlink,
    "side_names_taken": case_side_names_taken,
}


def main():
    program, case = sys.argv[1], sys.argv[2]
    return run_case(program, case, CASES[case])


if __name__ == "__main__":
    sys.exit(main())
