# The network-namespace world shared by tests/e2e/run and scripts/demo. Source it with
# ORSAN_ROOT (the checkout) and ORSAN_BUILD (a linux build tree) set; run as root.
#
#   client  c1 192.0.2.2/26  (default route)  ── r1 192.0.2.1     router     rs 198.51.100.1 ── s0 198.51.100.2  server
#           c2 192.0.2.66/26 (switchable)      ── r2 192.0.2.65   (nftables)                     lo: the sites, servers, DNS
#
# Every namespace is named orsanw-<pid of the owning shell>-<role>; nothing is linked to the
# machine's own namespace, so nothing in the world can reach outside it.

W_PREFIX=orsanw
W_USER=5a0b6f3e-9c1d-4e2f-8a7b-0c1d2e3f4a5b
W_BRIDGE1=203.0.113.21
W_BRIDGE2=203.0.113.22
W_DIRECT=203.0.113.23
W_INSIDE=203.0.113.50
W_INSIDE6=2001:db8:3::50
W_DNS=203.0.113.53
W_LAN_DNS=192.0.2.1
# The group the tray runs under: the Linux DNS guard tells the program's own sockets by it.
W_TRAY_GID=60123
W_SERVER_IPS="$W_BRIDGE1 $W_BRIDGE2 $W_DIRECT"
W_BRIDGE2_DELAY_MS=400

w_log() { printf '%s\n' "$*" >&2; }

# Namespaces of earlier runs whose owner is gone.
world_remove_leftovers() {
  local ns pid
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep "^$W_PREFIX-" || true); do
    pid=${ns#"$W_PREFIX"-}
    pid=${pid%%-*}
    if ! kill -0 "$pid" 2>/dev/null; then
      w_kill_ns "$ns"
      ip netns del "$ns" 2>/dev/null || true
    fi
  done
}

# Ends the processes that run inside one of our namespaces.
w_kill_ns() {
  local pids
  pids=$(ip netns pids "$1" 2>/dev/null || true)
  [ -z "$pids" ] || kill -9 $pids 2>/dev/null || true
}

w_in() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

# Waits up to $1 seconds for the command to succeed.
w_until() {
  local limit=$1 end; shift
  end=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.2
  done
}

# w_started WHAT PID TEST ERRORS: waits up to 10 s for TEST; when the process ends first or
# the time runs out, says so with what it wrote to ERRORS.
w_started() {
  local what=$1 pid=$2 test=$3 errors=$4
  w_until 10 eval "$test || ! kill -0 $pid 2>/dev/null" 2>/dev/null
  $test 2>/dev/null && return 0
  if kill -0 "$pid" 2>/dev/null; then
    w_log "world: $what did not start within 10 s (waited for: $test); its error output: $(cat "$errors")"
  else
    w_log "world: $what ended at its start; its error output: $(cat "$errors")"
  fi
  return 1
}

