#!/usr/bin/env bash
# A throw-away WireGuard server and backend for the tunnel tests and the
# demo, in network namespaces of its own:
#
#   wg-testbed.sh up DIR [OVPN-DIR]   make the bed, its files in DIR (which must exist)
#   wg-testbed.sh down DIR            end its processes and remove what it made
#
# "up" makes a server namespace and a client namespace joined by a veth pair
# with private addresses. In the server namespace run a wireguard-go peer
# (the "VPN server": its own key pair, a tunnel address, a listening port)
# and the stand-in HTTPS backend (tests/tools/fakebackend.py) on port 443 with
# a throw-away CA (scripts/backend-pki.sh). The backend's peer registration
# adds the caller's public key as a peer of the server with the next free
# tunnel address and answers with the server's key, that address, the DNS
# address and the port. The client namespace is for the daemon.
#
# With OVPN-DIR (a bed of scripts/ovpn-testbed.sh that is up) the peer and
# the backend join that bed's namespaces instead, so that one daemon reaches
# both servers; "down" then leaves the namespaces to that bed.
#
# It writes DIR/env (sourceable, every name begins with WGBED_) and DIR/hosts
# (localhost and the backend's name; a daemon in the client namespace gets it
# bind-mounted over /etc/hosts, with its own "vpnN" server names added, as
# the tests and the demo do). The account's password is random unless
# WGBED_PASSWORD is set.
#
# Nothing here touches the machine's own interfaces, routes or /etc. Only the
# server's API socket lies outside the namespaces, in /var/run/wireguard,
# which every namespace shares: its name is unique to the bed. "down" ends
# only the processes it started (by pid) and, when it made the namespaces,
# what still runs inside them; it may be run twice, or after a half-made "up".
set -uo pipefail

usage() {
  echo "usage: $0 up DIR [OVPN-DIR] | down DIR" >&2
  exit 2
}

