# What the figures scripts share: the process tree of a program, its CPU time and a ratio of two figures.
# Sourced, not run.

# The process and every descendant of it.
tree() {
  local pids=("$1") i=0
  while ((i < ${#pids[@]})); do
    for c in $(cat /proc/"${pids[$i]}"/task/*/children 2>/dev/null); do pids+=("$c"); done
    i=$((i + 1))
  done
  echo "${pids[@]}"
}

cpu_ticks() {  # utime + stime of the given pids
  local sum=0
  for p in "$@"; do
    [[ -r /proc/$p/stat ]] || continue
    read -r -a f < <(sed 's/^.*) //' /proc/"$p"/stat)
    sum=$((sum + f[11] + f[12]))
  done
  echo $sum
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
