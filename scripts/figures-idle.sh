#!/usr/bin/env bash
# Idle figures: what the program costs while nothing happens, against the floor: a bare GTK + WebKit window with
# a one-line page, drawn without the GPU path as the program draws. Each subject runs alone in a private desktop
# session of its own (Xvfb, session bus, keyring: tests/support/desktop/with-desktop.sh); subjects are
# alternated, round after round, and the figures are the medians over the rounds, given as ratios against the
# floor of the same run.
#
# The program is linked to the service stand-in (tests/standin/service_standin.py), holds 20 recent matches
# (half of them without an opponent, a third without a result) and reads a synthetic game cache (2,000 files
# unless --files says otherwise); a tray host (tests/support/desktop/sni_watcher.py) runs beside it, so that a
# close request hides the window to the tray. Per subject and round:
#   - memory of the process tree (the UI process and WebKit's web and network processes), SETTLE seconds
#     after the page loaded: Pss (distinct pages, shared ones split among their users) and Private_Dirty, the
#     latter also per process;
#   - then, over IDLE seconds with the window shown, and again with it hidden (a close request, which hides
#     both the program's window and the bare one): CPU time of the tree as a share of one core, and wake-ups
#     per second (voluntary and involuntary context switches of every thread of the tree; a thread that ends
#     inside the interval takes its count with it).
#
#   scripts/figures-idle.sh [--quick] [--rounds N] [--idle S] [--settle S] [--files N] [--program PATH]
#                           [--before PATH] [--subjects LIST] [BUILD_DIR]
#
# --before PATH adds a second build of the program (an earlier one, say), measured the same way in the same
# rounds, so that a change is seen as two ratios against one floor. --program measures another build of the
# program against the floor of BUILD_DIR. --subjects program,before,floor,bare-gpu picks (and orders) the
# subjects; bare-gpu is the bare window with the web view's default compositing (not measured unless asked).
# FIGURES_IDLE_THREADS=N also lists, on stderr, the N threads that woke most in each interval.
# --quick: 2 rounds of 20 s (settle 20 s) instead of 3 rounds of 60 s (settle 60 s). Not a test: it asserts
# nothing. On a shared machine the CPU figures are noisy; the medians over alternated rounds damp that, not more.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [[ -n "${FIGURES_IDLE_SUBJECT:-}" ]]; then
  inner=1
else
  inner=0
fi

subjects=()
rounds=3
idle=60
settle=60
files=2000
program=
before=
build=$root/build
while (($#)); do
  case "$1" in
    --quick) rounds=2 idle=20 settle=20 ;;
    --rounds) rounds=$2; shift ;;
    --idle) idle=$2; shift ;;
    --settle) settle=$2; shift ;;
    --files) files=$2; shift ;;
    --program) program=$2; shift ;;
    --before) before=$2; shift ;;
    --subjects) IFS=, read -r -a subjects <<<"$2"; shift ;;
    *) build=$1 ;;
  esac
  shift
