#!/usr/bin/env bash
# HTTP through the tunnel against the same requests sent straight to the web
# server, in one run: nginx on loopback serves a 100 MB file and a 1 KB file;
# kavio-relay and kavio-client carry them to a visitor on loopback. Measured
# side by side, direct and through the tunnel:
#   - bulk: the 100 MB file with curl, MB/s (1 MB = 10^6 bytes), median of
#     three runs taken in turns; one download through the tunnel is checked
#     byte for byte first;
#   - 1 KB requests per second, 16 connections (wrk -t2 -c16 -d5s), median
#     of three runs taken in turns;
#   - 1 KB latency p50/p99 on one connection (wrk -t1 -c1 -d5s --latency);
#   - the peak memory (VmHWM) of kavio-client and kavio-relay, read after the
#     100 MB downloads, and the CPU time each spent per download.
# Beside them, "2 hops": two plain forwarding processes in a row (the floor
# any client-and-relay tunnel pays here; needs build/bench/tunnel_tcp).
# With /usr/sbin/sshd present, the bulk and request workloads also run through
# `ssh -R` to a private sshd on loopback (own host key, key-only login, own
# config in the temporary folder) and its ratios print beside ours.
#
#   bench/tunnel_http.sh
#
# Programs: kavio-relay and kavio-client in PELORA_BIN_DIR (default build/bin
# of this checkout; scripts/build kavio-relay kavio-client); nginx, curl, wrk
# and node from Debian (scripts/deps). Every step has a time limit; everything
# the script starts is stopped when it ends. The exit status is 1 when a path
# could not be measured (its figures show as "-"), else 0.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
bin_dir="${PELORA_BIN_DIR:-$root/build/bin}"
relay_bin="$bin_dir/kavio-relay"
client_bin="$bin_dir/kavio-client"
for p in "$relay_bin" "$client_bin"; do
  if [ ! -x "$p" ]; then
    echo "tunnel_http: $p not found; build it with: scripts/build kavio-relay kavio-client" >&2
    exit 1
  fi
done
for t in nginx curl wrk node sha256sum; do
  if ! command -v "$t" >/dev/null 2>&1 && [ ! -x "/usr/sbin/$t" ]; then
    echo "tunnel_http: $t is missing (scripts/deps installs it)" >&2
    exit 1
  fi
done
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
sshd_bin=/usr/sbin/sshd

BIG_BYTES=100000000
SMALL_BYTES=1024
BULK_RUNS=3
RATE_RUNS=3

