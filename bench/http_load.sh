#!/usr/bin/env bash
# Load figures for the backend: requests/s and p99 latency of GET /health and GET /models on
# loopback, measured with wrk against a real pellora-backend.
#   bench/http_load.sh [build-dir] [port]     (port 0 or empty: a free port is picked)
set -euo pipefail
build=${1:-build/dev}
port=${2:-0}
duration=${PELLORA_BENCH_SECONDS:-10}
connections=${PELLORA_BENCH_CONNECTIONS:-64}
threads=${PELLORA_BENCH_THREADS:-4}
bin="$build/backend/pellora-backend"
[ -x "$bin" ] || { echo "build $bin first" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

if [ "$port" = 0 ]; then
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
fi
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
PELLORA_ENV_FILE=/nonexistent "$bin" --port "$port" 2>"$work/backend.log" &
pid=$!
for _ in $(seq 1 200); do
  if curl -fsS "http://127.0.0.1:$port/health" >/dev/null 2>&1; then break; fi
  kill -0 "$pid" 2>/dev/null || { cat "$work/backend.log" >&2; exit 1; }
  sleep 0.05
done

for path in /health /models; do
  out=$(wrk -t"$threads" -c"$connections" -d"${duration}s" --latency "http://127.0.0.1:$port$path")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  printf '%-8s %10s req/s   p50 %8s   p99 %8s   (%s connections, %ss)\n' \
    "$path" "$rps" "$p50" "$p99" "$connections" "$duration"
done