done
build=$(cd "$build" && pwd)
program=${program:-$build/src/main/solmere-tessark-tracker}
if ((${#subjects[@]} == 0)); then
  subjects=(program)
  [[ -n $before ]] && subjects+=(before)
  subjects+=(floor)
fi
bare=$build/tests/shell/shell_bare_window
make_cache=$build/tests/support/make_game_cache

# snapshot PID: one JSON line with the CPU ticks of every process of the tree, the context switches of every
# thread, and the memory of the tree.
snapshot() {
  python3 - "$1" <<'EOF'
import json, os, sys
root = int(sys.argv[1])
pids, i = [root], 0
while i < len(pids):
    try:
        for task in os.listdir(f"/proc/{pids[i]}/task"):
            with open(f"/proc/{pids[i]}/task/{task}/children") as f:
                pids += [int(c) for c in f.read().split()]
    except OSError:
        pass
    i += 1
out = {"ticks": {}, "switches": {}, "names": {}, "pss": 0, "dirty": 0, "processes": 0,
       "dirty_by": {"ui": 0, "web": 0, "network": 0}}
for pid in pids:
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        out["ticks"][str(pid)] = int(fields[11]) + int(fields[12])
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key == "Pss":
                    out["pss"] += int(rest.split()[0])
                elif key == "Private_Dirty":
                    out["dirty"] += int(rest.split()[0])
                    with open(f"/proc/{pid}/comm") as c:
                        comm = c.read().strip()
                    part = ("ui" if pid == root else "web" if "WebProc" in comm else
                            "network" if "Network" in comm else None)
                    if part:
                        out["dirty_by"][part] += int(rest.split()[0])
        for task in os.listdir(f"/proc/{pid}/task"):
            count = 0
            with open(f"/proc/{pid}/task/{task}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        count += int(line.split()[1])
            out["switches"][task] = count
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                out["names"][task] = f"{pid}/{f.read().strip()}"
        out["processes"] += 1
    except OSError:
        pass
print(json.dumps(out))
EOF
}

# rates BEFORE AFTER SECONDS: "cpu_percent wakeups_per_second" between two snapshots.
rates() {
  python3 - "$1" "$2" "$3" "$(getconf CLK_TCK)" "${FIGURES_IDLE_THREADS:-}" <<'EOF'
import json, sys
a, b = json.loads(sys.argv[1]), json.loads(sys.argv[2])
seconds, hz = float(sys.argv[3]), float(sys.argv[4])
ticks = sum(t - a["ticks"].get(p, 0) for p, t in b["ticks"].items())
switches = sum(s - a["switches"].get(t, 0) for t, s in b["switches"].items())
print(f"{100.0 * ticks / hz / seconds:.3f} {switches / seconds:.2f}")
if sys.argv[5]:
    per = sorted(((s - a["switches"].get(t, 0), t) for t, s in b["switches"].items()), reverse=True)
    for count, t in per[:int(sys.argv[5])]:
        print(f"  {count / seconds:8.2f}/s  thread {t} ({b['names'].get(t, '?')})", file=sys.stderr)
EOF
}

wait_for() {  # wait_for SECONDS COMMAND...: until the command succeeds, or fail
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

# Inside a desktop session: runs one subject and prints
# "subject pss_kib dirty_kib processes shown_cpu% shown_wakeups/s hidden_cpu% hidden_wakeups/s".
measure_subject() {
  local subject=$FIGURES_IDLE_SUBJECT work standin_pid= tray_pid= pid
  work=$(mktemp -d "$HOME/figures.XXXXXX")
  local -a command
  case "$subject" in
    program | before)
      "$make_cache" "$work/profile" "$files"
      /usr/bin/python3 "$root/tests/standin/service_standin.py" --port-file "$work/port" >/dev/null &
      standin_pid=$!
      wait_for 30 test -s "$work/port"
      local api token data
      api=http://127.0.0.1:$(cat "$work/port")
      token=$(curl -sf -H 'content-type: application/json' -d '{"code":"ABCD-1234"}' "$api/api/tracker/link" |
        python3 -c 'import json, sys; print(json.load(sys.stdin)["token"])')
      # Linked, with a full list of recent matches. A token found in the saved file moves to the keyring at the
      # program's first save.
      data=$XDG_DATA_HOME/com.solmeretessark.tracker
      mkdir -p "$data"
      python3 - "$data/tracker.json" "$token" <<'PY'
import json, sys
recent = [{"cardKeys": [f"ember-{k}" for k in range(30)], "deckName": f"Deck {i}", "gameMatchId": f"g-{i}",
           "opponentChampionKey": f"k{i}" if i % 2 else None, "playedAt": f"2026-03-05T07:{i:02d}:00Z",
           "result": "win" if i % 3 else None} for i in range(20)]
json.dump({"token": sys.argv[2], "name": "Standin Player", "lastMatchAt": None, "lastResults": None,
           "lastMatchId": None, "pending": [], "recent": recent}, open(sys.argv[1], "w"), indent=2)
PY
      export USERPROFILE=$work/profile SOLMERE_TESSARK_API=$api
      # A tray host, as on a desktop with a panel: closing the window then hides it (without one it would
      # only be minimised, and with no window manager stay on screen).
      mkfifo "$work/sni-in"
      /usr/bin/python3 "$root/tests/support/desktop/sni_watcher.py" <"$work/sni-in" >"$work/sni" &
      tray_pid=$!
      exec 7>"$work/sni-in"  # its commands' pipe stays open while it runs
      wait_for 30 grep -q ready "$work/sni"
      if [[ $subject == before ]]; then command=("$before"); else command=("$program"); fi
      ;;
    bare-gpu) command=("$bare") ;;
    floor) command=("$bare" --without-gpu) ;;
  esac
  TRACKER_REPORT_PAGE_LOAD=1 "${command[@]}" 2>"$work/log" >/dev/null &
  pid=$!
  if ! wait_for 60 grep -q "tracker: page loaded" "$work/log"; then
    echo "figures-idle: $subject: the page did not load" >&2
    cat "$work/log" >&2
    kill "$pid" ${standin_pid:+"$standin_pid"} ${tray_pid:+"$tray_pid"} 2>/dev/null || true
    exit 1
  fi
  sleep "$settle"
  local memory shown_a shown_b hidden_a hidden_b window
  memory=$(snapshot "$pid")
  shown_a=$memory
  sleep "$idle"
  shown_b=$(snapshot "$pid")
  window=$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | head -n1 || true)
  if [[ -z "$window" ]]; then
    echo "figures-idle: $subject: no window to hide" >&2
    kill "$pid" ${standin_pid:+"$standin_pid"} ${tray_pid:+"$tray_pid"} 2>/dev/null || true
    exit 1
  fi
  /usr/bin/python3 "$root/tests/e2e/x11_tool.py" close "$window"
  if ! wait_for 30 bash -c "! xdotool search --onlyvisible --pid $pid >/dev/null 2>&1"; then
    echo "figures-idle: $subject: the window did not hide" >&2
  fi
  sleep 2  # the last frames and the page's reaction to the hide are not part of the idle time
  hidden_a=$(snapshot "$pid")
  sleep "$idle"
  hidden_b=$(snapshot "$pid")
  kill "$pid" ${standin_pid:+"$standin_pid"} ${tray_pid:+"$tray_pid"} 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  local pss dirty processes parts
  read -r pss dirty processes parts < <(python3 -c 'import json, sys; m = json.loads(sys.argv[1]); d = m["dirty_by"]; print(m["pss"], m["dirty"], m["processes"], d["ui"], d["web"], d["network"])' "$memory")
  echo "figures-idle-result $subject $pss $dirty $processes $(rates "$shown_a" "$shown_b" "$idle") $(rates "$hidden_a" "$hidden_b" "$idle") $parts"
}

if ((inner)); then
  measure_subject
  exit 0
fi

# A folder that holds only the built programs (a copy kept for a later comparison) is taken as it is.
if [[ -f $build/CMakeCache.txt ]]; then
  cmake --build "$build" --target solmere-tessark-tracker shell_bare_window make_game_cache >/dev/null
fi
results=$(mktemp)
chatter=$(mktemp)
trap 'rm -f "$results" "$chatter"' EXIT
echo "figures-idle: $rounds rounds, settle ${settle} s, idle ${idle} s shown and hidden; load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
for ((r = 0; r < rounds; r++)); do
  for ((k = 0; k < ${#subjects[@]}; k++)); do
    subject=${subjects[$(((r + k) % ${#subjects[@]}))]}
    # The session's own chatter (bus activations and the like) is shown only when the subject fails.
    if ! output=$(FIGURES_IDLE_SUBJECT=$subject "$root/tests/support/desktop/with-desktop.sh" "$0" --idle "$idle" \
      --settle "$settle" --files "$files" --program "$program" ${before:+--before "$before"} "$build" 2>"$chatter"); then
      cat "$chatter" >&2
      exit 1
    fi
    grep -E '^  |^figures-idle:' "$chatter" >&2 || true
    line=$(grep '^figures-idle-result ' <<<"$output" | cut -d' ' -f2-)
    echo "round $((r + 1)): $line" >&2
    echo "$line" >>"$results"
  done
done

python3 - "$results" "$rounds" "$idle" "$settle" "$files" <<'EOF'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    f = line.split()
    rows.setdefault(f[0], []).append([float(x) for x in f[1:]])
def med(subject, i):
    return statistics.median(r[i] for r in rows[subject]) if subject in rows else float("nan")
figures = [
    ("Pss, distinct pages (MiB)", 0, 1 / 1024),
    ("Private_Dirty (MiB)", 1, 1 / 1024),
    ("  of it the UI process", 7, 1 / 1024),
    ("  of it the web process", 8, 1 / 1024),
    ("  of it the network process", 9, 1 / 1024),
    ("CPU shown (% of a core)", 3, 1),
    ("wake-ups/s shown", 4, 1),
    ("CPU hidden (% of a core)", 5, 1),
    ("wake-ups/s hidden", 6, 1),
]
def ratio(a, b):
    return f"{a / b:.2f}x" if b > 0 and a == a else "n/a"
measured = [s for s in ("program", "before", "bare-gpu") if s in rows]
print(f"idle figures: medians of {sys.argv[2]} alternated rounds; linked, 20 recent matches, a game cache of "
      f"{sys.argv[5]} files, a tray host; memory {sys.argv[4]} s after the page loaded; CPU and wake-ups over "
      f"{sys.argv[3]} s shown, then {sys.argv[3]} s hidden")
head = f"{'figure':30}" + "".join(f"{s:>10}" for s in measured) + f"{'floor':>10}"
head += "".join(f"{s + '/floor':>16}" for s in measured)
print(head)
for name, i, scale in figures:
    floor = med("floor", i)
    line = f"{name:30}" + "".join(f"{med(s, i) * scale:10.2f}" for s in measured) + f"{floor * scale:10.2f}"
    line += "".join(f"{ratio(med(s, i), floor):>16}" for s in measured)
    print(line)
print(f"{'processes in the tree':30}" + "".join(f"{med(s, 2):10.0f}" for s in measured) + f"{med('floor', 2):10.0f}")
EOF
