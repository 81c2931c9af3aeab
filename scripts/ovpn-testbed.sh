#!/usr/bin/env bash
# A throw-away OpenVPN server for the tunnel tests and the demo, in network
# namespaces of its own:
#
#   ovpn-testbed.sh up DIR     make the bed, its files in DIR (which must exist)
#   ovpn-testbed.sh down DIR   end its processes and remove its namespaces
#
# "up" makes a server namespace and a client namespace joined by a veth pair
# with private addresses (two on the server side, for server switches), a
# fresh CA and server certificate, and two servers in the server namespace:
# one on UDP, one on TCP, each with its own tunnel subnet. Clients log in with
# a user name and password (no client certificates). It writes DIR/env
# (sourceable), DIR/client.ovpn (no "remote" line: the caller adds it) and
# DIR/crl.pem, the CA's CRL.
# The password is random unless TESTBED_PASSWORD is set.
#
# Nothing here touches the machine's own interfaces, routes or /etc: every
# link and address lives inside the two namespaces. "down" ends only the
# processes it started (by pid) and what still runs inside its namespaces;
# it may be run twice, or after a half-made "up".
set -uo pipefail

usage() {
  echo "usage: $0 up|down DIR" >&2
  exit 2
}

[ $# -eq 2 ] || usage
action=$1
dir=$2
[ -d "$dir" ] || { echo "ovpn-testbed: no folder $dir" >&2; exit 2; }
dir=$(cd "$dir" && pwd)

# shellcheck source=scripts/testbed-lib.sh
. "$(dirname "$0")/testbed-lib.sh"

down() {
  [ -f "$dir/env" ] || return 0
  # shellcheck disable=SC1091
  . "$dir/env"
  local f ns pid
  for f in "${TESTBED_PIDFILES[@]:-}"; do
    [ -n "$f" ] && [ -f "$f" ] && end_pid "$(cat "$f")"
  done
  for ns in "${TESTBED_CLIENT_NS:-}" "${TESTBED_SERVER_NS:-}"; do
    [ -n "$ns" ] || continue
    has_ns "$ns" || continue
    # Only this bed's processes live in its namespaces.
    for pid in $(ip netns pids "$ns" 2>/dev/null); do
      end_pid "$pid"
    done
    ip netns del "$ns" 2>/dev/null || true
  done
  # Gone for good: the folder may hold a new bed.
  for ns in "${TESTBED_CLIENT_NS:-}" "${TESTBED_SERVER_NS:-}"; do
    [ -n "$ns" ] && has_ns "$ns" && return 0
  done
  rm -f "$dir/env"
  return 0
}

fail() {
  echo "ovpn-testbed: $*" >&2
  local log
  for log in "$dir"/server-*.log; do
    [ -f "$log" ] || continue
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
  if [ -f "$dir/env" ]; then
    echo "ovpn-testbed: $dir already holds a bed; run down first" >&2
    exit 1
  fi
  command -v openvpn >/dev/null || { echo "ovpn-testbed: no openvpn" >&2; exit 3; }
  command -v openssl >/dev/null || { echo "ovpn-testbed: no openssl" >&2; exit 3; }
  [ -c /dev/net/tun ] || { echo "ovpn-testbed: no /dev/net/tun" >&2; exit 3; }

  # Names unique to this run: the pid and a random part, in hex.
  local id
  id=$(printf '%04x%02x' $(($$ & 0xffff)) $((RANDOM & 0xff)))
  local server_ns="pxs-$id" client_ns="pxc-$id"
  local veth_server="pxs$id" veth_client="pxc$id"
  local net="10.237.$((RANDOM % 250 + 1))"
  local server_ip="$net.1" server_ip2="$net.3" client_ip="$net.2"
  local tun_udp="10.238.$((RANDOM % 250 + 1))" tun_tcp="10.239.$((RANDOM % 250 + 1))"
  local udp_port=1194 tcp_port=1195
  local user="pellorix-user-$id"
  local password=${TESTBED_PASSWORD:-$(openssl rand -hex 12)}

  # The names first, so that "down" finds whatever gets made.
  {
    echo "# OpenVPN test bed, made by ovpn-testbed.sh up"
    printf 'TESTBED_DIR=%q\n' "$dir"
    printf 'TESTBED_SERVER_NS=%q\n' "$server_ns"
    printf 'TESTBED_CLIENT_NS=%q\n' "$client_ns"
    printf 'TESTBED_PIDFILES=(%q %q)\n' "$dir/server-udp.pid" "$dir/server-tcp.pid"
  } >"$dir/env"

  run ip netns add "$server_ns"
  run ip netns add "$client_ns"
  run ip -n "$server_ns" link set lo up
  run ip -n "$client_ns" link set lo up
  # Made directly inside the namespaces: the pair never appears on the host.
  run ip link add "$veth_server" netns "$server_ns" type veth peer name "$veth_client" netns "$client_ns"
  run ip -n "$server_ns" addr add "$server_ip/24" dev "$veth_server"
  run ip -n "$server_ns" addr add "$server_ip2/24" dev "$veth_server"
  run ip -n "$client_ns" addr add "$client_ip/24" dev "$veth_client"
  run ip -n "$server_ns" link set "$veth_server" up
  run ip -n "$client_ns" link set "$veth_client" up

  # The PKI: a CA and a server certificate, nothing read from /etc.
  cat >"$dir/openssl.cnf" <<'EOF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[server_ext]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyAgreement
extendedKeyUsage = serverAuth
EOF
  export OPENSSL_CONF="$dir/openssl.cnf"
  run openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$dir/ca.key" -out "$dir/ca.crt" -days 2 -subj "/CN=Pellorix Test CA $id" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
  run openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$dir/server.key" -out "$dir/server.csr" -subj "/CN=pellorix-test-server-$id"
  run openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 2 -extfile "$dir/openssl.cnf" -extensions server_ext -out "$dir/server.crt"
  chmod 600 "$dir/ca.key" "$dir/server.key"
  # The CA's CRL (nothing revoked), for profiles that check one.
  mkdir -p "$dir/ca-db"
  : >"$dir/ca-db/index.txt"
  echo 01 >"$dir/ca-db/crlnumber"
  cat >"$dir/ca.cnf" <<EOF
[ca]
default_ca = bed_ca
[bed_ca]
database = $dir/ca-db/index.txt
crlnumber = $dir/ca-db/crlnumber
default_md = sha256
default_crl_days = 2
EOF
  run openssl ca -gencrl -config "$dir/ca.cnf" -cert "$dir/ca.crt" -keyfile "$dir/ca.key" -out "$dir/crl.pem"

  # The one account: user name and password in a file only root reads.
  printf '%s\n%s\n' "$user" "$password" >"$dir/credentials"
  chmod 600 "$dir/credentials"
  cat >"$dir/verify.sh" <<EOF
#!/bin/bash
# Called by the server with a file of two lines: user name, password.
exec /usr/bin/cmp -s -- "\$1" $(printf '%q' "$dir/credentials")
EOF
  chmod 700 "$dir/verify.sh"

  local proto
  for proto in udp tcp; do
    local subnet port line
    if [ "$proto" = udp ]; then
      subnet=$tun_udp port=$udp_port line="proto udp
multihome"
    else
      subnet=$tun_tcp port=$tcp_port line="proto tcp-server"
    fi
    cat >"$dir/server-$proto.conf" <<EOF
$line
port $port
dev tun
topology subnet
server $subnet.0 255.255.255.0
ca $dir/ca.crt
cert $dir/server.crt
key $dir/server.key
dh none
verify-client-cert none
username-as-common-name
script-security 2
auth-user-pass-verify $dir/verify.sh via-file
tmp-dir $dir
push "dhcp-option DNS $subnet.1"
keepalive 10 60
disable-dco
verb 3
EOF
    run ip netns exec "$server_ns" openvpn --config "$dir/server-$proto.conf" \
      --log "$dir/server-$proto.log" --writepid "$dir/server-$proto.pid" --daemon "pellorix-testbed-$proto"
  done

  # Up when both listen.
  local ready=""
  for _ in $(seq 100); do
    if ip netns exec "$server_ns" ss -Hlun "sport = :$udp_port" | grep -q . &&
       ip netns exec "$server_ns" ss -Hltn "sport = :$tcp_port" | grep -q .; then
      ready=1
      break
    fi
    sleep 0.1
  done
  [ -n "$ready" ] || fail "the servers do not listen"

  {
    echo "# The client's profile has no remote line: --remote SERVER PORT udp|tcp"
    echo client
    echo dev tun
    echo nobind
    echo remote-cert-tls server
    echo auth-user-pass
    echo disable-dco
    echo verb 3
    echo "<ca>"
    cat "$dir/ca.crt"
    echo "</ca>"
  } >"$dir/client.ovpn"

  {
    printf 'TESTBED_SERVER_IP=%q\n' "$server_ip"
    printf 'TESTBED_SERVER_IP2=%q\n' "$server_ip2"
    printf 'TESTBED_CLIENT_IP=%q\n' "$client_ip"
    printf 'TESTBED_UDP_PORT=%q\n' "$udp_port"
    printf 'TESTBED_TCP_PORT=%q\n' "$tcp_port"
    printf 'TESTBED_UDP_TUNNEL_IP=%q\n' "$tun_udp.1"
    printf 'TESTBED_TCP_TUNNEL_IP=%q\n' "$tun_tcp.1"
    printf 'TESTBED_USER=%q\n' "$user"
    printf 'TESTBED_PASSWORD=%q\n' "$password"
    printf 'TESTBED_PROFILE=%q\n' "$dir/client.ovpn"
    printf 'TESTBED_CRL=%q\n' "$dir/crl.pem"
  } >>"$dir/env"
}

case "$action" in
  up) up ;;
  down) down ;;
  *) usage ;;
esac