w_links() {
  local C=$W_C R=$W_R S=$W_S
  for ns in $C $R $S; do ip netns add "$ns"; ip -n "$ns" link set lo up; done
  ip -n "$R" link add r1 type veth peer name c1 netns "$C"
  ip -n "$R" link add r2 type veth peer name c2 netns "$C"
  ip -n "$R" link add rs type veth peer name s0 netns "$S"

  ip -n "$C" addr add 192.0.2.2/26 dev c1
  ip -n "$C" addr add 192.0.2.66/26 dev c2
  ip -n "$C" addr add 2001:db8:1::2/64 dev c1 nodad
  ip -n "$R" addr add 192.0.2.1/26 dev r1
  ip -n "$R" addr add 192.0.2.65/26 dev r2
  ip -n "$R" addr add 2001:db8:1::1/64 dev r1 nodad
  ip -n "$R" addr add 198.51.100.1/30 dev rs
  ip -n "$R" addr add 2001:db8:2::1/64 dev rs nodad
  ip -n "$S" addr add 198.51.100.2/30 dev s0
  ip -n "$S" addr add 2001:db8:2::2/64 dev s0 nodad
  local a
  for a in $W_SERVER_IPS 203.0.113.31 203.0.113.32 203.0.113.41 203.0.113.42 $W_INSIDE $W_DNS 1.1.1.1 8.8.8.8; do
    ip -n "$S" addr add "$a/32" dev lo
  done
  ip -n "$S" addr add "$W_INSIDE6/128" dev lo nodad
  for l in "$C c1" "$C c2" "$R r1" "$R r2" "$R rs" "$S s0"; do
    set -- $l
    ip -n "$1" link set "$2" up
  done

  ip -n "$C" route add default via 192.0.2.1 dev c1
  ip -n "$C" -6 route add default via 2001:db8:1::1 dev c1
  ip -n "$R" route add 203.0.113.0/24 via 198.51.100.2
  ip -n "$R" route add 1.1.1.1/32 via 198.51.100.2
  ip -n "$R" route add 8.8.8.8/32 via 198.51.100.2
  ip -n "$R" -6 route add 2001:db8:3::/64 via 2001:db8:2::2
  ip -n "$S" route add default via 198.51.100.1
  ip -n "$S" -6 route add default via 2001:db8:2::1
  w_in "$R" sysctl -q -w net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1

  # The tunnel-only site: never reachable from the client's uplinks directly.
  w_in "$R" nft -f - <<NFT
table inet world {
  chain forward {
    type filter hook forward priority 0; policy accept;
    iifname { "r1", "r2" } ip daddr $W_INSIDE counter drop
    iifname { "r1", "r2" } ip6 daddr $W_INSIDE6 drop
  }
  chain cut {
  }
}
NFT
  w_in "$R" nft insert rule inet world forward jump cut
  local ip
  for ip in $W_SERVER_IPS; do w_in "$R" nft add rule inet world forward ip daddr "$ip" counter; done
}

# Packets the router has forwarded to this server address.
world_packets_to() {
  w_in "$W_R" nft list chain inet world forward |
    awk -v ip="$1" '$1 == "ip" && $2 == "daddr" && $3 == ip && $4 == "counter" {print $6; exit}'
}

# Packets of the client's uplinks to the tunnel-only site that the router dropped.
world_inside_drops() {
  w_in "$W_R" nft list chain inet world forward |
    awk -v ip="$W_INSIDE" 'index($0, "daddr " ip " counter") {for (i = 1; i < NF; i++) if ($i == "packets") {print $(i + 1); exit}}'
}

# A CA of the world and one certificate for every site name.
w_certificates() {
  local d=$W_DIR/pki
  mkdir -p "$d"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=Orsan world CA" -keyout "$d/ca.key" -out "$d/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=orsan.test" \
    -keyout "$d/site.key" -out "$d/site.csr" 2>/dev/null
  printf 'subjectAltName=DNS:orsan.test,DNS:*.orsan.test,IP:%s\nbasicConstraints=CA:FALSE\n' "$W_INSIDE6" >"$d/ext"
  openssl x509 -req -in "$d/site.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial \
    -days 2 -extfile "$d/ext" -out "$d/site.pem" 2>/dev/null
  # The client's trust store: the world's CA only.
  cp "$d/ca.pem" "$W_DIR/ca-bundle.crt"
}

