#!/usr/bin/env bash
# Direct access through a real UPnP router: three network namespaces made
# (and removed) here, a LAN with the web site and kavio-client, a gateway
# running miniupnpd with NAT between the LAN and the WAN, and the WAN with
# kavio-relay and the visitor. Both sides also have IPv6 addresses from the
# documentation range, routed through the gateway. The WAN's IPv4 network
# is not one of the reserved ranges, which miniupnpd refuses to map on; it
# exists only between these namespaces.
#
#   kavio-client --p2p maps its port on the router (the preferred port is
#   taken beforehand, so the fallback one), reports "dual" (IPv6 and UPnP),
#   the relay reaches the address and redirects the visitor, who gets the
#   page straight from the LAN; the mapping is gone after the tunnel drops
#   and after Ctrl-C. Then a unique-local IPv6 address only: "No public IPv6"
#   and UPnP alone. Then a global IPv6 address and no router: IPv6 alone.
#   The relay takes an IPv6 address only from a tunnel that came over IPv6
#   from its /64 (the first client's tunnel comes over IPv4, the last one's
#   over IPv6).
#
# Needs root (namespaces), miniupnpd, upnpc, nft, curl and python3. Run by
# ctest as p2p_netns (PELORA_BIN_DIR names the programs).
set -euo pipefail
# Without what it needs it is skipped (status 77), saying why.
for tool in ip nft curl python3 upnpc /usr/sbin/miniupnpd; do
  command -v "$tool" >/dev/null || { echo "p2p_netns: skipped: $tool is missing" >&2; exit 77; }
done
[ "$(id -u)" = 0 ] || { echo "p2p_netns: skipped: needs root for network namespaces" >&2; exit 77; }
bin="${PELORA_BIN_DIR:-$(dirname "$0")/../../build/bin}"
id=$$
lan=pl-lan-$id gw=pl-gw-$id wan=pl-wan-$id
work=$(mktemp -d)
pids=()

fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.log; do echo "--- $f" >&2; tail -n 25 "$f" >&2; done
  exit 1
}
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  # Whatever else still runs in the namespaces goes with them.
  for n in $lan $gw $wan; do ip netns pids "$n" 2>/dev/null | xargs -r kill -9 2>/dev/null || true; done
  wait 2>/dev/null || true
  for n in $lan $gw $wan; do ip netns del "$n" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
# Waits (up to $2 seconds) until the command in $1 succeeds.
until_ok() {
  local cmd=$1 end=$((SECONDS + ${2:-20}))
  while [ $SECONDS -lt $end ]; do
    if eval "$cmd" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}
# (Background processes are started with ip netns exec itself, so that $!
# is the process and not a subshell.)
in_lan() { ip netns exec $lan "$@"; }
in_gw() { ip netns exec $gw "$@"; }
in_wan() { ip netns exec $wan "$@"; }

# ---- the network ----
for n in $lan $gw $wan; do ip netns add "$n"; ip -n "$n" link set lo up; done
ip link add l$id type veth peer name gl$id
ip link add w$id type veth peer name gw$id
ip link set l$id netns $lan
ip link set gl$id netns $gw
ip link set w$id netns $wan
ip link set gw$id netns $gw
in_lan ip addr add 192.168.77.2/24 dev l$id
in_lan ip -6 addr add 2001:db8:77::2/64 dev l$id nodad
in_gw ip addr add 192.168.77.1/24 dev gl$id
in_gw ip -6 addr add 2001:db8:77::1/64 dev gl$id nodad
in_gw ip addr add 11.7.7.2/24 dev gw$id
in_gw ip -6 addr add 2001:db8:100::2/64 dev gw$id nodad
in_wan ip addr add 11.7.7.1/24 dev w$id
in_wan ip -6 addr add 2001:db8:100::1/64 dev w$id nodad
in_lan ip link set l$id up
in_gw ip link set gl$id up
in_gw ip link set gw$id up
in_wan ip link set w$id up
in_lan ip route add default via 192.168.77.1
in_lan ip -6 route add default via 2001:db8:77::1
in_wan ip -6 route add 2001:db8:77::/64 via 2001:db8:100::2
in_gw sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
# The gateway's NAT, and the chains miniupnpd fills with its mappings.
in_gw nft -f - <<EOF
table inet miniupnpd {
  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }
  chain miniupnpd { }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd;
                      oifname "gw$id" ip saddr 192.168.77.0/24 masquerade; }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
}
EOF
cat >"$work/miniupnpd.conf" <<EOF
ext_ifname=gw$id
listening_ip=gl$id
http_port=5555
enable_upnp=yes
enable_natpmp=no
secure_mode=no
system_uptime=yes
uuid=3e1ab7a2-4a7e-4c3e-9d3c-7f0a2b9c5d11
upnp_table_name=miniupnpd
upnp_nat_table_name=miniupnpd
allow 1024-65535 192.168.77.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
EOF
ip netns exec $gw /usr/sbin/miniupnpd -d -f "$work/miniupnpd.conf" -P "$work/miniupnpd.pid" >"$work/miniupnpd.log" 2>&1 &
miniupnpd=$!
pids+=($miniupnpd)
until_ok "in_lan upnpc -s" 20 || fail "miniupnpd does not answer"

