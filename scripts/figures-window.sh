#!/usr/bin/env bash
# Window figures: time from start to the window mapped with its page loaded, memory (RSS and PSS) of the program
# and its web processes after an idle minute, and the CPU time they used over that minute. Each figure is given
# for the program and for a bare GTK + WebKit window with an empty page (the baseline), measured in the same run,
# and as the ratio program / baseline.
#
#   scripts/figures-window.sh [BUILD_DIR] [IDLE_SECONDS]     (defaults: build, 60)
#
# Runs inside a private desktop session (tests/support/desktop/with-desktop.sh). Not a test: it asserts nothing.
set -euo pipefail
. "$(dirname "$0")/figures-lib.sh"
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
idle=${2:-60}

if [[ -z "${FIGURES_INNER:-}" ]]; then
  cmake --build "$build" --target solmere-tessark-tracker shell_bare_window >/dev/null
  FIGURES_INNER=1 exec "$root/tests/support/desktop/with-desktop.sh" "$0" "$build" "$idle"
fi

program=$build/src/main/solmere-tessark-tracker
baseline=$build/tests/shell/shell_bare_window
ticks=$(getconf CLK_TCK)

memory_kib() {  # "RSS PSS" summed over the given pids
  local rss=0 pss=0
  for p in "$@"; do
    [[ -r /proc/$p/smaps_rollup ]] || continue
    rss=$((rss + $(awk '/^Rss:/ {print $2}' /proc/"$p"/smaps_rollup)))
    pss=$((pss + $(awk '/^Pss:/ {print $2}' /proc/"$p"/smaps_rollup)))
  done
  echo "$rss $pss"
}

# measure NAME COMMAND: prints "start_ms rss_kib pss_kib cpu_ms processes"
measure() {
  local log
  log=$(mktemp)
  local t0
  t0=$(date +%s%N)
  TRACKER_REPORT_PAGE_LOAD=1 "$2" 2>"$log" >/dev/null &
  local pid=$!
  for _ in $(seq 1 400); do
    grep -q "tracker: page loaded" "$log" && break
    sleep 0.05
  done
  local t1
  t1=$(date +%s%N)
  if ! grep -q "tracker: page loaded" "$log"; then
    echo "$1: the page did not load" >&2
    kill "$pid" 2>/dev/null || true
    exit 1
  fi
  local before after
  before=$(cpu_ticks $(tree "$pid"))
  sleep "$idle"
  local pids
  pids=$(tree "$pid")
  after=$(cpu_ticks $pids)
  read -r rss pss < <(memory_kib $pids)
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -f "$log"
  echo "$(((t1 - t0) / 1000000)) $rss $pss $(((after - before) * 1000 / ticks)) $(echo $pids | wc -w)"
}

read -r b_start b_rss b_pss b_cpu b_n < <(measure baseline "$baseline")
read -r p_start p_rss p_pss p_cpu p_n < <(measure program "$program")

printf '%-34s %12s %12s %8s\n' "figure (idle ${idle} s)" program baseline ratio
printf '%-34s %12s %12s %8s\n' "start to page loaded (ms)" "$p_start" "$b_start" "$(ratio "$p_start" "$b_start")"
printf '%-34s %12s %12s %8s\n' "RSS, all processes (MiB)" "$((p_rss / 1024))" "$((b_rss / 1024))" "$(ratio "$p_rss" "$b_rss")"
printf '%-34s %12s %12s %8s\n' "PSS, all processes (MiB)" "$((p_pss / 1024))" "$((b_pss / 1024))" "$(ratio "$p_pss" "$b_pss")"
printf '%-34s %12s %12s %8s\n' "CPU over the idle time (ms)" "$p_cpu" "$b_cpu" "$(ratio "$p_cpu" "$b_cpu")"
printf '%-34s %12s %12s\n' "processes" "$p_n" "$b_n"
