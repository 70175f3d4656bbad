# Shell helpers shared by the demo and the runtime benchmark: a throwaway PKI and the
# reference server on loopback. Source it; the functions use `set -e` semantics of the caller.

# make_throwaway_pki DIR: a CA (DIR/ca.pem) and a server certificate for localhost and
# 127.0.0.1 (DIR/server.pem, DIR/server.key), valid for one day.
make_throwaway_pki() {
  local dir=$1
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
    -subj "/CN=Tessovar throwaway CA" -keyout "$dir/ca.key" -out "$dir/ca.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
    -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
  printf '%s\n' "subjectAltName=DNS:localhost,IP:127.0.0.1" "basicConstraints=CA:FALSE" \
    "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" >"$dir/server.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 1 -extfile "$dir/server.ext" -out "$dir/server.pem" 2>/dev/null
  openssl verify -CAfile "$dir/ca.pem" "$dir/server.pem" >/dev/null
}

# start_local_server PROGRAM PKI_DIR DATA_DIR LOG_PREFIX: starts `PROGRAM serve` on 127.0.0.1
# with a port of its choice, in the background. Sets server_pid and server_port; returns 1
# when the server did not announce its port within 10 seconds.
start_local_server() {
  local program=$1 pki=$2 data=$3 log=$4
  "$program" serve --listen 127.0.0.1:0 --cert "$pki/server.pem" --key "$pki/server.key" \
    --data-dir "$data" >"$log.out" 2>"$log.err" &
  server_pid=$!
  server_port=""
  local _
  for _ in $(seq 100); do
    # The server announces {"listen":"127.0.0.1:PORT",...} once it is bound.
    server_port=$(sed -n 's/.*"listen":"127\.0\.0\.1:\([0-9]*\)".*/\1/p' "$log.out")
    [ -n "$server_port" ] && return 0
    kill -0 "$server_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# stop_process PID: SIGTERM, then SIGKILL after 10 seconds; reaps it.
stop_process() {
  local pid=$1 _
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