# ---- the services ----
mkdir -p "$work/site"
echo "straight from the LAN" >"$work/site/page.txt"
ip netns exec $lan python3 -m http.server 8090 --bind :: --directory "$work/site" >"$work/site.log" 2>&1 &
pids+=($!)
# Something on the WAN side that answers IPv6 (the connectivity probe's target).
ip netns exec $wan python3 -c "import socket,time
s=socket.socket(socket.AF_INET6); s.bind(('2001:db8:100::1',8099)); s.listen(16)
while True:
  c,_=s.accept(); c.close()" >"$work/probe.log" 2>&1 &
pids+=($!)
start_relay() {
  ip netns exec $wan "$bin/kavio-relay" -listen :6639 -data-dir "$work/relay" -free-host relay.test:6639 \
    -domain-base relay.test -public-scheme http -threads 1 -verbose >>"$work/relay.log" 2>&1 &
  relay=$!
  pids+=($relay)
  until_ok "grep -q 'listening on' '$work/relay.log'" 10 || fail "relay did not start"
}
start_relay
until_ok "in_lan curl -s -o /dev/null http://127.0.0.1:8090/page.txt" 10 || fail "site did not start"

# The preferred port is taken on the router beforehand, by another LAN host.
in_lan upnpc -e "someone else" -a 192.168.77.3 9000 8090 TCP >"$work/upnpc.log" 2>&1 || fail "upnpc -a"

# The router search is the real multicast one, inside the namespaces.
export KAVIO_SERVER=11.7.7.1:6639 KAVIO_P2P_IPV4_PROBE=11.7.7.1:9 \
  KAVIO_P2P_IPV6_PROBE='[2001:db8:100::1]:9' KAVIO_P2P_IPV6_TEST='[2001:db8:100::1]:8099' \
  KAVIO_SSDP_ADDR=239.255.255.250:1900
# kavio-client --p2p for the site, in the LAN, its output in $work/$1; $client is its PID.
start_client() {
  HOME="$work" TMPDIR="$work" ip netns exec $lan "$bin/kavio-client" -p 8090 --p2p >"$work/$1" 2>&1 &
  client=$!
  pids+=($client)
}
start_client client.log
until_ok "grep -q 'UPnP IPv4 additional mapping successful' '$work/client.log'" 30 || fail "no mapping"
grep -q '  \[P2P\] Detected public IPv6: 2001:db8:77::2' "$work/client.log" || fail "no IPv6"
grep -q '  \[P2P\] IPv6 direct ready: http://\[2001:db8:77::2\]:8090' "$work/client.log" || fail "IPv6 not ready"
grep -q '  \[P2P\] Port 8090 not available on router, trying nearby fallback ports...' "$work/client.log" ||
  fail "no fallback line"
grep -q 'UPnP IPv4 additional mapping successful (fallback port 8091): http://11.7.7.2:8091' \
  "$work/client.log" || fail "not the fallback port"