w_dns() {
  cat >"$W_DIR/hosts" <<HOSTS
203.0.113.31 api1.orsan.test
203.0.113.32 api2.orsan.test
203.0.113.41 check.orsan.test
203.0.113.42 www.orsan.test orsan.test
$W_INSIDE inside.orsan.test
$W_DIRECT direct.orsan.test
0.0.0.0 blocked.orsan.test
$W_INSIDE6 inside.orsan.test
HOSTS
  ip netns exec "$W_S" dnsmasq -k --conf-file=/dev/null --no-resolv --no-hosts --addn-hosts="$W_DIR/hosts" \
    --bind-interfaces --listen-address="$W_DNS,1.1.1.1,8.8.8.8" --user=root \
    --pid-file="$W_DIR/dns-s.pid" --log-queries --log-facility="$W_DIR/dns-server.log" &
  disown $!
  # The DNS server on the client's LAN, on the router, as DHCP gives it (a home router's):
  # it answers the world's names and logs every query it gets.
  ip netns exec "$W_R" dnsmasq -k --conf-file=/dev/null --no-resolv --no-hosts --addn-hosts="$W_DIR/hosts" \
    --bind-interfaces --listen-address="$W_LAN_DNS" --user=root \
    --pid-file="$W_DIR/dns-lan.pid" --log-queries --log-facility="$W_DIR/dns-lan.log" &
  disown $!
  : >"$W_DIR/resolv.conf"
  # The uplink keeps that server next to the adapter's, as on Windows; the stand-ins make the
  # resolver file from both.
  mkdir -p "$W_DIR/resolv.conf.adapters"
  printf 'c1\n%s\n' "$W_LAN_DNS" >"$W_DIR/resolv.conf.adapters/$(ip -n "$W_C" -o link show c1 | cut -d: -f1)"
  # The adapter's DNS servers leave with the adapter, as on Windows (not one of the tray's tools).
  ip netns exec "$W_C" env -u ORSAN_STANDIN_TIMES ORSAN_RESOLV_CONF="$W_DIR/resolv.conf" "$ORSAN_ROOT/tools/netcmd-standin/adapter-watch" \
    >"$W_DIR/adapter-watch.out" 2>&1 &
  disown $!
  w_until 10 grep -q watching "$W_DIR/adapter-watch.out" || { w_log "world: adapter-watch did not start"; return 1; }
  echo "nameserver $W_DNS" >"$W_DIR/resolv-server.conf"
}

# Runs a command in the server host with the world's DNS as its resolver: the test servers
# resolve the targets that clients name.
w_server_exec() {
  ip netns exec "$W_S" unshare -m --propagation private sh -c '
    mount --bind "$0" /etc/resolv.conf || exit 99
    exec "$@"' "$W_DIR/resolv-server.conf" "$@"
}

# server ID ADDRESS-TO-LISTEN [extra flags]: one REALITY test server on port 8443, its user
# with the flow W_FLOW_OF[ID] (default W_FLOW).
w_reality() {
  local id=$1 ip=$2; shift 2
  local keys priv pub
  # Started again with W_SAME_KEY, a server keeps its key pair, as a restarted real one does.
  if [ -n "${W_SAME_KEY:-}" ] && [ -s "$W_DIR/$id.keys" ]; then
    keys=$(cat "$W_DIR/$id.keys")
  else
    keys=$("$W_RS" --genkey)
    printf '%s\n' "$keys" >"$W_DIR/$id.keys"
  fi
  priv=$(awk '$1 == "private-key" {print $2}' <<<"$keys")
  pub=$(awk '$1 == "public-key" {print $2}' <<<"$keys")
  printf '%s' "$pub" >"$W_DIR/$id.pbk"
  local flow=${W_FLOW_OF[$id]-$W_FLOW}
  # Emptied here, not by the background start: a restart must not read the old port.
  : >"$W_DIR/$id.port"
  w_server_exec "$W_RS" --listen "$ip:8443" --private-key "$priv" --short-id "${W_SID[$id]}" \
    --user "$W_USER${flow:+,$flow}" --dest 203.0.113.42:443 --server-name www.orsan.test "$@" \
    >"$W_DIR/$id.port" 2>"$W_DIR/$id.log" 7>&- &
  W_RS_PID[$id]=$!
  disown $!
}

# world_server_json ID NAME KIND ADDRESS: one entry of a list.
world_server_json() {
  printf '{"id":"%s","name":"%s","kind":"%s","address":"%s","port":8443,"sni":"www.orsan.test","pbk":"%s","sid":"%s","flow":"%s"}' \
    "$1" "$2" "$3" "$4" "$(cat "$W_DIR/$1.pbk")" "${W_SID[$1]}" "${W_FLOW_OF[$1]-$W_FLOW}"
}

