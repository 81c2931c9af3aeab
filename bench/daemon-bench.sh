#!/usr/bin/env bash
# The daemon's part of scripts/bench.sh: runs the built daemon in a sandbox
# (as scripts/run.sh does) and measures, writing a text table to OUT:
#   - HEALTH_STATE and GET_VPN_STATE round trips over persistent connections
#     with 1, 8 and 32 clients (p50, p99);
#   - idle RSS and CPU;
#   - with the OpenVPN test bed: CONNECT to CONNECTED through the daemon
#     against openvpn started by hand with the same profile, protections off
#     and on, and with 32 clients connected; each pair run side by side.
#   bench/daemon-bench.sh BUILD_DIR OUT [--quick]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$1
out=$2
quick=${3:-}

if [ "$(id -u)" -ne 0 ]; then
  echo "daemon benchmarks: not root, left out" >"$out"
  exit 0
fi

rounds=5
requests=200
[ "$quick" = --quick ] && { rounds=2; requests=40; }

sandbox=$(mktemp -d)
bed="$sandbox/bed"
mkdir -p "$bed" "$sandbox/etc/codesign"
daemon=""
bare=""
bed_up=""
cleanup() {
  for pid in "$daemon" "$bare"; do
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  [ -n "$bed_up" ] && "$top/scripts/ovpn-testbed.sh" down "$bed" >/dev/null 2>&1
  rm -rf "$sandbox"
}
trap cleanup EXIT

export PELLORIX_ROOT="$sandbox"
export PELLORIX_TOOLS_DIR="$top/platform/macos-tools"
export PATH="$PELLORIX_TOOLS_DIR:$PATH"
export PELLORIX_PROBE_TARGETS=127.0.0.1:9
export PELLORIX_API_HOST=localhost
cp "$top/keys/development-codesign-public.pem" "$sandbox/etc/codesign/anchor.pem"
socket="$sandbox/var/run/com.velmora.Pellorix.sock"
bench() { "$build/pellorix-daemonbench" --socket "$socket" "$@"; }

# Starts the daemon, inside the namespace when one is given.
start_daemon() {
  rm -f "$socket"
  if [ $# -gt 0 ]; then
    ip netns exec "$1" "$build/com.velmora.Pellorix" 2>/dev/null &
  else
    "$build/com.velmora.Pellorix" 2>/dev/null &
  fi
  daemon=$!
  for _ in $(seq 200); do [ -S "$socket" ] && return 0; sleep 0.05; done
  echo "daemon-bench: the daemon did not make its socket" >&2
  exit 1
}

stop_daemon() {
  kill -TERM "$daemon" 2>/dev/null || true
  wait "$daemon" 2>/dev/null || true
  daemon=""
}

: >"$out"
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }

{
  echo "Daemon: round trips over persistent connections (milliseconds); back to back, each request"
  echo "waits for the 10 ms pause after the answer before it (per client); spaced, 25 ms after it"
  printf '%-8s %-14s %9s %9s %9s %9s\n' clients command "b2b p50" "b2b p99" "25ms p50" "25ms p99"
} >>"$out"
start_daemon
for clients in 1 8 32; do
  bench latency "$clients" "$requests" 0 >"$sandbox/b2b"
  bench latency "$clients" "$requests" 25 >"$sandbox/spaced"
  join "$sandbox/b2b" "$sandbox/spaced" | while read -r kind p50 p99 s50 s99; do
    printf '%-8s %-14s %9s %9s %9s %9s\n' "$clients" "$kind" "$p50" "$p99" "$s50" "$s99" >>"$out"
  done
done

# Idle: ten seconds after the last request.
sleep 2
ticks() { awk '{ print $14 + $15 }' "/proc/$daemon/stat"; }
before=$(ticks)
sleep 10
after=$(ticks)
rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$daemon/status")
hz=$(getconf CLK_TCK)
{
  echo
  echo "Daemon idle: RSS ${rss} kB, CPU $(awk -v t=$((after - before)) -v hz="$hz" 'BEGIN { printf "%.2f", 100 * t / hz / 10 }') % over 10 s"
} >>"$out"
stop_daemon

