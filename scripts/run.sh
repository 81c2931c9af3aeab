#!/usr/bin/env bash
# Builds the daemon and runs it as a demo in a sandbox: a temporary
# PELLORIX_ROOT holds every fixed path (socket, anchor, pf rule file, logs),
# the stand-in macOS tools come first on PATH, and the reachability probes stay
# on loopback. Needs root, like the daemon itself.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build"

if [ "$(id -u)" != 0 ]; then
  echo "run.sh: the daemon runs as root; run this as root" >&2
  exit 1
fi

"$top/scripts/build.sh" "$build" >/dev/null

sandbox=$(mktemp -d /tmp/pellorix-demo-XXXXXX)
daemon=""
cleanup() {
  if [ -n "$daemon" ] && kill -0 "$daemon" 2>/dev/null; then
    kill -TERM "$daemon" 2>/dev/null || true
    wait "$daemon" 2>/dev/null || true
  fi
  rm -rf "$sandbox"
}
trap cleanup EXIT

export PELLORIX_ROOT="$sandbox"
export PELLORIX_TOOLS_DIR="$top/platform/macos-tools"
export PATH="$PELLORIX_TOOLS_DIR:$PATH"
export PELLORIX_PROBE_TARGETS=127.0.0.1:9
export PELLORIX_API_HOST=localhost
mkdir -p "$sandbox/etc/codesign"
cp "$top/keys/development-codesign-public.pem" "$sandbox/etc/codesign/anchor.pem"

step() { printf '\n== %s\n' "$*"; }
client() { "$build/pellorix-client" --timeout 10 "$@" || true; }

step "Starting the daemon (sandbox $sandbox)"
"$build/com.velmora.Pellorix" &
daemon=$!
socket="$sandbox/var/run/com.velmora.Pellorix.sock"
for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.1; done
[ -S "$socket" ] || { echo "the daemon did not make its socket" >&2; exit 1; }

step "HEALTH_STATE"
client --wait HEALTH_STATE '{"cmd":8}'
step "GET_VPN_STATE"
client --wait GET_VPN_STATE '{"cmd":6}'
step "GET_FIREWALL_STATE"
client --wait FIREWALL_STATE '{"cmd":4}'
step "An IKEv2 CONNECT with the kill switch on (this platform has no IKEv2 tunnel: it fails)"
client --wait VPN_STATE '{"cmd":0,"data":{"mode":"ikev2","server":"demo-vpn1.example","server_ip":"192.0.2.10","auth_uname":"demo","auth_passwd":"demo-password","kill_switch":1,"ikev2_cert":"/dev/null"}}'
sleep 0.5
step "What the daemon asked of the stand-in tools"
cat "$sandbox/var/macos-tools/journal" 2>/dev/null || true

step "Stopping the daemon with SIGTERM"
kill -TERM "$daemon"
status=0
wait "$daemon" || status=$?
daemon=""
echo "exit status: $status"

step "The daemon's log, decrypted with the development key"
"$build/pellorix-logread" --key "$top/keys/development-log-private.pem" \
  "$sandbox/Library/Logs/Velmora/VelmoraCore-$(date -u +%Y-%m-%d).log" | cut -f4- || true