# world_publish_list TS [ENTRIES]: signs a list and puts it on the backend.
world_publish_list() {
  local ts=$1 entries=${2:-}
  if [ -z "$entries" ]; then
    entries="$(world_server_json b1 'Мост 1' bridge "$W_BRIDGE1"),$(world_server_json b2 'Мост 2' bridge "$W_BRIDGE2"),$(world_server_json d1 'Прямой' direct direct.orsan.test)"
  fi
  printf '{"v":1,"ts":%s,"servers":[%s]}' "$ts" "$entries" >"$W_DIR/list.json"
  "$ORSAN_BUILD/tools/orsan-listsign" sign "$W_DIR/list.key" "$W_DIR/list.json" "$W_DIR/servers.tmp" >/dev/null &&
    mv "$W_DIR/servers.tmp" "$W_DIR/servers.json"
}

world_up() {
  W_ID=${W_ID:-$$}
  W_C=$W_PREFIX-$W_ID-c
  W_R=$W_PREFIX-$W_ID-r
  W_S=$W_PREFIX-$W_ID-s
  W_RS=$ORSAN_BUILD/tools/reality-server/reality-server
  W_DIR=$(mktemp -d /tmp/orsan-world.XXXXXX)
  declare -gA W_SID=([b1]=0b1c2d3e4f506172 [b2]=1a2b3c4d [d1]=d1d2d3d4)
  declare -gA W_RS_PID=()
  # Real servers take Vision users only; one scenario gives a server the empty flow.
  W_FLOW=xtls-rprx-vision
  declare -gA W_FLOW_OF=()
  W_RUNS=0
  world_remove_leftovers
  w_links
  w_certificates
  w_dns
  openssl pkey -in "$ORSAN_BUILD/test-list-key/list.pem" -outform DER | tail -c 32 | base64 -w0 >"$W_DIR/list.key"
  w_reality b1 "$W_BRIDGE1"
  w_reality b2 "$W_BRIDGE2" --delay "$W_BRIDGE2_DELAY_MS"
  w_reality d1 "$W_DIRECT"
  world_publish_list 2000 || { w_log "world: the list cannot be signed"; return 1; }
  : >"$W_DIR/web.log"
  ip netns exec "$W_S" /usr/bin/python3 "$ORSAN_ROOT/tests/e2e/world_web.py" "$W_DIR/pki/site.pem" "$W_DIR/pki/site.key" \
    "$W_DIR/servers.json" "$W_DIR/web.log" >"$W_DIR/web.out" 2>"$W_DIR/web.err" &
  W_WEB_PID=$!
  disown $!
  local id
  for id in b1 b2 d1; do
    w_started "server $id" "${W_RS_PID[$id]}" "test -s $W_DIR/$id.port" "$W_DIR/$id.log" || return 1
  done
  w_started "the web sites" "$W_WEB_PID" "grep -q ready $W_DIR/web.out" "$W_DIR/web.err" || return 1
  w_until 10 world_client_run curl -sSf -o /dev/null https://api1.orsan.test/api/servers 2>"$W_DIR/reach.err" ||
    { w_log "world: the backend cannot be reached from the client within 10 s: $(cat "$W_DIR/reach.err")"; return 1; }
}

world_down() {
  [ -n "${W_C:-}" ] || return 0
  local ns
  for ns in "$W_C" "$W_R" "$W_S"; do w_kill_ns "$ns"; done
  for ns in "$W_C" "$W_R" "$W_S"; do ip netns del "$ns" 2>/dev/null || true; done
  [ -z "${W_DIR:-}" ] || rm -rf "$W_DIR"
  W_C=
}

# Runs a command in the client host: its network namespace, the world's resolver file over
# /etc/resolv.conf and the world's CA as the system trust store, in a private mount namespace.
world_client_run() {
  ip netns exec "$W_C" unshare -m --propagation private sh -c '
    mount --bind "$0" /etc/resolv.conf && mount --bind "$1" /etc/ssl/certs/ca-certificates.crt || exit 99
    shift; exec "$@"' "$W_DIR/resolv.conf" "$W_DIR/ca-bundle.crt" "$@"
}