work="$(mktemp -d "${TMPDIR:-/tmp}/pelora-tunnel-http-XXXXXX")"
pids=()
made_privsep_dir=""
cleanup() {
  # Only what this script started, newest first: TERM, then KILL after 5 s.
  local i pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -TERM "${pids[i]}" 2>/dev/null || true; done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid="${pids[i]}"
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  [ -n "$made_privsep_dir" ] && rmdir "$made_privsep_dir" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

log() { echo "tunnel_http: $*" >&2; }

free_port() {
  node -e "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})"
}

# wait_until SECONDS PID WHAT COMMAND...: runs COMMAND every 0.1 s until it
# succeeds; fails when the time is up or process PID has ended.
wait_until() {
  local limit="$1" pid="$2" what="$3"
  shift 3
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    if ! kill -0 "$pid" 2>/dev/null; then
      log "$what: the process ended"
      return 1
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      log "$what: not within $limit s"
      return 1
    fi
    sleep 0.1
  done
}

# The visitor's view of a URL: status and size, 10 s at most.
answers() { # URL STATUS BYTES
  [ "$(curl -sS --max-time 10 -o /dev/null -w '%{http_code} %{size_download}' "$1")" = "$2 $3" ]
}

# --- the local web site --------------------------------------------------
mkdir -p "$work/www" "$work/nginx"
head -c "$BIG_BYTES" /dev/urandom >"$work/www/big.bin"
head -c "$SMALL_BYTES" /dev/zero | tr '\0' 'k' >"$work/www/small.txt"
big_sha="$(sha256sum <"$work/www/big.bin" | cut -d' ' -f1)"
nginx_port="$(free_port)"
{
  # Workers run as root when the script does: the folder is private (0700).
  [ "$(id -u)" = 0 ] && echo "user root;"
  cat <<EOF
daemon off;
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  types { text/html html; text/plain txt; text/css css; application/javascript js; application/json json; }
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 65;
  keepalive_requests 1000000;
  gzip on;
  gzip_types text/plain text/css application/javascript application/json;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
EOF
} >"$work/nginx/nginx.conf"
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" \
  >"$work/nginx/out.log" 2>&1 &
nginx_pid=$!
pids+=("$nginx_pid")
direct="http://127.0.0.1:$nginx_port"
if ! wait_until 10 "$nginx_pid" "nginx" answers "$direct/small.txt" 200 "$SMALL_BYTES"; then
  cat "$work/nginx/out.log" "$work/nginx/error.log" >&2 2>/dev/null || true
  exit 1
fi

# --- the tunnel ----------------------------------------------------------
relay_port="$(free_port)"
mkdir -p "$work/relay" "$work/home"
"$relay_bin" -listen "127.0.0.1:$relay_port" -free-host "127.0.0.1:$relay_port" \
  -public-scheme http -data-dir "$work/relay" >"$work/relay.log" 2>&1 &
relay_pid=$!
pids+=("$relay_pid")
tunnel=""
client_pid=""
if wait_until 10 "$relay_pid" "kavio-relay" grep -q "listening on http://" "$work/relay.log"; then
  # Its direct-access probes at loopback: the bench sends nothing elsewhere.
  HOME="$work/home" KAVIO_P2P_IPV4_PROBE=127.0.0.1:9 KAVIO_P2P_IPV6_PROBE='[::1]:9' \
    KAVIO_P2P_IPV6_TEST='[::1]:9' KAVIO_SSDP_ADDR=127.0.0.1:9 \
    "$client_bin" -p "$nginx_port" -s "127.0.0.1:$relay_port" >"$work/client.log" 2>&1 &
  client_pid=$!
  pids+=("$client_pid")
  if wait_until 15 "$client_pid" "kavio-client" grep -q "\[OK\] Proxy URL: " "$work/client.log"; then
    tunnel="$(sed -n 's/.*\[OK\] Proxy URL: \(http[^ ]*\).*/\1/p' "$work/client.log" | head -1)"
  fi
fi
[ -n "$tunnel" ] || { cat "$work/relay.log" "$work/client.log" >&2 2>/dev/null || true; }

# --- ssh -R, for comparison ----------------------------------------------
ssh_url=""
if [ -x "$sshd_bin" ] && command -v ssh >/dev/null && command -v ssh-keygen >/dev/null; then
  s="$work/ssh"
  mkdir -p "$s"
  chmod 700 "$s"
  ssh-keygen -q -t ed25519 -N '' -C tunnel-http-host -f "$s/host_key"
  ssh-keygen -q -t ed25519 -N '' -C tunnel-http-user -f "$s/id"
  cp "$s/id.pub" "$s/authorized_keys"
  sshd_port="$(free_port)"
  fwd_port="$(free_port)"
  user="$(id -un)"
  cat >"$s/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $sshd_port
HostKey $s/host_key
PidFile $s/sshd.pid
AuthorizedKeysFile $s/authorized_keys
AllowUsers $user
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
StrictModes no
AllowTcpForwarding remote
GatewayPorts no
X11Forwarding no
PrintMotd no
EOF
  echo "[127.0.0.1]:$sshd_port $(cut -d' ' -f1,2 "$s/host_key.pub")" >"$s/known_hosts"
  # As root, sshd needs its (empty) privilege-separation folder.
  if [ "$(id -u)" = 0 ] && [ ! -d /run/sshd ]; then
    mkdir -m 0755 /run/sshd && made_privsep_dir=/run/sshd
  fi
  "$sshd_bin" -D -e -f "$s/sshd_config" >"$s/sshd.log" 2>&1 &
  sshd_pid=$!
  pids+=("$sshd_pid")
  if wait_until 10 "$sshd_pid" "sshd" grep -q "Server listening" "$s/sshd.log"; then
    ssh -N -F /dev/null -i "$s/id" -p "$sshd_port" -o BatchMode=yes -o IdentitiesOnly=yes \
      -o StrictHostKeyChecking=yes -o UserKnownHostsFile="$s/known_hosts" \
      -o ExitOnForwardFailure=yes -o ConnectTimeout=10 \
      -R "127.0.0.1:$fwd_port:127.0.0.1:$nginx_port" "$user@127.0.0.1" >"$s/ssh.log" 2>&1 &
    ssh_pid=$!
    pids+=("$ssh_pid")
    if wait_until 15 "$ssh_pid" "ssh -R" answers "http://127.0.0.1:$fwd_port/small.txt" 200 "$SMALL_BYTES"; then
      ssh_url="http://127.0.0.1:$fwd_port"
    fi
  fi
  [ -n "$ssh_url" ] || cat "$s/sshd.log" "$s/ssh.log" >&2 2>/dev/null || true
fi

# --- measurements --------------------------------------------------------
# Each prints one figure, or "-" when it failed (with the reason on stderr).

# MB/s of one download of the big file (status and size checked).
bulk_once() {
  local out code size secs
  out="$(curl -sS --max-time 120 -o /dev/null -w '%{http_code} %{size_download} %{time_total}' "$1/big.bin" 2>&1)" || true
  read -r code size secs <<<"$out"
  if [ "$code" != 200 ] || [ "$size" != "$BIG_BYTES" ]; then
    log "bulk from $1: $out"
    echo -
    return
  fi
  awk -v b="$size" -v s="$secs" 'BEGIN { printf "%.1f\n", b / s / 1e6 }'
}

median() { # numbers or "-" -> the median, "-" when any is "-"
  local v
  for v in "$@"; do [ "$v" = - ] && { echo -; return; }; done
  printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'
}

# wrk against the small file: FILE URL ARGS... (wrk's options); its output
# goes to FILE.
wrk_to() {
  local file="$1" url="$2"
  shift 2
  timeout 30 wrk "$@" --timeout 5s "$url/small.txt" >"$file" 2>&1 || true
}

# What went wrong in a wrk run: answers other than 2xx/3xx, socket errors.
wrk_problems() {
  grep -h -e "Non-2xx or 3xx" -e "Socket errors" "$1" | sed 's/^ *//' | paste -sd';' -
}

cpu_ticks() { # PID -> user + system CPU time in clock ticks, or "-"
  [ -n "$1" ] && awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$1/stat" 2>/dev/null || echo -
}
cpu_per_run() { # TICKS-BEFORE TICKS-AFTER -> CPU seconds per bulk run
  awk -v a="$1" -v b="$2" -v hz="$(getconf CLK_TCK)" -v n="$BULK_RUNS" \
    'BEGIN { if (a == "-" || b == "-") print "-"; else printf "%.2f\n", (b - a) / hz / n }'
}

hwm_mib() { # PID -> VmHWM in MiB
  awk '/^VmHWM:/ { printf "%.1f\n", $2 / 1024 }' "/proc/$1/status" 2>/dev/null || echo -
}

# A download through the tunnel arrives whole and unchanged, and so does the
# small file; otherwise the tunnel is not measured.
if [ -n "$tunnel" ]; then
  got="$(curl -sS --max-time 120 -o "$work/check.bin" -w '%{http_code} %{size_download}' "$tunnel/big.bin" 2>&1)" || true
  if [ "$got" != "200 $BIG_BYTES" ] || [ "$(sha256sum <"$work/check.bin" | cut -d' ' -f1)" != "$big_sha" ]; then
    log "the 100 MB file through the tunnel: $got, not the file served (first bytes below)"
    head -c 300 "$work/check.bin" >&2 2>/dev/null || true
    echo >&2
    tunnel=""
  elif ! curl -sS --max-time 10 "$tunnel/small.txt" | cmp -s - "$work/www/small.txt"; then
    log "the 1 KB file through the tunnel differs"
    tunnel=""
  else
    log "checked: the 100 MB file arrived through the tunnel byte for byte (sha256 $big_sha)"
  fi
  rm -f "$work/check.bin"
fi

# --- two plain forwarders, the floor -------------------------------------
# Two processes in a row that copy bytes each way and know nothing of HTTP
# (bench/tunnel_tcp --hop): what any tunnel of a client and a relay pays at
# least on this machine for its two extra processes. Not a product.
hop_bin="${PELORA_BENCH_DIR:-$root/build/bench}/tunnel_tcp"
hops_url=""
start_hop() { # TARGET-PORT NAME: starts a forwarder; its port lands in $work/NAME.port
  "$hop_bin" --hop "$1" >"$work/$2.log" 2>&1 &
  pids+=($!)
  wait_until 10 "$!" "forwarder $2" grep -q "hop listening on" "$work/$2.log" &&
    sed -n 's/^hop listening on //p' "$work/$2.log" >"$work/$2.port"
}
if [ -x "$hop_bin" ]; then
  if start_hop "$nginx_port" hop-far && start_hop "$(cat "$work/hop-far.port")" hop-near; then
    hops_url="http://127.0.0.1:$(cat "$work/hop-near.port")"
  fi
else
  log "$hop_bin not found (scripts/build bench_tunnel_tcp): no 2-hop floor"
fi

paths=(direct)
declare -A url=([direct]="$direct")
[ -n "$tunnel" ] && { paths+=(kavio); url[kavio]="$tunnel"; }
[ -n "$ssh_url" ] && { paths+=(ssh); url[ssh]="$ssh_url"; }
[ -n "$hops_url" ] && { paths+=(hops); url[hops]="$hops_url"; }

declare -A bulk_runs bulk rate p50 p99
log "bulk: $BULK_RUNS runs of the 100 MB file per path, in turns (${paths[*]})"
client_cpu0="$(cpu_ticks "$client_pid")"
relay_cpu0="$(cpu_ticks "$relay_pid")"
for ((i = 0; i < BULK_RUNS; i++)); do
  for p in "${paths[@]}"; do bulk_runs[$p]+=" $(bulk_once "${url[$p]}")"; done
done
# The tunnel is idle while the other paths run: its CPU time here is that of
# its downloads.
client_cpu=-
relay_cpu=-
if [ -n "$tunnel" ]; then
  client_cpu="$(cpu_per_run "$client_cpu0" "$(cpu_ticks "$client_pid")")"
  relay_cpu="$(cpu_per_run "$relay_cpu0" "$(cpu_ticks "$relay_pid")")"
fi
for p in "${paths[@]}"; do
  # shellcheck disable=SC2086
  bulk[$p]="$(median ${bulk_runs[$p]})"
done
client_mem=-
relay_mem=-
if [ -n "$tunnel" ]; then
  client_mem="$(hwm_mib "$client_pid")"
  relay_mem="$(hwm_mib "$relay_pid")"
fi

log "1 KB: 16 connections for 5 s, $RATE_RUNS runs per path in turns; then one connection for 5 s, per path"
# A figure from a run with failed requests is shown with "*" and its
# failures are listed below the table; it meets no target.
declare -A bad
notes=()
wrk_check() { # KEY PATH FILE FIGURE-NAME: notes a missing figure or failures
  local problems
  if ! grep -q "Requests/sec:" "$3"; then
    notes+=("$4, $2: no figure: $(head -c 300 "$3" | paste -sd' ' -)")
    return 1
  fi
  problems="$(wrk_problems "$3")"
  if [ -n "$problems" ]; then
    bad[$1:$2]=1
    notes+=("$4, $2: $problems")
  fi
}
# The rate swings from run to run with the machine (direct most of all): the
# median of RATE_RUNS runs per path, taken in turns like the downloads.
declare -A rate_runs
for ((i = 0; i < RATE_RUNS; i++)); do
  for p in "${paths[@]}"; do
    f="$work/wrk-rate-$p-$i.txt"
    wrk_to "$f" "${url[$p]}" -t2 -c16 -d5s
    if wrk_check rate "$p" "$f" "1 KB requests/s (run $((i + 1)))"; then
      rate_runs[$p]+=" $(awk '/^Requests\/sec:/ { printf "%.0f\n", $2 }' "$f")"
    else
      rate_runs[$p]+=" -"
    fi
  done
done
for p in "${paths[@]}"; do
  # shellcheck disable=SC2086
  rate[$p]="$(median ${rate_runs[$p]})"
  [ "${rate[$p]}" = - ] && unset "rate[$p]"
done
for p in "${paths[@]}"; do
  f="$work/wrk-latency-$p.txt"
  wrk_to "$f" "${url[$p]}" -t1 -c1 -d5s --latency
  if wrk_check latency "$p" "$f" "1 KB latency"; then
    # wrk's units (us, ms, s) in ms.
    read -r "p50[$p]" "p99[$p]" <<<"$(awk '
      function ms(v) {
        if (v ~ /us$/) return v * 0.001
        if (v ~ /ms$/) return v + 0
        if (v ~ /m$/) return v * 60000
        if (v ~ /s$/) return v * 1000
        return v + 0
      }
      $1 == "50%" { p50 = ms($2) }
      $1 == "99%" { p99 = ms($2) }
      END { printf "%.3f %.3f\n", p50, p99 }' "$f")"
  fi
done

# --- report --------------------------------------------------------------
ratio() { # VALUE DIRECT
  awk -v v="$1" -v d="$2" 'BEGIN { if (v == "-" || d == "-" || d == 0) print "-"; else printf "%.2f\n", v / d }'
}
verdict() { # VALUE OP LIMIT [KEY]: KEY names a figure that may have failed requests
  if [ -n "${4:-}" ] && [ -n "${bad[$4]:-}" ]; then
    echo "MISSED (failed requests, below)"
    return
  fi
  awk -v v="$1" -v op="$2" -v l="$3" 'BEGIN {
    if (v == "-") { print "not measured"; exit }
    ok = (op == ">=") ? (v >= l) : (v < l)
    print ok ? "met" : "MISSED" }'
}
shown() { # ARRAY PATH [KEY]: the figure, with "*" when its run had failures
  local -n a="$1"
  echo "${a[$2]:--}${3:+${bad[$3:$2]:+*}}"
}
fig() { # ARRAY PATH: the bare figure
  local -n a="$1"
  echo "${a[$2]:--}"
}