[ $# -ge 2 ] || usage
action=$1
dir=$2
[ -d "$dir" ] || { echo "wg-testbed: no folder $dir" >&2; exit 2; }
dir=$(cd "$dir" && pwd)
top=$(cd "$(dirname "$0")/.." && pwd)
readonly run_dir=/var/run/wireguard

# shellcheck source=scripts/testbed-lib.sh
. "$top/scripts/testbed-lib.sh"

down() {
  [ -f "$dir/env" ] || return 0
  # shellcheck disable=SC1091
  . "$dir/env"
  local f ns pid
  for f in "${WGBED_PIDFILES[@]:-}"; do
    [ -n "$f" ] && [ -f "$f" ] && end_pid "$(cat "$f")"
  done
  if [ "${WGBED_OWNS_NAMESPACES:-0}" = 1 ]; then
    for ns in "${WGBED_CLIENT_NS:-}" "${WGBED_SERVER_NS:-}"; do
      [ -n "$ns" ] && has_ns "$ns" || continue
      # Only this bed's processes live in its namespaces.
      for pid in $(ip netns pids "$ns" 2>/dev/null); do
        end_pid "$pid"
      done
      ip netns del "$ns" 2>/dev/null || true
    done
  elif [ -n "${WGBED_SERVER_NS:-}" ] && [ -n "${WGBED_WG_IFACE:-}" ] && has_ns "$WGBED_SERVER_NS"; then
    ip -n "$WGBED_SERVER_NS" link del "$WGBED_WG_IFACE" 2>/dev/null || true
  fi
  # A server killed on its way out leaves its socket behind; the name is the bed's own.
  [ -n "${WGBED_WG_IFACE:-}" ] && rm -f "$run_dir/$WGBED_WG_IFACE.sock"
  # Gone for good: the folder may hold a new bed.
  if [ "${WGBED_OWNS_NAMESPACES:-0}" = 1 ]; then
    for ns in "${WGBED_CLIENT_NS:-}" "${WGBED_SERVER_NS:-}"; do
      [ -n "$ns" ] && has_ns "$ns" && return 0
    done
  fi
  rm -f "$dir/env"
  return 0
}

fail() {
  echo "wg-testbed: $*" >&2
  local log
  for log in "$dir"/wg-server.log "$dir"/backend.log; do
    [ -s "$log" ] || continue
    echo "--- $log" >&2
    tail -n 40 "$log" >&2
  done
  down
  exit 1
}

run() {
  "$@" >>"$dir/testbed.log" 2>&1 || fail "failed: $* (see $dir/testbed.log)"
}

up() {
  local ovpn=${1:-}
  if [ -f "$dir/env" ]; then
    echo "wg-testbed: $dir already holds a bed; run down first" >&2
    exit 1
  fi
  local tool
  for tool in wireguard-go wg python3 openssl; do
    command -v "$tool" >/dev/null || { echo "wg-testbed: no $tool" >&2; exit 3; }
  done
  [ -c /dev/net/tun ] || { echo "wg-testbed: no /dev/net/tun" >&2; exit 3; }

  # Names unique to this run: the pid and a random part, in hex.
  local id
  id=$(printf '%04x%02x' $(($$ & 0xffff)) $((RANDOM & 0xff)))
  local server_ns client_ns server_ip client_ip owns=1
  local iface="pxwg$id" port=51820
  local tunnel_net="10.240.$((RANDOM % 250 + 1))"
  local tunnel_ip="$tunnel_net.1"
  local api_name="api-$id.wgbed.test"
  local user="pellorix-wg-$id"
  local password=${WGBED_PASSWORD:-$(openssl rand -hex 12)}

  if [ -n "$ovpn" ]; then
    [ -f "$ovpn/env" ] || { echo "wg-testbed: no OpenVPN bed in $ovpn" >&2; exit 2; }
    # shellcheck disable=SC1091
    server_ns=$(. "$ovpn/env" && echo "$TESTBED_SERVER_NS")
    client_ns=$(. "$ovpn/env" && echo "$TESTBED_CLIENT_NS")
    server_ip=$(. "$ovpn/env" && echo "$TESTBED_SERVER_IP")
    client_ip=$(. "$ovpn/env" && echo "$TESTBED_CLIENT_IP")
    owns=0
  else
    local net="10.236.$((RANDOM % 250 + 1))"
    server_ns="pws-$id" client_ns="pwc-$id" server_ip="$net.1" client_ip="$net.2"
  fi

  # The names first, so that "down" finds whatever gets made.
  {
    echo "# WireGuard test bed, made by wg-testbed.sh up"
    printf 'WGBED_DIR=%q\n' "$dir"
    printf 'WGBED_SERVER_NS=%q\n' "$server_ns"
    printf 'WGBED_CLIENT_NS=%q\n' "$client_ns"
    printf 'WGBED_OWNS_NAMESPACES=%q\n' "$owns"
    printf 'WGBED_WG_IFACE=%q\n' "$iface"
    printf 'WGBED_PIDFILES=(%q %q)\n' "$dir/backend.pid" "$dir/wg-server.pid"
  } >"$dir/env"

  if [ $owns = 1 ]; then
    local veth_server="pws$id" veth_client="pwc$id"
    run ip netns add "$server_ns"
    run ip netns add "$client_ns"
    run ip -n "$server_ns" link set lo up
    run ip -n "$client_ns" link set lo up
    # Made directly inside the namespaces: the pair never appears on the host.
    run ip link add "$veth_server" netns "$server_ns" type veth peer name "$veth_client" netns "$client_ns"
    run ip -n "$server_ns" addr add "$server_ip/24" dev "$veth_server"
    run ip -n "$client_ns" addr add "$client_ip/24" dev "$veth_client"
    run ip -n "$server_ns" link set "$veth_server" up
    run ip -n "$client_ns" link set "$veth_client" up
  fi

  # The VPN server: wireguard-go in the foreground, so that its pid is known.
  (umask 077 && wg genkey >"$dir/server.key") || fail "wg genkey failed"
  local server_public
  server_public=$(wg pubkey <"$dir/server.key") || fail "wg pubkey failed"
  ip netns exec "$server_ns" env WG_PROCESS_FOREGROUND=1 LOG_LEVEL=error wireguard-go "$iface" \
    >"$dir/wg-server.log" 2>&1 </dev/null &
  echo $! >"$dir/wg-server.pid"
  local ready=""
  for _ in $(seq 100); do
    [ -S "$run_dir/$iface.sock" ] && ip -n "$server_ns" link show "$iface" >/dev/null 2>&1 && { ready=1; break; }
    sleep 0.05
  done
  [ -n "$ready" ] || fail "wireguard-go did not make $iface"
  run wg set "$iface" private-key "$dir/server.key" listen-port "$port"
  run ip -n "$server_ns" addr add "$tunnel_ip/24" dev "$iface"
  run ip -n "$server_ns" link set "$iface" up

  # The backend: a CA for its name and address, and the registration hook.
  run "$top/scripts/backend-pki.sh" "$dir/pki" "$api_name" "$server_ip"
  mkdir -p "$dir/control"
  : >"$dir/peers"
  cat >"$dir/register-hook" <<EOF
#!/bin/bash
# The backend's peer registration: PUBKEY SERVER. A key gets the next free
# tunnel address, the same one again when it registers again.
set -uo pipefail
export PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C
key=\$1
[[ \$key =~ ^[A-Za-z0-9+/]{42}[AEIMQUYcgkosw048]=\$ ]] || { echo "not a WireGuard key: \$key" >&2; exit 1; }
peers=$(printf '%q' "$dir/peers")
exec 9>>"\$peers.lock"
flock 9
address=""
count=0
while read -r k a; do
  count=\$((count + 1))
  [ "\$k" = "\$key" ] && address=\$a
done <"\$peers"
if [ -z "\$address" ]; then
  [ \$count -lt 250 ] || { echo "no free tunnel address" >&2; exit 1; }
  address=$tunnel_net.\$((count + 2))
  printf '%s %s\n' "\$key" "\$address" >>"\$peers"
fi
wg set $(printf '%q' "$iface") peer "\$key" allowed-ips "\$address/32" || exit 1
printf '{"server_public_key": "%s", "ip_address": "%s", "dns_address": "%s", "server_port": %d}\n' \\
  $(printf '%q' "$server_public") "\$address" $(printf '%q' "$tunnel_ip") $port
EOF
  chmod 700 "$dir/register-hook"
  ip netns exec "$server_ns" python3 "$top/tests/tools/fakebackend.py" --listen "$server_ip:443" \
    --cert "$dir/pki/server.pem" --key "$dir/pki/server-key.pem" --journal "$dir/backend.journal" \
    --user "$user" --password "$password" --control "$dir/control" --register-hook "$dir/register-hook" \
    >"$dir/backend.out" 2>"$dir/backend.log" </dev/null &
  echo $! >"$dir/backend.pid"
  ready=""
  for _ in $(seq 200); do
    grep -q '^listening ' "$dir/backend.out" 2>/dev/null && { ready=1; break; }
    kill -0 "$(cat "$dir/backend.pid")" 2>/dev/null || break
    sleep 0.05
  done
  [ -n "$ready" ] || fail "the backend does not listen"

  printf '127.0.0.1 localhost\n::1 localhost\n%s %s\n' "$server_ip" "$api_name" >"$dir/hosts"

  {
    printf 'WGBED_SERVER_IP=%q\n' "$server_ip"
    printf 'WGBED_CLIENT_IP=%q\n' "$client_ip"
    printf 'WGBED_WG_PORT=%q\n' "$port"
    printf 'WGBED_SERVER_PUBLIC_KEY=%q\n' "$server_public"
    printf 'WGBED_TUNNEL_IP=%q\n' "$tunnel_ip"
    printf 'WGBED_API_HOST=%q\n' "$api_name"
    printf 'WGBED_API_IPV4=%q\n' "$server_ip"
    printf 'WGBED_CA_FILE=%q\n' "$dir/pki/ca.pem"
    printf 'WGBED_USER=%q\n' "$user"
    printf 'WGBED_PASSWORD=%q\n' "$password"
    printf 'WGBED_JOURNAL=%q\n' "$dir/backend.journal"
    printf 'WGBED_CONTROL=%q\n' "$dir/control"
    printf 'WGBED_PEERS=%q\n' "$dir/peers"
    printf 'WGBED_HOSTS=%q\n' "$dir/hosts"
  } >>"$dir/env"
}

case "$action" in
  up) [ $# -le 3 ] || usage; up "${3:-}" ;;
  down) [ $# -eq 2 ] || usage; down ;;
  *) usage ;;
esac
