#!/usr/bin/env bash
# Runs a command inside a private desktop session of its own: a fresh HOME (and XDG folders under it), an Xvfb
# display, a D-Bus session bus and an unlocked gnome-keyring Secret Service. Everything it starts ends with it.
#
#   with-desktop.sh COMMAND [ARGS...]
#
# Inside: DISPLAY, DBUS_SESSION_BUS_ADDRESS, HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME,
# XDG_RUNTIME_DIR, GDK_BACKEND=x11, NO_AT_BRIDGE=1 and proxy variables that keep traffic on this machine are
# set. With --no-keyring no Secret Service is started.
set -euo pipefail

keyring=1
if [[ "${1:-}" == "--no-keyring" ]]; then keyring=0; shift; fi

if [[ -z "${TRACKER_DESKTOP_INNER:-}" ]]; then
  session=$(mktemp -d /tmp/tracker-desktop.XXXXXX)
  mkdir -p "$session/home/.local/share" "$session/home/.config" "$session/home/.cache" "$session/run"
  chmod 700 "$session/run"
  xvfb_pid=
  cleanup() {
    # A keyring daemon started for this session would outlive the bus and keep the caller's pipes open.
    for pid in $(pgrep -x gnome-keyring-d 2>/dev/null) $(pgrep -x gnome-keyring-daemon 2>/dev/null); do
      if grep -qz "^XDG_RUNTIME_DIR=$session/run\$" "/proc/$pid/environ" 2>/dev/null; then
        kill "$pid" 2>/dev/null || true
      fi
    done
    [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$session"
  }
  trap cleanup EXIT
  exec 3>"$session/displayfd"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset >"$session/xvfb.log" 2>&1 &
  xvfb_pid=$!
  # Xvfb writes its display number once it listens; a loaded machine may take a while to get there.
  for _ in $(seq 1 600); do
    [[ -s "$session/displayfd" ]] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.05
  done
  exec 3>&-
  display=$(head -n1 "$session/displayfd" | tr -d '[:space:]')
  if [[ -z "$display" ]]; then
    echo "with-desktop: Xvfb did not start" >&2
    cat "$session/xvfb.log" >&2
    exit 1
  fi
  export DISPLAY=":$display" GDK_BACKEND=x11 NO_AT_BRIDGE=1
  export HOME="$session/home" XDG_DATA_HOME="$session/home/.local/share" XDG_CONFIG_HOME="$session/home/.config"
  export XDG_CACHE_HOME="$session/home/.cache" XDG_RUNTIME_DIR="$session/run"
  # The real program checks for updates at its built-in address: in tests that check goes to a closed port on
  # this machine (and fails at once) instead of out to the network. Loopback addresses stay direct.
  export http_proxy=http://127.0.0.1:9 https_proxy=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9
  export no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost
  export TRACKER_DESKTOP_INNER=1 TRACKER_DESKTOP_KEYRING=$keyring
  set +e
  dbus-run-session -- "$0" "$@" 2> >(grep -v 'Failed to set fd limit' >&2)
  rc=$?
  set -e
  exit $rc
fi

# Inside the session bus.
if [[ "${TRACKER_DESKTOP_KEYRING:-1}" == 1 ]]; then
  eval "$(echo -n 'tracker-test-password' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null 3>&-)" || true
  export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null || true
fi
unset TRACKER_DESKTOP_INNER
exec "$@"