echo
echo "tunnel_http: nginx $("$nginx_bin" -v 2>&1 | sed 's|.*/||'), 100 MB and 1 KB files; kavio-client -> kavio-relay on loopback$([ -n "$ssh_url" ] && echo "; ssh -R through a private sshd")"
printf '%-30s %10s %10s %7s %10s %7s %10s %7s   %s\n' "" direct kavio ratio "ssh -R" ratio "2 hops" ratio "target (kavio)"
ratio_row() { # LABEL ARRAY KEY (targets: kavio / direct >= 0.25)
  local d k s h
  d="$(fig "$2" direct)"
  k="$(fig "$2" kavio)"
  s="$(fig "$2" ssh)"
  h="$(fig "$2" hops)"
  printf '%-30s %10s %10s %7s %10s %7s %10s %7s   %s: %s\n' "$1" "$(shown "$2" direct "$3")" "$(shown "$2" kavio "$3")" \
    "$(ratio "$k" "$d")" "$(shown "$2" ssh "$3")" "$(ratio "$s" "$d")" "$(shown "$2" hops "$3")" "$(ratio "$h" "$d")" \
    "ratio >= 0.25" "$(verdict "$(ratio "$k" "$d")" ">=" 0.25 "${3:+$3:kavio}")"
}
ratio_row "bulk 100 MB (MB/s)" bulk ""
ratio_row "1 KB requests/s (16 conns)" rate rate
printf '%-30s %10s %10s %7s %10s %7s %10s\n' "1 KB p50, 1 conn (ms)" "$(shown p50 direct latency)" \
  "$(shown p50 kavio latency)" "" "$(shown p50 ssh latency)" "" "$(shown p50 hops latency)"
