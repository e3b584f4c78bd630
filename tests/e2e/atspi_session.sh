#!/usr/bin/env bash
# Runs a command in a private D-Bus session with its own accessibility bus (at-spi2-core), so
# the program's accessibility bridge and the test's AT-SPI reader meet there and nowhere else.
#   atspi_session.sh COMMAND [ARG...]
set -euo pipefail

launcher=/usr/libexec/at-spi-bus-launcher
registry=/usr/libexec/at-spi2-registryd
if [ "${PELLORA_IN_ATSPI_SESSION:-}" != 1 ]; then
  # Its own runtime and data folders too: whatever the session starts (a keyring on demand)
  # keeps its files there, never in the user's.
  home=$(mktemp -d "${TMPDIR:-/tmp}/pellora-atspi-session.XXXXXX")
  trap 'rm -rf "$home"' EXIT
  mkdir -p "$home/run" "$home/data"
  chmod 700 "$home/run"
  status=0
  PELLORA_IN_ATSPI_SESSION=1 XDG_RUNTIME_DIR="$home/run" XDG_DATA_HOME="$home/data" \
    dbus-run-session -- "$0" "$@" || status=$?
  exit "$status"
fi

"$launcher" --launch-immediately &
launcher_pid=$!
ready=0
for _ in $(seq 100); do
  if dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus \
       org.a11y.Bus.GetAddress >/dev/null 2>&1; then
    ready=1
    break
  fi
  sleep 0.1
done
if [ "$ready" != 1 ]; then
  echo "the accessibility bus did not start" >&2
  kill "$launcher_pid" 2>/dev/null || true
  exit 4
fi
# The registry is started on demand by the bus; started here, the first reader need not wait.
"$registry" >/dev/null 2>&1 &
registry_pid=$!

status=0
"$@" || status=$?
kill "$registry_pid" "$launcher_pid" 2>/dev/null || true
wait 2>/dev/null || true
exit "$status"