# Blocks or frees the client's traffic to an address at the router.
world_cut() { w_in "$W_R" nft add rule inet world cut ip daddr "$1" counter drop; }
world_uncut() { w_in "$W_R" nft flush chain inet world cut; }

# Moves the client's default route to the second uplink.
world_switch_uplink() { ip -n "$W_C" route replace default via 192.0.2.65 dev c2; }

# The tray in the client host: a fresh data directory (unless W_APPDATA is set), clicks
# through a FIFO held open on descriptor 7, console lines in $W_OUT, stderr in $W_ERR.
client_start() {
  W_APPDATA=${W_APPDATA:-$(mktemp -d "$W_DIR/appdata.XXXX")}
  mkdir -p "$W_APPDATA/OrsanVPN" "$W_DIR/tasks"
  [ -f "$W_APPDATA/OrsanVPN/device.json" ] ||
    printf '{"id":"%s","registered":false}' "$W_USER" >"$W_APPDATA/OrsanVPN/device.json"
  W_OUT=$W_DIR/tray.$((++W_RUNS)).out
  W_ERR=${W_OUT%.out}.err
  : >"$W_OUT"
  rm -f "$W_DIR/clicks"
  mkfifo "$W_DIR/clicks"
  world_client_run setpriv --regid="$W_TRAY_GID" --clear-groups env PATH="$ORSAN_ROOT/tools/netcmd-standin:$PATH" \
    APPDATA="$W_APPDATA" ORSAN_RESOLV_CONF="$W_DIR/resolv.conf" ORSAN_SCHTASKS_STATE="$W_DIR/tasks" \
    "$ORSAN_BUILD/src/app/OrsanVPN" <"$W_DIR/clicks" >"$W_OUT" 2>"$W_ERR" &
  W_TRAY=$!
  exec 7>"$W_DIR/clicks"
}

client_click() { printf '%s\n' "$1" >&7; }
client_running() { kill -0 "$W_TRAY" 2>/dev/null; }
client_log() { tr -d '\r' <"$W_APPDATA/OrsanVPN/log.txt" 2>/dev/null; }

# Closes the tray's input (a quit) and waits up to $1 seconds (default 15) for its end.
client_stop() {
  exec 7>&-
  w_until "${1:-15}" eval '! client_running'
}

# The tray process itself: W_TRAY is the shell that started it.
client_tray_pid() {
  local p
  for p in $(ip netns pids "$W_C" 2>/dev/null); do
    tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -q -- '--engine' && continue
    [ "$(readlink "/proc/$p/exe" 2>/dev/null)" = "$ORSAN_BUILD/src/app/OrsanVPN" ] && { echo "$p"; return 0; }
  done
  return 1
}

client_kill() {
  local p
  p=$(client_tray_pid) && kill -9 "$p" 2>/dev/null
  kill -9 "$W_TRAY" 2>/dev/null || true
  exec 7>&- 2>/dev/null || true
  wait "$W_TRAY" 2>/dev/null || true
}

# client_status_after N TEXT: true once the status line "VPN: TEXT" appears at line N or later.
client_has_status() { tail -n +"${2:-1}" "$W_OUT" | grep -qxF "status VPN: $1"; }
client_wait_status() { w_until "$2" client_has_status "$1" "${3:-1}"; }
client_has_log() { client_log | grep -qF "$1"; }
client_wait_log() { w_until "$2" client_has_log "$1"; }
client_last_status() { grep '^status ' "$W_OUT" | tail -1 | sed 's/^status VPN: //'; }
client_lines() { wc -l <"$W_OUT"; }

# The engine child of the tray (the process in the client host started with --engine).
client_engine_pid() {
  local p
  for p in $(ip netns pids "$W_C" 2>/dev/null); do
    tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -q -- '--engine' && { echo "$p"; return 0; }
  done
  return 1
}
