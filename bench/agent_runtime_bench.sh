#!/usr/bin/env bash
# Runtime figures of the agent program against the reference server on loopback (TLS with a
# throwaway CA, as in the demo):
#   - resident memory (VmRSS, and the peak VmHWM) of a connected agent left idle;
#   - time from process start to the hello reaching the server, with an existing credential
#     (no enrollment), over several starts.
# The server records the time of each hello as the device's last_seen_at, which is compared
# with the time just before the agent was started.
#
# Usage: bench/agent_runtime_bench.sh [BUILD_DIR] (default: build). Builds nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
agent_program=$(pwd)/$build/apps/tessovar-agent
server_program=$(pwd)/$build/apps/tessovar-server
runs=${TESSOVAR_BENCH_RUNS:-10}
idle_seconds=${TESSOVAR_BENCH_IDLE_SECONDS:-5}
. scripts/lib/local_server.sh

work=$(mktemp -d /tmp/tessovar-bench.XXXXXX)
server_pid=""
agent_pid=""
cleanup() {
  stop_process "$agent_pid"
  stop_process "$server_pid"
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/pki" "$work/server" "$work/agent"
make_throwaway_pki "$work/pki"
start_local_server "$server_program" "$work/pki" "$work/server" "$work/server" ||
  { cat "$work/server.err" >&2; exit 1; }
state_dir="$work/agent/state"
export TESSOVAR_SERVER_URL="wss://localhost:$server_port/agent"
export TESSOVAR_STATE_DIR="$state_dir"
export SSL_CERT_FILE="$work/pki/ca.pem"
export TESSOVAR_CA_BUNDLE="$work/pki/ca.pem"

# The device's last_seen_at as the server holds it, empty before the first hello.
last_seen() {
  "$server_program" devices --data-dir "$work/server" |
    sed -n 's/.*"last_seen_at":\([0-9.eE+-]*\).*/\1/p'
}

# Starts the agent (agent_pid); returns once the server has seen a hello later than the start
# (at most 30 s), with the milliseconds from start to that hello in hello_ms.
start_and_time_hello() {
  local started seen _
  started=$(date +%s.%N)
  "$agent_program" 2>>"$work/agent.err" &
  agent_pid=$!
  for _ in $(seq 1500); do
    seen=$(last_seen)
    if [ -n "$seen" ] && awk -v s="$seen" -v t="$started" 'BEGIN { exit !(s > t) }'; then
      hello_ms=$(awk -v s="$seen" -v t="$started" 'BEGIN { printf "%.1f", (s - t) * 1000 }')
      return 0
    fi
    kill -0 "$agent_pid" 2>/dev/null || { cat "$work/agent.err" >&2; return 1; }
    sleep 0.02
  done
  return 1
}

# First start: enroll (not measured).
code=$("$server_program" enrollment-code --data-dir "$work/server" |
  sed -n 's/.*"enrollment_code":"\([^"]*\)".*/\1/p')
export TESSOVAR_ENROLLMENT_CODE=$code
start_and_time_hello
unset TESSOVAR_ENROLLMENT_CODE
stop_process "$agent_pid"

echo "time from process start to hello with an existing credential ($runs starts):"
times=()
for _ in $(seq "$runs"); do
  start_and_time_hello
  times+=("$hello_ms")
  stop_process "$agent_pid"
  agent_pid=""
done
printf '%s\n' "${times[@]}" | sort -n | awk '
  { v[NR] = $1 }
  END { printf "  min %.1f ms, median %.1f ms, max %.1f ms\n", v[1], v[int((NR + 1) / 2)], v[NR] }'

echo "resident memory of a connected agent after ${idle_seconds} s idle:"
start_and_time_hello
sleep "$idle_seconds"
grep -E '^(VmRSS|VmHWM)' "/proc/$agent_pid/status" | awk '{ printf "  %s %.1f MB\n", $1, $2 / 1024 }'
