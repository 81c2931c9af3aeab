#!/usr/bin/env bash
# Builds the project and runs a demo of the harness in a sandbox: nothing here
# touches the machine's real /Library, and the probes stay on loopback.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build"

"$top/scripts/build.sh" "$build" >/dev/null

sandbox=$(mktemp -d /tmp/pellorix-demo-XXXXXX)
listener=""
cleanup() {
  if [ -n "$listener" ]; then kill "$listener" 2>/dev/null || true; wait "$listener" 2>/dev/null || true; fi
  rm -rf "$sandbox"
}
trap cleanup EXIT

export PELLORIX_ROOT="$sandbox"
export PELLORIX_API_HOST=localhost
harness="$build/pellorix-harness"

step() { printf '\n== %s\n' "$*"; }

step "JSON: a CONNECT request read and printed compactly"
echo '{ "cmd": 0, "data": { "server_ip": "10.0.0.1", "kill_switch": 1, "name": "Frankfurt" } }' | "$harness" json
step "JSON: a malformed text"
echo '{"cmd": 0,' | "$harness" json || true

step "Process runner: tagged lines go to the log, untagged ones are collected"
"$harness" run /bin/sh -c 'echo "[INFO] tagged line"; echo first; echo second; exit 3'

step "Reachability probe against a closed loopback port"
PELLORIX_PROBE_TARGETS=127.0.0.1:9 "$harness" probe || true
if command -v python3 >/dev/null; then
  port_file="$sandbox/port"
  python3 -c '
import socket, sys
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(16)
open(sys.argv[1], "w").write(str(s.getsockname()[1]))
while True:
    c, _ = s.accept(); c.close()
' "$port_file" &
  listener=$!
  for _ in $(seq 50); do [ -s "$port_file" ] && break; sleep 0.1; done
  step "Reachability probe against a loopback listener"
  PELLORIX_PROBE_TARGETS="127.0.0.1:9,127.0.0.1:$(cat "$port_file")" "$harness" probe || true
fi

step "Encrypted log: two runs write to today's main log"
"$harness" log 0 "hello" "from the demo"
"$harness" log 0 "second run"
logfile="$sandbox/Library/Logs/Velmora/VelmoraCore-$(date -u +%Y-%m-%d).log"
echo "$logfile (as stored, cut):"
cut -c1-140 "$logfile"
step "The same log decrypted with the development key"
"$build/pellorix-logread" --key "$top/keys/development-log-private.pem" "$logfile"