openvpn_bin=$(PATH=/usr/sbin:/usr/bin:/sbin:/bin command -v openvpn || true)
if [ -z "$openvpn_bin" ] || [ ! -c /dev/net/tun ]; then
  printf '\nOpenVPN connect: no openvpn or no /dev/net/tun, left out\n' >>"$out"
  exit 0
fi
bed_up=1
"$top/scripts/ovpn-testbed.sh" up "$bed" >/dev/null
# shellcheck disable=SC1091
. "$bed/env"

connect_text() {
  printf '{"cmd":0,"data":{"mode":"openvpn","protocol":"udp","server":"%s","server_ip":"%s","auth_uname":"%s","auth_passwd":"%s","openvpn_root":"%s/","port":%s,"ovpn_profile":"%s","kill_switch":%s,"prevent_ipv6_leak":%s}}' \
    "$TESTBED_SERVER_IP" "$TESTBED_SERVER_IP" "$TESTBED_USER" "$TESTBED_PASSWORD" "$(dirname "$openvpn_bin")" \
    "$TESTBED_UDP_PORT" "$TESTBED_PROFILE" "$1" "$1"
}

# openvpn by hand with the same profile, until its tunnel is up.
printf '%s\n%s\n' "$TESTBED_USER" "$TESTBED_PASSWORD" >"$sandbox/auth"
chmod 600 "$sandbox/auth"
bare_connect() {
  local log="$sandbox/bare.log" start end
  : >"$log"
  start=$(date +%s.%N)
  ip netns exec "$TESTBED_CLIENT_NS" "$openvpn_bin" --config "$TESTBED_PROFILE" \
    --remote "$TESTBED_SERVER_IP" "$TESTBED_UDP_PORT" udp --auth-user-pass "$sandbox/auth" >"$log" 2>&1 &
  bare=$!
  for _ in $(seq 1200); do
    grep -q "Initialization Sequence Completed" "$log" && break
    kill -0 "$bare" 2>/dev/null || break
    sleep 0.005
  done
  end=$(date +%s.%N)
  grep -q "Initialization Sequence Completed" "$log" || { echo "daemon-bench: openvpn by hand did not connect" >&2; exit 1; }
  kill -TERM "$bare"
  wait "$bare" 2>/dev/null || true
  bare=""
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f\n", e - s }'
}

start_daemon "$TESTBED_CLIENT_NS"
declare -A times
for round in $(seq "$rounds"); do
  times[bare]+="$(bare_connect) "
  times[off1]+="$(bench connect 1 "$(connect_text 0)") "
  times[off32]+="$(bench connect 32 "$(connect_text 0)") "
  times[on1]+="$(bench connect 1 "$(connect_text 1)") "
done
stop_daemon

m() { tr ' ' '\n' <<<"${times[$1]}" | grep . | median; }
bare_s=$(m bare)
{
  echo
  echo "OpenVPN CONNECT to CONNECTED (median seconds of $rounds rounds, run in turn)"
  printf '%-44s %8s %8s\n' "" seconds "- bare"
  printf '%-44s %8s\n' "openvpn by hand (Initialization Sequence Completed)" "$bare_s"
  for key in off1 off32 on1; do
    case $key in
      off1) label="daemon, protections off, 1 client" ;;
      off32) label="daemon, protections off, 32 clients" ;;
      on1) label="daemon, kill switch and IPv6 on, 1 client" ;;
    esac
    v=$(m "$key")
    printf '%-44s %8s %8s\n' "$label" "$v" "$(awk -v a="$v" -v b="$bare_s" 'BEGIN { printf "%+.3f", a - b }')"
  done
  echo "32 clients / 1 client: $(awk -v a="$(m off32)" -v b="$(m off1)" 'BEGIN { printf "%.2f", a / b }')"
} >>"$out"
