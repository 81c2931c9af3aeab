# Shell functions of the test beds (scripts/*-testbed.sh), sourced by them.

# Ends one pid: TERM, then KILL after about two seconds.
end_pid() {
  local pid=$1
  case "$pid" in ''|*[!0-9]*) return 0 ;; esac
  [ "$pid" -gt 1 ] || return 0
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 40); do
    kill -0 "$pid" 2>/dev/null || return 0
    # A zombie of ours is gone as far as the namespace is concerned.
    [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" = Z ] && return 0
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
}

# True when the network namespace exists.
has_ns() { ip netns list 2>/dev/null | awk '{print $1}' | grep -qx "$1"; }