printf '%-30s %10s %10s %7s %10s %7s %10s %7s   %s: %s\n' "1 KB p99, 1 conn (ms)" "$(shown p99 direct latency)" \
  "$(shown p99 kavio latency)" "" "$(shown p99 ssh latency)" "" "$(shown p99 hops latency)" "" "kavio < 5 ms" \
  "$(verdict "$(fig p99 kavio)" "<" 5 latency:kavio)"
printf '%-30s %10s %10s\n' "peak memory (MiB)" "client" "relay"
printf '%-30s %10s %10s   %s: client %s, relay %s\n' "  during the 100 MB downloads" "$client_mem" "$relay_mem" \
  "each < 64 MiB" "$(verdict "$client_mem" "<" 64)" "$(verdict "$relay_mem" "<" 64)"
printf '%-30s %10s %10s\n' "  CPU s per 100 MB download" "$client_cpu" "$relay_cpu"
for p in "${paths[@]}"; do echo "  bulk runs $p (MB/s):${bulk_runs[$p]}"; done
for p in "${paths[@]}"; do echo "  1 KB runs $p (requests/s):${rate_runs[$p]}"; done
for n in "${notes[@]}"; do echo "  * $n"; done

status=0
[ -n "$tunnel" ] || { log "the tunnel could not be measured (see above)"; status=1; }
if [ -x "$sshd_bin" ] && [ -z "$ssh_url" ]; then
  log "ssh -R could not be measured (see above)"
  status=1
fi
exit "$status"