grep -q '  \[Transport\] Channel: IPv6 + UPnP dual-stack direct' "$work/client.log" || fail "not dual"
# Its tunnel came over IPv4: the relay takes the UPnP address and never
# checks the IPv6 one, which it cannot tell from a third party's.
until_ok "grep -q 'direct address http://\[2001:db8:77::2\]:8090 (ipv6) refused' '$work/relay.log'" 10 ||
  fail "an IPv6 address taken from a tunnel that came over IPv4"
code=$(sed -n 's/.*\[OK\] Tunnel code: //p' "$work/client.log" | head -n1)
in_lan upnpc -l >"$work/list.log" 2>&1
grep -q "8091->192.168.77.2:8090.*'Tunnel-$code-v4'" "$work/list.log" || fail "mapping not listed"

# The visitor on the WAN side is sent straight to the LAN.
visit() {
  in_wan curl -s --max-time 5 --resolve relay.test:6639:11.7.7.1 "$@" "http://relay.test:6639/$code/page.txt"
}
until_ok "visit -o /dev/null -w '%{http_code}' | grep -q 302" 15 || fail "no redirect"
[ "$(visit -o /dev/null -w '%{redirect_url}')" = "http://11.7.7.2:8091/page.txt" ] || fail "redirect target"
[ "$(visit -L)" = "straight from the LAN" ] || fail "page through the mapping"

# A tunnel drop deletes the mapping; the next connection maps again.
kill $relay
until_ok "! in_lan upnpc -l | grep -q 'Tunnel-$code-v4'" 15 || fail "mapping kept after the drop"
start_relay
until_ok "[ \$(grep -c 'UPnP IPv4 additional mapping successful' '$work/client.log') -ge 2 ]" 40 ||
  fail "not mapped again"
kill -INT $client
until_ok "! kill -0 $client" 15 || fail "client did not stop"
in_lan upnpc -l | grep -q "Tunnel-" && fail "mapping kept after Ctrl-C"

# A unique-local address only: no public IPv6.
in_lan ip -6 addr del 2001:db8:77::2/64 dev l$id
in_lan ip -6 addr add fd00:77::2/64 dev l$id nodad
in_lan ip -6 route replace default via 2001:db8:77::1 dev l$id onlink
start_client client2.log
until_ok "grep -q 'UPnP port mapping successful' '$work/client2.log'" 30 || fail "no mapping (ULA)"
grep -q '  \[P2P\] No public IPv6 address detected' "$work/client2.log" || fail "ULA taken as public"
grep -q '  \[Transport\] Channel: UPnP IPv4 direct' "$work/client2.log" || fail "not upnp mode"
code=$(sed -n 's/.*\[OK\] Tunnel code: //p' "$work/client2.log" | head -n1)
in_lan upnpc -l | grep -q "8091->192.168.77.2:8090.*'Tunnel-$code'" || fail "mapping not listed (upnp)"
kill -INT $client
until_ok "! kill -0 $client" 15 || fail "client did not stop (ULA)"

# A global IPv6 address and no router: IPv6 alone, with the tunnel over
# IPv6 from that address's /64, so the relay checks it.
kill $miniupnpd
in_lan ip -6 addr add 2001:db8:77::2/64 dev l$id nodad
KAVIO_SERVER='[2001:db8:100::1]:6639' start_client client3.log
until_ok "grep -q 'Transport\] Channel' '$work/client3.log'" 30 || fail "no result (IPv6 only)"
grep -q '  \[P2P\] UPnP IPv4 additional mapping failed (IPv4-only users will use server relay)' \
  "$work/client3.log" || fail "UPnP without a router"
grep -q '  \[Transport\] Channel: IPv6 direct (preferred)' "$work/client3.log" || fail "not ipv6 mode"
until_ok "grep -q 'direct address http://\[2001:db8:77::2\]:8090 reached' '$work/relay.log'" 10 ||
  fail "the relay did not reach the IPv6 address"
kill -INT $client
echo "p2p_netns: ok"
