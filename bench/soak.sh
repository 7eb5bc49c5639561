#!/usr/bin/env bash
# Soak: one pelora-server on the demo desktop with 16 viewers (12 WebSocket,
# 4 long-poll) for the given minutes; samples the server's resident memory
# every 10 s and prints the slope: the mean of the last third of the samples
# against the mean of the first third, in percent (target: within 10 %).
#
#   bench/soak.sh [minutes=30]
#
# Programs: build/bin/pelora-server and build/bench/hostile of this checkout,
# or PELORA_SERVER_BIN / PELORA_HOSTILE_BIN.
set -euo pipefail

minutes="${1:-30}"
if ! [[ "$minutes" =~ ^[0-9]+$ ]] || [ "$minutes" -lt 1 ]; then
  echo "usage: bench/soak.sh [minutes]  (a whole number, at least 1)" >&2
  exit 2
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
server="${PELORA_SERVER_BIN:-$root/build/bin/pelora-server}"
hostile="${PELORA_HOSTILE_BIN:-$root/build/bench/hostile}"
for p in "$server" "$hostile"; do
  if [ ! -x "$p" ]; then
    echo "soak: $p not found; build it with: scripts/build pelora-server bench_hostile" >&2
    exit 1
  fi
done

token="soaksoaksoaksoaksoaksoaksoak0000"
seconds=$((minutes * 60))
work="$(mktemp -d "${TMPDIR:-/tmp}/pelora-soak-XXXXXX")"
server_pid=""
viewers_pid=""
cleanup() {
  # Only the two processes this script started.
  [ -n "$viewers_pid" ] && kill "$viewers_pid" 2>/dev/null || true
  if [ -n "$server_pid" ]; then
    kill -INT "$server_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

port="$("$hostile" --free-port)"
env -u DISPLAY "$server" -demo -tunnel=false -token "$token" -fps 15 \
  -data-dir "$work/data" -listen "127.0.0.1:$port" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 200); do
  grep -q "local UI:" "$work/server.log" && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q "local UI: *http://127.0.0.1:$port" "$work/server.log"; then
  echo "soak: the server did not come up on port $port:" >&2
  cat "$work/server.log" >&2
  exit 1
fi

echo "soak: 16 viewers (12 WebSocket, 4 long-poll, cap 15 fps) for $minutes min, port $port"
# The viewers outlast the last sample by 10 s, so every sample sees all 16.
"$hostile" --viewers 16 --poll 4 --fps 15 --port "$port" --token "$token" \
  --seconds "$((seconds + 10))" >"$work/viewers.log" 2>&1 &
viewers_pid=$!

rss() { awk '/^VmRSS:/ {print $2}' "/proc/$server_pid/status" 2>/dev/null || echo 0; }
samples=()
start=$(date +%s)
# One sample every 10 s from t=10 s (start-up is not part of the slope), until
# the time is up or a process has gone.
for ((t = 10; t <= seconds; t += 10)); do
  sleep $((start + t - $(date +%s))) 2>/dev/null || true
  kill -0 "$server_pid" 2>/dev/null || { echo "soak: the server died" >&2; exit 1; }
  kb="$(rss)"
  samples+=("$kb")
  printf 't=%5ds  server RSS %8d KiB\n' "$t" "$kb"
done
wait "$viewers_pid" || echo "soak: some viewers failed (see below)"
viewers_pid=""
cat "$work/viewers.log"

n=${#samples[@]}
if [ "$n" -lt 3 ]; then
  echo "soak: too few samples ($n) for a slope" >&2
  exit 1
fi
third=$((n / 3))
printf '%s\n' "${samples[@]}" | awk -v n="$n" -v k="$third" '
  { v[NR] = $1 }
  END {
    for (i = 1; i <= k; i++) a += v[i]
    for (i = n - k + 1; i <= n; i++) b += v[i]
    a /= k; b /= k
    printf "memory: first third %.0f KiB, last third %.0f KiB (%d samples of each)\n", a, b, k
    printf "=> memory slope: %+.1f %% (target: flat within 10 %%)\n", (b - a) * 100 / a
  }'
