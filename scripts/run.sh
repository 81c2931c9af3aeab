#!/usr/bin/env bash
# Builds the daemon and runs it as a demo in a sandbox: a temporary
# PELLORIX_ROOT holds every fixed path (socket, anchor, pf rule file, logs),
# the stand-in macOS tools come first on PATH, and the reachability probes stay
# on loopback. Needs root, like the daemon itself.
#
# When the machine has openvpn, network namespaces and /dev/net/tun, the demo
# also brings up a local OpenVPN server (scripts/ovpn-testbed.sh), runs the
# daemon inside the test bed's client namespace and connects through it. With
# wireguard-go, wg-quick and python3 it does the same with a local WireGuard
# peer and the stand-in HTTPS backend (scripts/wg-testbed.sh). The beds and
# everything the demo started are removed on every way out.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build"

if [ "$(id -u)" != 0 ]; then
  echo "run.sh: the daemon runs as root; run this as root" >&2
  exit 1
fi

"$top/scripts/build.sh" "$build" >/dev/null

sandbox=$(mktemp -d /tmp/pellorix-demo-XXXXXX)
bed=$(mktemp -d /tmp/pellorix-demo-bed-XXXXXX)
bed_up=""
wgbed=$(mktemp -d /tmp/pellorix-demo-wgbed-XXXXXX)
wgbed_up=""
daemon=""
cleanup() {
  if [ -n "$daemon" ] && kill -0 "$daemon" 2>/dev/null; then
    kill -TERM "$daemon" 2>/dev/null || true
    wait "$daemon" 2>/dev/null || true
  fi
  if [ -n "$wgbed_up" ]; then
    "$top/scripts/wg-testbed.sh" down "$wgbed" || true
  fi
  if [ -n "$bed_up" ]; then
    "$top/scripts/ovpn-testbed.sh" down "$bed" || true
  fi
  rm -rf "$sandbox" "$bed" "$wgbed"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

export PELLORIX_ROOT="$sandbox"
export PELLORIX_TOOLS_DIR="$top/platform/macos-tools"
export PATH="$PELLORIX_TOOLS_DIR:$PATH"
export PELLORIX_PROBE_TARGETS=127.0.0.1:9
export PELLORIX_API_HOST=localhost
mkdir -p "$sandbox/etc/codesign"
cp "$top/keys/development-codesign-public.pem" "$sandbox/etc/codesign/anchor.pem"

step() { printf '\n== %s\n' "$*"; }
# Every process of a namespace but the daemon, and its tunnel devices.
show_leftovers() {
  local pid
  for pid in $(ip netns pids "$1"); do
    [ "$pid" = "$daemon" ] || ps -o pid=,stat=,args= -p "$pid" || true
  done
  ip -n "$1" -o link show type tun || true
}
client() { "$build/pellorix-client" --timeout 10 "$@" || true; }
logread() {
  "$build/pellorix-logread" --key "$top/keys/development-log-private.pem" "$1" | cut -f4- || true
}

# The OpenVPN server first, so that the daemon can start inside its client
# namespace; the demo goes on without it when the machine cannot run it.
run_in_bed=()
openvpn_bin=$(PATH=/usr/sbin:/usr/bin:/sbin:/bin command -v openvpn || true)
if [ -n "$openvpn_bin" ] && [ -c /dev/net/tun ]; then
  step "Starting a local OpenVPN server in a network namespace (test bed $bed)"
  bed_up=1
  if "$top/scripts/ovpn-testbed.sh" up "$bed"; then
    # shellcheck disable=SC1091
    . "$bed/env"
    run_in_bed=(ip netns exec "$TESTBED_CLIENT_NS")
    echo "server namespace $TESTBED_SERVER_NS, client namespace $TESTBED_CLIENT_NS"
    echo "server $TESTBED_SERVER_IP, UDP port $TESTBED_UDP_PORT, tunnel address $TESTBED_UDP_TUNNEL_IP"
  else
    bed_up=""
    echo "the OpenVPN test bed did not come up; the demo goes on without it" >&2
  fi
else
  step "No openvpn or no /dev/net/tun here: the OpenVPN part of the demo is left out"
fi

# The WireGuard peer and the backend, in the OpenVPN bed's namespaces when
# there is one, else in their own.
wg_tools=1
for tool in wireguard-go wg nft python3; do
  PATH=/usr/sbin:/usr/bin:/sbin:/bin:$PATH command -v "$tool" >/dev/null || wg_tools=""
done
[ -x /usr/bin/wg-quick ] || wg_tools=""
start_daemon=("$build/com.velmora.Pellorix")
if [ -n "$wg_tools" ] && [ -c /dev/net/tun ]; then
  step "Starting a local WireGuard peer and HTTPS backend in a network namespace (test bed $wgbed)"
  wgbed_up=1
  if "$top/scripts/wg-testbed.sh" up "$wgbed" ${bed_up:+"$bed"}; then
    # shellcheck disable=SC1091
    . "$wgbed/env"
    run_in_bed=(ip netns exec "$WGBED_CLIENT_NS")
    # The adapter is "wg3N" of the server's "vpnN": N is 8 and this script's
    # pid, so that no test running beside the demo (they use 9 and their
    # own pid and one digit) uses the same one.
    wg_server="vpn8$$.wgbed.test"
    wg_adapter="wg38$$"
    # The daemon (and the wg-quick it runs) resolves the server's name through
    # a hosts file of its own, bind-mounted in its own mount namespace.
    cp "$WGBED_HOSTS" "$sandbox/hosts"
    echo "$WGBED_SERVER_IP $wg_server" >>"$sandbox/hosts"
    start_daemon=(bash -c 'mount --bind "$1" /etc/hosts && exec "$2"' demo "$sandbox/hosts" "$build/com.velmora.Pellorix")
    export PELLORIX_API_HOST="$WGBED_API_HOST" PELLORIX_API_TEST_HOST="$WGBED_API_HOST"
    export PELLORIX_API_IPV4="$WGBED_API_IPV4" PELLORIX_CA_FILE="$WGBED_CA_FILE"
    # The backend stands for the internet that the tunnel's monitor probes.
    export PELLORIX_PROBE_TARGETS="$WGBED_SERVER_IP:443"
    echo "server namespace $WGBED_SERVER_NS, client namespace $WGBED_CLIENT_NS"
    echo "WireGuard server $wg_server ($WGBED_SERVER_IP), port $WGBED_WG_PORT, tunnel address $WGBED_TUNNEL_IP"
    echo "backend https://$WGBED_API_HOST ($WGBED_API_IPV4), CA $WGBED_CA_FILE"
  else
    wgbed_up=""
    echo "the WireGuard test bed did not come up; the demo goes on without it" >&2
  fi
else
  step "No wireguard-go, wg-quick, nft or python3, or no /dev/net/tun here: the WireGuard part of the demo is left out"
fi

step "Starting the daemon (sandbox $sandbox)${run_in_bed:+ in namespace ${run_in_bed[3]}}"
# ip netns exec (and bash) replace themselves with the daemon: $! is its pid.
"${run_in_bed[@]}" "${start_daemon[@]}" &
daemon=$!
socket="$sandbox/var/run/com.velmora.Pellorix.sock"
# Listening, not the file alone: it is there from the bind, before the listen.
listening() { awk -v p="$socket" '$4 == "00010000" && $8 == p { found = 1 } END { exit !found }' "/proc/$daemon/net/unix" 2>/dev/null; }
for _ in $(seq 100); do listening && break; sleep 0.1; done
listening || { echo "the daemon did not make its socket" >&2; exit 1; }

step "HEALTH_STATE"
client --wait HEALTH_STATE '{"cmd":8}'
step "GET_VPN_STATE"
client --wait GET_VPN_STATE '{"cmd":6}'
step "GET_FIREWALL_STATE"
client --wait FIREWALL_STATE '{"cmd":4}'
step "An IKEv2 CONNECT with the kill switch on (this platform has no IKEv2 tunnel: it fails)"
client --wait VPN_STATE '{"cmd":0,"data":{"mode":"ikev2","server":"demo-vpn1.example","server_ip":"192.0.2.10","auth_uname":"demo","auth_passwd":"demo-password","kill_switch":1,"ikev2_cert":"/dev/null"}}'
sleep 0.5

if [ -n "$bed_up" ]; then
  connect=$(printf '{"cmd":0,"data":{"mode":"openvpn","protocol":"udp","server":"%s","server_ip":"%s","auth_uname":"%s","auth_passwd":"%s","openvpn_root":"%s/","port":%s,"ovpn_profile":"%s","kill_switch":1,"prevent_ipv6_leak":1}}' \
    "$TESTBED_SERVER_IP" "$TESTBED_SERVER_IP" "$TESTBED_USER" "$TESTBED_PASSWORD" "$(dirname "$openvpn_bin")" \
    "$TESTBED_UDP_PORT" "$TESTBED_PROFILE")
  step "An OpenVPN CONNECT over UDP with the kill switch and IPv6 leak protection on (8 s of notifications, log lines left out)"
  "$build/pellorix-client" --timeout 8 "$connect" >"$sandbox/connect.out" || true
  # The states, and the first few byte counts.
  awk '/"BYTECOUNT"/ { if (++n > 4) next } !/"OVPN_LOG"/' "$sandbox/connect.out"
  echo "($(grep -c '"OVPN_LOG"' "$sandbox/connect.out" || true) OVPN_LOG notifications and $(grep -c '"BYTECOUNT"' "$sandbox/connect.out" || true) byte counts in all)"
  step "GET_VPN_STATE"
  client --wait GET_VPN_STATE '{"cmd":6}'
  step "A ping through the tunnel to the server's tunnel address $TESTBED_UDP_TUNNEL_IP"
  ip netns exec "$TESTBED_CLIENT_NS" ping -n -c 3 -W 1 "$TESTBED_UDP_TUNNEL_IP" || true
  step "DISCONNECT"
  "$build/pellorix-client" --timeout 4 '{"cmd":1}' | grep -v '"OVPN_LOG"' || true
  step "Left in the client namespace: processes and tunnel devices (none expected)"
  show_leftovers "$TESTBED_CLIENT_NS"
  step "GET_FIREWALL_STATE"
  client --wait FIREWALL_STATE '{"cmd":4}'
fi

if [ -n "$wgbed_up" ]; then
  connect=$(printf '{"cmd":0,"data":{"mode":"wireguard","server":"%s","server_ip":"%s","auth_uname":"%s","auth_passwd":"%s","wg_tools_root":"%s","kill_switch":1,"prevent_ipv6_leak":1}}' \
    "$wg_server" "$WGBED_SERVER_IP" "$WGBED_USER" "$WGBED_PASSWORD" "$top/platform/wireguard-tools")
  step "A WireGuard CONNECT to $wg_server with the kill switch and IPv6 leak protection on (8 s of notifications)"
  "$build/pellorix-client" --timeout 8 "$connect" >"$sandbox/wg-connect.out" || true
  awk '/"BYTECOUNT"/ { if (++n > 4) next } !/"OVPN_LOG"/' "$sandbox/wg-connect.out"
  echo "($(grep -c '"BYTECOUNT"' "$sandbox/wg-connect.out" || true) byte counts in all)"
  step "GET_VPN_STATE"
  client --wait GET_VPN_STATE '{"cmd":6}'
  step "A ping through the tunnel to the WireGuard server's tunnel address $WGBED_TUNNEL_IP"
  ip netns exec "$WGBED_CLIENT_NS" ping -n -c 3 -W 1 "$WGBED_TUNNEL_IP" || true
  step "The tunnel: $wg_adapter's name file, the server's view of its peer"
  cat "/var/run/wireguard/$wg_adapter.name" 2>/dev/null || echo "(no name file)"
  wg show "$WGBED_WG_IFACE" | sed -n '/^peer/,$p' || true
  step "What the backend was asked (method, path, query; no secrets are shown)"
  python3 -c 'import json, sys
for line in open(sys.argv[1]):
    r = json.loads(line)
    print(r["method"], r["path"], r["query"], "x-public-key: " + r["headers"]["x-public-key"] if "x-public-key" in r["headers"] else "")' \
    "$WGBED_JOURNAL" || true
  step "DISCONNECT"
  "$build/pellorix-client" --timeout 6 '{"cmd":1}' | grep -v '"OVPN_LOG"' || true
  step "Left in the client namespace: processes, tunnel devices and the name file (none expected)"
  show_leftovers "$WGBED_CLIENT_NS"
  ls "/var/run/wireguard/$wg_adapter".* 2>/dev/null || true
  step "GET_FIREWALL_STATE"
  client --wait FIREWALL_STATE '{"cmd":4}'
fi

step "What the daemon asked of the stand-in tools"
cat "$sandbox/var/macos-tools/journal" 2>/dev/null || true

step "Stopping the daemon with SIGTERM"
kill -TERM "$daemon"
status=0
wait "$daemon" || status=$?
daemon=""
echo "exit status: $status"

logs="$sandbox/Library/Logs/Velmora"
day=$(date -u +%Y-%m-%d)
step "The daemon's log, decrypted with the development key"
logread "$logs/VelmoraCore-$day.log"
if [ -f "$logs/Velmora_OpenVPN_0-$day.log" ]; then
  step "OpenVPN's log (its last 20 lines), decrypted"
  logread "$logs/Velmora_OpenVPN_0-$day.log" | tail -n 20
fi
if [ -f "$logs/Velmora_Wireguard-$day.log" ]; then
  step "The WireGuard log, decrypted"
  logread "$logs/Velmora_Wireguard-$day.log" | tail -n 20
fi
