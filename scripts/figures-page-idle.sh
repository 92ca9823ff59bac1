#!/usr/bin/env bash
# Idle CPU of the page: the program linked to the service stand-in (20 recent matches, LEGENDARIES entries in the
# account's list), left alone for IDLE_SECONDS while the watcher's cycles make the page redraw every 5 s, against
# a bare GTK + WebKit window with an empty page (the baseline) measured in the same run. CPU time is summed over
# the process and its web processes; each program is reported as a ratio to the baseline.
#
#   scripts/figures-page-idle.sh [BUILD_DIR] [IDLE_SECONDS] [LEGENDARIES] [PROGRAM...]
#       (defaults: build, 60, 1000, the build's program; give two programs to compare a before and an after)
#
# Runs inside a private desktop session (tests/support/desktop/with-desktop.sh). Not a test: it asserts nothing.
set -euo pipefail
. "$(dirname "$0")/figures-lib.sh"
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
idle=${2:-60}
count=${3:-1000}

if [[ -z "${FIGURES_INNER:-}" ]]; then
  cmake --build "$build" --target solmere-tessark-tracker shell_bare_window >/dev/null
  FIGURES_INNER=1 exec "$root/tests/support/desktop/with-desktop.sh" "$0" "$@"
fi
shift $(($# < 3 ? $# : 3))
programs=("$@")
((${#programs[@]})) || programs=("$build/src/main/solmere-tessark-tracker")
baseline=$build/tests/shell/shell_bare_window
ticks=$(getconf CLK_TCK)
work=$(mktemp -d)
standin_pid=
cleanup() {
  [[ -n $standin_pid ]] && kill "$standin_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

args=()
for ((i = 0; i < count; i++)); do args+=(--legendary "k$i=Legendary $i"); done
/usr/bin/python3 "$root/tests/standin/service_standin.py" --port-file "$work/port" "${args[@]}" >/dev/null &
standin_pid=$!
for _ in $(seq 1 200); do [[ -s $work/port ]] && break; sleep 0.05; done
[[ -s $work/port ]] || { echo "the service stand-in did not start" >&2; exit 1; }
export SOLMERE_TESSARK_API=http://127.0.0.1:$(cat "$work/port")
# The token the stand-in knows without a link: link once through its control request.
curl -fsS -X POST -d '{"code":"IDLE-0000","token":"idle-token","name":"Idle Player"}' \
  "$SOLMERE_TESSARK_API/_standin/code" >/dev/null
curl -fsS -X POST -H 'content-type: application/json' -d '{"code":"IDLE-0000"}' \
  "$SOLMERE_TESSARK_API/api/tracker/link" >/dev/null

# A fresh data folder, linked, with 20 recent matches (half without an opponent).
prepare() {
  local home=$work/run-$1
  rm -rf "$home"
  mkdir -p "$home/data/com.solmeretessark.tracker" "$home/profile"
  /usr/bin/python3 - "$home/data/com.solmeretessark.tracker/tracker.json" <<'PY'
import json, sys
recent = [{"cardKeys": [], "deckName": f"Deck {i}", "gameMatchId": f"g-{i}",
           "opponentChampionKey": f"k{i}" if i % 2 else None, "playedAt": f"2026-03-05T07:{i:02d}:00Z",
           "result": "win" if i % 3 else None} for i in range(20)]
json.dump({"token": "idle-token", "name": "Idle Player", "lastMatchAt": None, "lastResults": None,
           "lastMatchId": None, "pending": [], "recent": recent}, open(sys.argv[1], "w"), indent=2)
PY
  echo "$home"
}

# measure LABEL COMMAND [linked]: prints the CPU milliseconds used over the idle time
measure() {
  local log=$work/log-$1 home env=()
  if [[ ${3:-} == linked ]]; then
    home=$(prepare "$1")
    env=(XDG_DATA_HOME="$home/data" USERPROFILE="$home/profile" https_proxy=http://127.0.0.1:9
         HTTPS_PROXY=http://127.0.0.1:9 no_proxy=127.0.0.1,localhost)
  fi
  env "${env[@]}" TRACKER_REPORT_PAGE_LOAD=1 "$2" 2>"$log" >/dev/null &
  local pid=$!
  for _ in $(seq 1 600); do
    grep -q "tracker: page loaded" "$log" && break
    sleep 0.05
  done
  grep -q "tracker: page loaded" "$log" || { echo "$1: the page did not load" >&2; kill "$pid"; exit 1; }
  # Let the first draw, the account fetch and the poll that picks up the Legendaries settle.
  sleep 12
  local before after
  before=$(cpu_ticks $(tree "$pid"))
  sleep "$idle"
  after=$(cpu_ticks $(tree "$pid"))
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo $(((after - before) * 1000 / ticks))
}

base=$(measure baseline "$baseline")
printf '%-44s %10s %8s\n' "idle ${idle} s, linked, ${count} Legendaries" "CPU (ms)" "ratio"
printf '%-44s %10s %8s\n' "bare page (baseline)" "$base" "1.00"
n=0
for p in "${programs[@]}"; do
  n=$((n + 1))
  cpu=$(measure "program$n" "$p" linked)
  printf '%-44s %10s %8s\n' "$p" "$cpu" \
    "$(ratio "$cpu" "$base")"
done
