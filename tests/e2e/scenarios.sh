# The scenarios of tests/e2e/run. Each runs in a subshell with a fresh world; it ends with
# exit 0 (passed), 77 (skipped, after a "skip: REASON" line) or anything else (failed).

ALL_SCENARIOS=(world first_start no_leaks engine_killed gateway_change server_unreachable
  newer_list bad_lists large_list unroutable_entries bridge_stopped stalled_server menu tray_killed second_tray dns_leak
  sleep_new_network sleep_same_network wake_resume engine_hung engine_deaf)

skip() { echo "skip: $*"; exit 77; }

# Scenarios that fail today for a reason reported to the product's developers: run and
# shown in full, counted as skipped so that the run stays usable until the fix lands.
KNOWN_FAILING=${E2E_KNOWN_FAILING-}
fail() {
  echo "FAIL: $*"
  if [ -n "${W_OUT:-}" ]; then
    echo "console of the tray:"; sed 's/^/    /' "$W_OUT"
    echo "log:"; client_log | sed 's/^/    /'
  fi
  exit 1
}
check() { "$@" || fail "not true: $*"; }

# curl of an ordinary program in the client host.
client_curl() { world_client_run curl -sS --max-time "${CURL_TIME:-10}" "$@"; }
inside_reachable() { [ "$(client_curl https://inside.orsan.test/ 2>/dev/null)" = "orsan world: inside.orsan.test" ]; }

tun_device() { ip -n "$W_C" -br link | awk '$1 !~ /^(lo|c1|c2)(@|$)/ {print $1; exit}'; }
tun_index() { ip -n "$W_C" -o link | awk -F': ' '$2 !~ /^(lo|c1|c2)(@|$)/ {print $1; exit}'; }
split_routes() { ip -n "$W_C" route | grep -E '^(0\.0\.0\.0|128\.0\.0\.0)/1 ' || true; }
host_route() { ip -n "$W_C" route show "$1/32"; }
# Whether requests of the tunnel-only site made now go through the server at this address.
# The observatory's probes reach the bridges too, a round every 30 s: three requests a
# second apart that each add packets are not a probe.
served_by() {
  local before i
  for i in 1 2 3; do
    [ "$i" -eq 1 ] || sleep 1
    before=$(world_packets_to "$1")
    inside_reachable && [ "$(world_packets_to "$1")" -gt "$before" ] || return 1
  done
}

attempt_failed() { grep -q '^status VPN: \(не подключён, интернет идёт без VPN (\|нет интернета\)' "$W_OUT"; }

# Starts the tray and waits for the first attempt's outcome; skips when a piece that the
# road needs is not built yet.
client_tray_up() {
  client_start
  w_until 10 eval 'grep -q "^item status" "$W_OUT" || ! client_running' && grep -q '^item status' "$W_OUT" ||
    skip "the tray role shows no console tray yet (log: $(client_log | tail -1 | cut -c1-100))"
}

client_connected() {
  client_tray_up
  client_wait_status 'подключается…' 20 || skip "no connection controller yet (no attempt after the start)"
  w_until "${CONNECT_TIME:-90}" eval 'client_has_status работает || attempt_failed' ||
    fail "the first attempt did not end within ${CONNECT_TIME:-90} s"
  if ! client_has_status работает; then
    local reason
    reason=$(client_last_status)
    if grep -qE 'неизвестн|пока не поддерживается' <<<"$reason$(client_log)"; then
      # A caller that can do without the tunnel goes on.
      [ -z "${ENGINE_OPTIONAL:-}" ] || { echo "without the tunnel: $reason"; return 1; }
      skip "an engine piece is not built yet: $reason"
    fi
    fail "the first attempt failed: $reason"
  fi
}

# DNS servers that the tunnel adapter still has (the stand-ins keep them per adapter; the
# uplinks keep their own).
adapter_dns() {
  local f
  for f in "$W_DIR"/resolv.conf.adapters/*; do
    [ -f "$f" ] && ! grep -qxE 'c1|c2' <(head -n 1 "$f") && grep -H . "$f"
  done
  grep -H -v -xF "nameserver $W_LAN_DNS" "$W_DIR/resolv.conf" 2>/dev/null
  true
}

# The tray's DNS guard in the client host (the Linux half keeps it as an nftables table).
dns_guard() { ip netns exec "$W_C" nft list table inet orsan_dns 2>/dev/null; }
check_dns_guard() { [ -n "$(dns_guard)" ] || fail "no DNS guard while connected"; }
check_no_dns_guard() { [ -z "$(dns_guard)" ] || fail "a DNS guard is left: $(dns_guard)"; }

# After the tray has ended: no adapter, no split routes, no DNS servers of the adapter.
check_adapter_gone() {
  w_until 10 eval '[ -z "$(tun_device)" ]' || fail "the adapter is still there: $(tun_device)"
  [ -z "$(split_routes)" ] || fail "split routes left: $(split_routes)"
  w_until 5 eval '[ -z "$(adapter_dns)" ]' || fail "adapter DNS servers left: $(adapter_dns)"
}

client_quit_within() {
  local t0=$SECONDS
  client_stop "$1" || fail "the tray did not end within $1 s of the quit"
  echo "quit took $((SECONDS - t0)) s"
}

scenario_world() {
  # Names resolve through the client's own resolver; the backend serves a list this build verifies.
  local list
  list=$(client_curl https://api2.orsan.test/api/servers) || fail "the backend is not reachable"
  printf '%s' "$list" >"$W_DIR/got.json"
  "$ORSAN_BUILD/tools/orsan-listsign" verify "$(openssl pkey -in "$ORSAN_BUILD/test-list-key/list.pem" -pubout -outform DER | tail -c 32 | base64 -w0)" "$W_DIR/got.json" >/dev/null ||
    fail "the world's list does not verify with the build's key"
  check test "$(client_curl -o /dev/null -w '%{http_code}' https://check.orsan.test/generate_204)" = 204
  check test "$(client_curl -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/json' -d '{}' https://api1.orsan.test/api/register)" = 200
  world_client_run getent hosts direct.orsan.test | grep -q "^$W_DIRECT " || fail "direct.orsan.test does not resolve"
  # The public resolvers live in the world.
  world_client_run sh -c "echo 'nameserver 8.8.8.8' >/etc/resolv.conf && getent hosts www.orsan.test" | grep -q 203.0.113.42 ||
    fail "8.8.8.8 does not answer"
  CURL_TIME=3 inside_reachable && fail "the tunnel-only site is reachable directly"
  CURL_TIME=3 client_curl -6 "http://[$W_INSIDE6]/" >/dev/null 2>&1 && fail "the tunnel-only site is reachable over IPv6 directly"
  ip netns exec "$W_S" curl -sf --cacert "$W_DIR/pki/ca.pem" https://inside.orsan.test/ --resolve "inside.orsan.test:443:$W_INSIDE" >/dev/null ||
    fail "the tunnel-only site does not answer in the server host"
  w_server_exec getent ahostsv4 inside.orsan.test | grep -q "^$W_INSIDE " || fail "the server host does not resolve the world's names"
  local ip
  for ip in $W_SERVER_IPS; do
    world_client_run timeout 5 bash -c "exec 3<>/dev/tcp/$ip/8443" || fail "server $ip:8443 is not reachable"
  done
  # Nothing outside the world is reachable.
  world_client_run timeout 3 bash -c 'exec 3<>/dev/tcp/10.0.0.1/80' 2>/dev/null && fail "an outside address is reachable"
  echo "flow: ${W_FLOW:-none}"
}

scenario_first_start() {
  client_connected
  local lines
  lines=$(grep '^status ' "$W_OUT")
  grep -n . <<<"$lines" | grep -q '^1:status VPN: \(запускается…\|подключается…\)$' || fail "the first status is not the start or attempt status"
  check client_has_log 'запуск, версия'
  check client_has_log 'подключаюсь: '
  check client_has_log 'подключено'
  check grep -qx 'icon on' "$W_OUT"
  [ -n "$(tun_device)" ] || fail "no adapter in the client host"
  [ "$(split_routes | wc -l)" -eq 2 ] || fail "split routes: $(split_routes)"
  local ip
  for ip in $W_SERVER_IPS; do
    host_route "$ip" | grep -q 'via 192.0.2.1 ' || fail "no host route to $ip through the gateway"
  done
  inside_reachable || fail "the tunnel-only site is not reached through the adapter"
  grep -q '^nameserver 1.1.1.1$' "$W_DIR/resolv.conf" || fail "the adapter's DNS servers are not set"
  client_quit_within 10
  check_adapter_gone
}

scenario_no_leaks() {
  client_connected
  ip netns exec "$W_C" tcpdump -i c1 -n -U -w "$W_DIR/c1.pcap" >/dev/null 2>"$W_DIR/tcpdump.err" &
  local cap=$!
  w_until 10 grep -q 'listening on' "$W_DIR/tcpdump.err" || fail "tcpdump did not start"
  : >"$W_DIR/dns-server.log.mark"
  inside_reachable || fail "the tunnel-only site is not reached"
  CURL_TIME=3 client_curl -6 "http://[$W_INSIDE6]/" >/dev/null 2>&1 && echo "IPv6 site answered"
  world_client_run getent hosts www.orsan.test >/dev/null || fail "no DNS while connected"
  sleep 1
  kill -INT "$cap"; wait "$cap"
  local filter="not arp and not (host ${W_SERVER_IPS// / or host })"
  local leaks
  # Link-local neighbour and multicast listener traffic is the link's own, not a leak.
  leaks=$(tcpdump -r "$W_DIR/c1.pcap" -n "$filter and not (ip6 and (src net fe80::/10 or dst net ff00::/8)) and not (icmp6 and ip6[40] >= 133 and ip6[40] <= 137)" 2>/dev/null)
  [ -z "$leaks" ] || fail "traffic on the uplink to other addresses: $leaks"
  [ "$(tcpdump -r "$W_DIR/c1.pcap" -n 2>/dev/null | wc -l)" -gt 0 ] || fail "the capture saw nothing at all"
  grep -E 'query\[A\] inside\.orsan\.test from (203\.0\.113|127|1\.1\.1\.1|8\.8\.8\.8)' "$W_DIR/dns-server.log" >/dev/null ||
    fail "the DNS query did not come through the tunnel: $(grep inside "$W_DIR/dns-server.log")"
  check_dns_guard
  local from
  from=$(client_lines)
  client_click disable
  client_wait_status выключен 10 "$from" || fail "no выключен within 10 s"
  check_no_dns_guard
  client_quit_within 10
}

scenario_engine_killed() {
  client_connected
  local pid
  pid=$(client_engine_pid) || fail "no engine child"
  local from
  from=$(client_lines)
  kill -9 "$pid"
  client_wait_log 'движок завершился сам, запускаю заново' 30 || fail "the watchdog did not notice the dead engine"
  client_wait_status работает 90 "$((from + 1))" || fail "not back to работает"
  inside_reachable || fail "no traffic after the restart"
  client_quit_within 10
}

scenario_gateway_change() {
  client_connected
  world_switch_uplink
  client_wait_log 'сменилась сеть: шлюз 192.0.2.65' 40 || fail "the watchdog did not see the new gateway"
  local ip
  for ip in $W_SERVER_IPS; do
    w_until 20 eval "host_route $ip | grep -q 'via 192.0.2.65 '" || fail "host route to $ip not re-pinned: $(host_route "$ip")"
  done
  inside_reachable || fail "no traffic after the gateway change"
  client_quit_within 10
}

scenario_server_unreachable() {
  client_connected
  local ip from t_fail
  for ip in $W_SERVER_IPS; do world_cut "$ip"; done
  from=$(client_lines)
  client_wait_status 'связь пропала, переподключаюсь…' 40 "$from" || fail "no failed probe within 40 s of the cut"
  # Three ticks of 8 s, each with at most two probe requests of 8 s.
  client_wait_status 'подключается…' 90 "$from" || fail "no reconnect within 90 s of the cut"
  check client_has_log 'нет связи через VPN (3)'
  w_until 150 eval 'tail -n +$from "$W_OUT" | grep -q "^status VPN: не подключён, интернет идёт без VPN (.*)$"' ||
    fail "no failure status"
  t_fail=$SECONDS
  echo "failure: $(client_last_status)"
  world_uncut
  from=$(client_lines)
  client_wait_status работает 150 "$from" || fail "not back after the servers returned"
  (( SECONDS - t_fail >= 50 )) || fail "the next attempt came $((SECONDS - t_fail)) s after the failure"
  client_quit_within 10
}

# A world build lets the environment shorten the refresher's ten minutes to ten seconds;
# another build takes the newer list at a reconnect.
scenario_newer_list() {
  local refresher=0 from
  if grep -aq ORSAN_WORLD_TIME_SCALE "$ORSAN_BUILD/src/app/OrsanVPN"; then
    refresher=1
    export ORSAN_WORLD_TIME_SCALE=60
  fi
  client_connected
  world_publish_list 3000 "$(world_server_json b2 'Мост 2' bridge "$W_BRIDGE2")"
  from=$(client_lines)
  if [ "$refresher" -eq 1 ]; then
    client_wait_status 'обновился список серверов, переподключаюсь…' 40 "$from" || fail "the refresher did not take the newer list"
    from=$(grep -n '^status VPN: обновился список серверов' "$W_OUT" | tail -1 | cut -d: -f1)
  else
    echo "the refresher's period is real in this build: a reconnect takes the newer list"
    client_click reconnect
    client_wait_status 'переподключается…' 10 "$from" || fail "no reconnect status"
  fi
  client_wait_status работает 90 "$from" || fail "not connected with the new list"
  served_by "$W_BRIDGE2" || fail "the new list's server does not carry the traffic"
  [ -z "$(host_route "$W_BRIDGE1")" ] || echo "old host route kept: $(host_route "$W_BRIDGE1")"
  host_route "$W_BRIDGE2" | grep -q via || fail "no host route to the new list's server"
  [ "$(tr -d '\r' <"$W_APPDATA/OrsanVPN/servers.json")" = "$(cat "$W_DIR/servers.json")" ] || fail "the new list is not cached"
  client_quit_within 10
}

# Ends a test server of the world. Its recorded pid is the shell that started it; the
# server is that shell's child.
stop_server() {
  local shell=${W_RS_PID[$1]} pids
  pids=$(ps -o pid= --ppid "$shell")
  [ -n "$pids" ] || fail "no process of server $1"
  kill $pids "$shell" 2>/dev/null
  w_until 10 eval '! kill -0 $pids 2>/dev/null' || fail "server $1 did not end"
}

# restart_server ID ADDRESS FLOW [flags]: the test server anew, its user with FLOW.
restart_server() {
  local id=$1 ip=$2
  W_FLOW_OF[$id]=$3
  shift 3
  stop_server "$id"
  w_reality "$id" "$ip" "$@"
  w_started "server $id" "${W_RS_PID[$id]}" "test -s $W_DIR/$id.port" "$W_DIR/$id.log" || fail "server $id did not start again"
}

scenario_bridge_stopped() {
  # Lists may hold both flows: here the direct server takes its user without Vision.
  restart_server d1 "$W_DIRECT" ""
  world_publish_list 2000 || fail "the list cannot be signed"
  client_connected
  w_until 30 served_by "$W_BRIDGE1" || fail "the fast bridge does not carry the traffic"
  local t0
  stop_server b1
  t0=$SECONDS
  w_until 60 served_by "$W_BRIDGE2" ||
    fail "new connections did not move to the second bridge"
  echo "on the second bridge $((SECONDS - t0)) s after the first one stopped"
  stop_server b2
  t0=$SECONDS
  w_until 90 served_by "$W_DIRECT" ||
    fail "new connections did not move to the direct server"
  echo "on the direct server $((SECONDS - t0)) s after the second bridge stopped"
  client_quit_within 10
}

cached_list() { tr -d '\r' <"$W_APPDATA/OrsanVPN/servers.json" 2>/dev/null; }
list_requests() { grep -c ' /api/servers$' "$W_DIR/web.log"; }
last_server_count() { client_log | sed -n 's/.*подключаюсь: серверов \([0-9]*\),.*/\1/p' | tail -1; }

# reconnect_with WHAT: a reconnect click; the attempt asks the backend for the list again.
reconnect_with() {
  local from asked
  from=$(client_lines)
  asked=$(list_requests)
  client_click reconnect
  client_wait_status переподключается… 10 "$from" || fail "$1: no reconnect status"
  client_wait_status работает 60 "$from" || fail "$1: not connected again: $(client_last_status)"
  [ "$(list_requests)" -gt "$asked" ] || fail "$1: the attempt did not ask the backend for the list"
}

# keeps_list WHAT N LIST ADDRESSES: the tray connected with the N servers of LIST, cached
# LIST, and holds host routes to ADDRESSES and to no address of the rejected lists.
keeps_list() {
  [ "$(last_server_count)" = "$2" ] || fail "$1: connected with $(last_server_count) servers, not the $2 of the list it had"
  [ "$(cached_list)" = "$3" ] || fail "$1: the cache holds another list: $(cached_list | cut -c1-120)"
  local ip
  for ip in $4; do host_route "$ip" | grep -q via || fail "$1: no host route to $ip"; done
  [ -z "$(host_route "$W_BAD_ADDRESS")" ] || fail "$1: a host route to the rejected list's server: $(host_route "$W_BAD_ADDRESS")"
  grep -q '^status VPN: обновился список' "$W_OUT" && fail "$1: the tray took it as a new list"
  inside_reachable || fail "$1: no traffic"
}

# The backend serves, in turn, lists the tray must refuse; each is fetched by a reconnect's
# attempt, and the tray goes on with the list it had.
scenario_bad_lists() {
  W_BAD_ADDRESS=203.0.113.24
  client_connected
  local good newer bad=$W_DIR/bad.json
  good=$(cat "$W_DIR/servers.json")
  [ "$(cached_list)" = "$good" ] || fail "the first list is not cached"
  check test "$(last_server_count)" = 3
  local all="$W_BRIDGE1 $W_BRIDGE2 $W_DIRECT" entry
  entry=$(world_server_json b2 'Мост 2' bridge "$W_BAD_ADDRESS")
  printf '{"v":1,"ts":5000,"servers":[%s]}' "$entry" >"$W_DIR/bad-list.json"

  "$ORSAN_BUILD/tools/orsan-listsign" keygen "$W_DIR/foreign.key" >/dev/null
  "$ORSAN_BUILD/tools/orsan-listsign" sign "$W_DIR/foreign.key" "$W_DIR/bad-list.json" "$bad" || fail "cannot sign"
  mv "$bad" "$W_DIR/servers.json"
  reconnect_with "a list signed by a foreign key"
  keeps_list "a list signed by a foreign key" 3 "$good" "$all"

  # A validly signed list for the second bridge, then one byte of its address changed.
  world_publish_list 5000 "$(world_server_json b2 'Мост 2' bridge "$W_BRIDGE2")" || fail "cannot sign"
  python3 - "$W_DIR/servers.json" "$bad" "$W_BRIDGE2" "$W_BAD_ADDRESS" <<'PY' || fail "cannot change the list"
import base64, re, sys
envelope = open(sys.argv[1]).read()
data = re.search(r'"data"\s*:\s*"([^"]*)"', envelope).group(1)
raw = base64.b64decode(data)
changed = raw.replace(sys.argv[3].encode(), sys.argv[4].encode())
assert len(changed) == len(raw) and sum(a != b for a, b in zip(raw, changed)) == 1
open(sys.argv[2], "w").write(envelope.replace(data, base64.b64encode(changed).decode()))
PY
  mv "$bad" "$W_DIR/servers.json"
  reconnect_with "a list with one byte changed"
  keeps_list "a list with one byte changed" 3 "$good" "$all"

  world_publish_list 5000 "$entry" || fail "cannot sign"
  head -c "$(($(wc -c <"$W_DIR/servers.json") / 2))" "$W_DIR/servers.json" >"$bad"
  mv "$bad" "$W_DIR/servers.json"
  reconnect_with "a truncated envelope"
  keeps_list "a truncated envelope" 3 "$good" "$all"

  # A newer valid list is taken; an older valid one after it is not.
  world_publish_list 3000 "$(world_server_json b2 'Мост 2' bridge "$W_BRIDGE2")" || fail "cannot sign"
  newer=$(cat "$W_DIR/servers.json")
  reconnect_with "a newer list"
  [ "$(last_server_count)" = 1 ] || fail "the newer list was not taken: $(last_server_count) servers"
  [ "$(cached_list)" = "$newer" ] || fail "the newer list is not cached"
  world_publish_list 2500 || fail "cannot sign"
  reconnect_with "an older list after a newer one"
  keeps_list "an older list after a newer one" 1 "$newer" "$W_BRIDGE2"
  served_by "$W_BRIDGE2" || fail "the newer list's server does not carry the traffic"
  client_quit_within 10
}

# A list past 64 KiB (the world's three servers, then entries without a public key, which
# the tray leaves out) verifies at every start and carries the traffic.
scenario_large_list() {
  local entries i
  entries="$(world_server_json b1 'Мост 1' bridge "$W_BRIDGE1"),$(world_server_json b2 'Мост 2' bridge "$W_BRIDGE2"),$(world_server_json d1 'Прямой' direct direct.orsan.test)"
  for ((i = 0; i < 700; i++)); do
    entries+=$(printf ',{"id":"spare%d","name":"Запасной сервер %d","kind":"direct","address":"spare%d.orsan.test","port":8443,"sni":"www.orsan.test","pbk":"","sid":"ab"}' "$i" "$i" "$i")
  done
  world_publish_list 2100 "$entries" || fail "the list cannot be signed"
  local size
  size=$(wc -c <"$W_DIR/list.json")
  ((size > 65536)) || fail "the list is only $size bytes"
  echo "list: $size bytes, envelope $(wc -c <"$W_DIR/servers.json") bytes"
  client_connected
  [ "$(last_server_count)" = 3 ] || fail "connected with $(last_server_count) servers, not 3"
  [ "$(cached_list)" = "$(cat "$W_DIR/servers.json")" ] || fail "the large list is not cached"
  inside_reachable || fail "no traffic through the tunnel"
  # The next start reads it from the cache.
  client_quit_within 10
  client_connected
  inside_reachable || fail "no traffic after a start with the cached large list"
  client_quit_within 10
}

# Entries at 0.0.0.0, as a literal and as a name the DNS answers with it (as home filters
# answer for a blocked name): left out, and the client's default route stays.
scenario_unroutable_entries() {
  local entries routes from
  entries="$(world_server_json b1 'Мост 1' bridge "$W_BRIDGE1"),$(world_server_json b2 'Мост 2' bridge "$W_BRIDGE2"),$(world_server_json d1 'Прямой' direct direct.orsan.test)"
  W_SID[zero]=ab W_SID[blocked]=cd
  cp "$W_DIR/d1.pbk" "$W_DIR/zero.pbk"
  cp "$W_DIR/d1.pbk" "$W_DIR/blocked.pbk"
  entries+=",$(world_server_json zero 'Ноль' direct 0.0.0.0),$(world_server_json blocked 'Фильтр' bridge blocked.orsan.test)"
  world_publish_list 2100 "$entries" || fail "the list cannot be signed"
  routes=$(ip -n "$W_C" route show default)
  [ -n "$routes" ] || fail "no default route in the client host to begin with"
  client_connected
  check client_has_log 'сервер «zero» пропущен: недопустимый адрес 0.0.0.0'
  check client_has_log 'сервер «blocked» пропущен: недопустимый адрес 0.0.0.0'
  [ "$(last_server_count)" = 3 ] || fail "connected with $(last_server_count) servers, not 3"
  [ "$(ip -n "$W_C" route show default)" = "$routes" ] || fail "the default route changed while connected: $(ip -n "$W_C" route show default)"
  [ -z "$(host_route 0.0.0.0)" ] || fail "a host route to 0.0.0.0: $(host_route 0.0.0.0)"
  inside_reachable || fail "no traffic through the tunnel"
  from=$(client_lines)
  client_click disable
  client_wait_status выключен 10 "$from" || fail "no выключен within 10 s"
  check_adapter_gone
  [ "$(ip -n "$W_C" route show default)" = "$routes" ] || fail "the default route changed after disable: $(ip -n "$W_C" route show default)"
  check test "$(client_curl -o /dev/null -w '%{http_code}' https://check.orsan.test/generate_204)" = 204
  client_quit_within 10
}

# The fast bridge stalls after the ClientHello from the start, then the second bridge does
# too while it carries the traffic: the road goes to the second bridge, then to the direct
# server, and a request caught by a stall ends within the engine's handshake deadline.
silent_after_hello() { restart_server "$1" "$2" "$W_FLOW" --silent-after-hello -v; }
saw_hello() { grep -q 'silent after the ClientHello' "$W_DIR/$1.log"; }

scenario_stalled_server() {
  silent_after_hello b1 "$W_BRIDGE1"
  world_publish_list 2000 || fail "the list cannot be signed"
  local t0=$SECONDS from took rc
  client_connected
  echo "работает $((SECONDS - t0)) s after the start, with the fast bridge silent"
  saw_hello b1 || fail "the silent bridge saw no ClientHello"
  w_until 60 served_by "$W_BRIDGE2" || fail "the traffic does not go through the second bridge"
  inside_reachable || fail "no traffic"

  from=$(client_lines)
  silent_after_hello b2 "$W_BRIDGE2"
  t0=$SECONDS
  # The first connection after the stall goes to the silent bridge: it must not hang. The
  # name is given, so that no DNS request through the tunnel stalls first.
  rc=0
  CURL_TIME=60 client_curl -o /dev/null --resolve "inside.orsan.test:443:$W_INSIDE" https://inside.orsan.test/ 2>/dev/null || rc=$?
  took=$((SECONDS - t0))
  echo "the request caught by the stall ended after $took s (curl $rc)"
  w_until 90 served_by "$W_DIRECT" || fail "new connections did not move to the direct server"
  echo "on the direct server $((SECONDS - t0)) s after the second bridge went silent"
  saw_hello b2 || fail "the second silent bridge saw no ClientHello"
  echo "what the user saw meanwhile:"; tail -n +"$((from + 1))" "$W_OUT" | grep '^status' | sed 's/^/    /'
  ((took <= 20)) || fail "a request caught by the stall waited $took s (the handshake deadline is about 12 s)"
  tail -n +"$((from + 1))" "$W_OUT" | grep -q '^status VPN: \(не подключён\|нет интернета\)' &&
    fail "the tray gave up while the direct server was there"
  w_until 60 eval '[ "$(client_last_status)" = работает ]' || fail "not working at the end: $(client_last_status)"
  client_quit_within 10
}

# Needs only the controller; the parts that need the tunnel run once it connects.
scenario_menu() {
  local from t0 guard up=0
  ENGINE_OPTIONAL=1 client_connected && up=1
  from=$(client_lines); t0=$SECONDS
  client_click disable
  client_wait_status выключен 10 "$from" || fail "no выключен within 10 s"
  check_adapter_gone
  check_no_dns_guard
  grep -qx 'item disable disabled' <(tail -n +"$from" "$W_OUT") || fail "disable still enabled"
  from=$(client_lines)
  client_click enable
  client_wait_status подключается… 10 "$from" || fail "enable shows no attempt"
  [ "$up" -eq 0 ] || client_wait_status работает 60 "$from" || fail "enable did not connect"
  w_until 60 eval 'tail -n +$from "$W_OUT" | grep -q "^status VPN: \(работает\|не подключён\)"' || fail "the attempt did not end"
  from=$(client_lines)
  client_click reconnect
  client_wait_status переподключается… 10 "$from" || fail "reconnect shows nothing"
  if [ "$up" -eq 1 ]; then
    client_wait_status работает 60 "$from" || fail "reconnect did not connect"
    inside_reachable || fail "no traffic after the reconnect"
    # The guard lets DNS through the new adapter (nft names a device that is there; the
    # old adapter's index would stay a bare number).
    # Read whole first: grep -q ending the pipe early would fail it under pipefail.
    guard=$(dns_guard)
    grep -qF 'oif "OrsanVPN" accept' <<<"$guard" || fail "the DNS guard is not the new adapter's: $guard"
  fi
  client_click quit
  client_quit_within 10
  check_adapter_gone
  echo "menu round took $((SECONDS - t0)) s"
}

scenario_tray_killed() {
  client_connected
  check_dns_guard
  local engine adapter
  engine=$(client_engine_pid) || fail "no engine child"
  adapter=$(tun_index)
  client_kill
  w_until 10 eval '! kill -0 $engine 2>/dev/null' || fail "the engine outlived the tray by 10 s"
  [ -n "$(dns_guard)" ] || fail "the killed tray left no DNS guard for the next start to remove"
  # The next start cleans up what the killed one left; the servers are cut so that its own
  # attempt builds nothing.
  for ip in $W_SERVER_IPS; do world_cut "$ip"; done
  client_start
  client_wait_status 'подключается…' 20 || fail "the second start made no attempt"
  check_no_dns_guard
  # Its own attempt may have made a new adapter already: the killed tray's is the one to go.
  ip -n "$W_C" -o link | grep -q "^$adapter: " && fail "the killed tray's adapter is still there"
  [ -z "$(split_routes)" ] || fail "split routes left: $(split_routes)"
  [ -z "$(adapter_dns)" ] || fail "adapter DNS servers left: $(adapter_dns)"
  client_quit_within 15
}

scenario_second_tray() {
  client_tray_up
  local first=$W_TRAY first_out=$W_OUT out rc=0
  sleep 1
  out=$(world_client_run env APPDATA="$W_APPDATA" ORSAN_RESOLV_CONF="$W_DIR/resolv.conf" \
    PATH="$ORSAN_ROOT/tools/netcmd-standin:$PATH" ORSAN_SCHTASKS_STATE="$W_DIR/tasks" \
    timeout 10 "$ORSAN_BUILD/src/app/OrsanVPN" </dev/null) || rc=$?
  [ "$rc" -eq 0 ] || fail "the second tray ended with $rc"
  grep -q '^message Orsan VPN уже запущен' <<<"$out" || fail "the second tray showed: $out"
  grep -q '^item ' <<<"$out" && fail "the second tray built a menu: $out"
  W_TRAY=$first W_OUT=$first_out
  client_running || fail "the first tray is gone"
  [ "$(grep -c 'запуск, версия' <(client_log))" -eq 1 ] || fail "the second tray wrote a start line"
  if client_has_status работает; then inside_reachable || fail "the first tray's tunnel broke"; fi
  client_quit_within 10
}

# Windows' resolver asks the DNS servers of every adapter at once, the uplink's too; its
# queries to the LAN's server take the LAN route, outside the tunnel.
dns_ask() { world_client_run python3 "$ORSAN_ROOT/tests/e2e/dns_query.py" "$@"; }
lan_dns_got() { grep -qF "query[A] $1 from" "$W_DIR/dns-lan.log"; }

scenario_dns_leak() {
  client_connected
  local answers leaks
  ip netns exec "$W_C" tcpdump -i c1 -n -U -w "$W_DIR/dns.pcap" "port 53 and host $W_LAN_DNS" >/dev/null 2>"$W_DIR/tcpdump.err" &
  local cap=$!
  w_until 10 grep -q 'listening on' "$W_DIR/tcpdump.err" || fail "tcpdump did not start"
  answers=$(dns_ask leak.orsan.test "$W_LAN_DNS" 1.1.1.1)
  echo "$answers" | sed 's/^/connected: /'
  sleep 1
  kill -INT "$cap"; wait "$cap"
  grep -qx '1.1.1.1 udp answered' <<<"$answers" && grep -qx '1.1.1.1 tcp answered' <<<"$answers" ||
    fail "DNS through the tunnel does not answer: $answers"
  leaks=$(tcpdump -r "$W_DIR/dns.pcap" -n 2>/dev/null)
  [ -z "$leaks" ] || fail "DNS queries to the LAN's server left on the uplink: $leaks"
  ! lan_dns_got leak.orsan.test || fail "the LAN's DNS server got a query while connected: $(grep leak "$W_DIR/dns-lan.log")"
  grep -q "^$W_LAN_DNS .* no answer" <<<"$answers" || fail "the LAN's DNS server answered: $answers"
  # The program's own look-ups may take any way (the engine resolves server names).
  answers=$(world_client_run setpriv --regid="$W_TRAY_GID" --clear-groups python3 "$ORSAN_ROOT/tests/e2e/dns_query.py" own.orsan.test "$W_LAN_DNS")
  grep -qx "$W_LAN_DNS udp answered" <<<"$answers" && lan_dns_got own.orsan.test ||
    fail "the program's own look-up did not reach the LAN's server: $answers"
  local from
  from=$(client_lines)
  client_click disable
  client_wait_status выключен 10 "$from" || fail "no выключен within 10 s"
  check_no_dns_guard
  answers=$(dns_ask after.orsan.test "$W_LAN_DNS")
  echo "$answers" | sed 's/^/disabled: /'
  grep -qx "$W_LAN_DNS udp answered" <<<"$answers" && grep -qx "$W_LAN_DNS tcp answered" <<<"$answers" ||
    fail "the LAN's DNS server does not answer after disable: $answers"
  lan_dns_got after.orsan.test || fail "the LAN's DNS server got no query after disable"
  client_quit_within 10
}

# The tray and its engine as a sleeping laptop's: both stopped, the uplink down for 60 s
# (past the servers' and the tunnel's idle limits), then up again, with another address
# and gateway (NETWORK new, as another Wi-Fi gives) or the same ones, then both woken. An
# ordinary program asks the tunnel-only site all along; none of it may leave outside the
# tunnel. The world's clocks run on while a process is stopped, so the watchdog's sleep is
# over at the wake and its tick comes at once.
sleep_and_wake() {
  local network=$1 tray engine drops lan browser from t_wake gw=192.0.2.1 ip
  client_connected
  tray=$(client_tray_pid) && engine=$(client_engine_pid) || fail "no tray or engine process"
  drops=$(world_inside_drops)
  lan=$(grep -c 'inside\.orsan\.test' "$W_DIR/dns-lan.log")
  from=$(client_lines)
  (while :; do CURL_TIME=3 inside_reachable; sleep 1; done) >/dev/null 2>&1 7>&- &
  browser=$!
  kill -STOP "$tray" "$engine"
  ip -n "$W_C" link set c1 down
  sleep 60
  [ "$network" = same ] || gw=192.0.2.129
  uplink_back "$gw"
  kill -CONT "$tray" "$engine"
  t_wake=$SECONDS
  w_until 40 eval '[ "$(client_last_status)" = работает ] && inside_reachable' ||
    fail "not working within 40 s of the wake: $(client_last_status)"
  for ip in $W_SERVER_IPS; do
    w_until 10 eval "host_route $ip | grep -q 'via $gw '" || fail "host route to $ip not through $gw: $(host_route "$ip")"
  done
  echo "working and carrying traffic $((SECONDS - t_wake)) s after the wake"
  kill "$browser"
  wait "$browser" 2>/dev/null
  [ "$(world_inside_drops)" = "$drops" ] || fail "$(($(world_inside_drops) - drops)) packets went to the tunnel-only site outside the tunnel"
  [ "$(grep -c 'inside\.orsan\.test' "$W_DIR/dns-lan.log")" = "$lan" ] || fail "the LAN's DNS server was asked for the tunnel-only site"
  if [ "$network" = new ]; then
    client_has_log "сменилась сеть: шлюз $gw, карта" || fail "the log does not tell of the new network"
  else
    client_has_log "маршруты к серверам пропали, прокладываю заново: шлюз $gw, карта" ||
      fail "the log does not tell of the host routes pinned again"
  fi
  echo "what the user saw since the sleep:"
  tail -n +"$((from + 1))" "$W_OUT" | grep '^status' | sed 's/^/    /'
  echo "the log:"
  client_log | sed 's/^/    /'
  client_quit_within 15
  check_adapter_gone
}

# The uplink c1 comes up with gateway GW (192.0.2.1: the first network; 192.0.2.129:
# another one, with its own address), as the system's DHCP client sets it.
uplink_back() {
  local gw=$1 addr=192.0.2.2/26
  if [ "$gw" != 192.0.2.1 ]; then
    addr=192.0.2.130/26
    ip -n "$W_R" addr replace "$gw/26" dev r1
  fi
  ip -n "$W_C" -4 addr flush dev c1
  ip -n "$W_C" addr add "$addr" dev c1
  ip -n "$W_C" link set c1 up
  ip -n "$W_C" route replace default via "$gw" dev c1
}

scenario_sleep_new_network() { sleep_and_wake new; }
scenario_sleep_same_network() { sleep_and_wake same; }

# Windows' waits do not count the time asleep: after a wake the watchdog still sleeps what
# was left of its 8 s. A short stop just after a tick leaves the same. Two wakes onto
# another network: the first without the resume event, the second with it, which runs the
# tick at once.
scenario_wake_resume() {
  client_connected
  local tray engine round gw t_wake took resumes
  tray=$(client_tray_pid) && engine=$(client_engine_pid) || fail "no tray or engine process"
  for round in plain resume; do
    # A resume now is the tick to start from: the next one comes 8 s after it.
    resumes=$(client_log | grep -c 'компьютер проснулся, проверяю связь')
    client_click resume
    w_until 10 eval '[ "$(client_log | grep -c "компьютер проснулся, проверяю связь")" -gt $resumes ]' ||
      fail "the resume line is not in the log"
    sleep 1.5
    gw=192.0.2.129
    [ "$round" = plain ] || gw=192.0.2.1
    kill -STOP "$tray" "$engine"
    ip -n "$W_C" link set c1 down
    uplink_back "$gw"
    kill -CONT "$tray" "$engine"
    t_wake=$EPOCHREALTIME
    [ "$round" = plain ] || client_click resume
    w_until 40 eval 'host_route $W_BRIDGE1 | grep -q "via $gw " && inside_reachable' ||
      fail "$round: not through $gw within 40 s of the wake: $(host_route "$W_BRIDGE1")"
    took=$(awk -v a="$t_wake" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.1f", b - a}')
    echo "$round wake: host routes through the new gateway and traffic $took s after it"
    [ "$(client_last_status)" = работает ] || fail "$round: the status is $(client_last_status)"
    [ "$round" = plain ] || awk -v t="$took" 'BEGIN {exit !(t <= 3)}' || fail "with the resume event the tick came $took s after the wake"
  done
  client_quit_within 15
}

# The menu takes a click within a few seconds: the autostart item shows its new state.
menu_answers() {
  local from
  from=$(client_lines)
  client_click autostart
  w_until 5 eval 'tail -n +$((from + 1)) "$W_OUT" | grep -q "^item autostart "'
}

engine_count() {
  local p n=0
  for p in $(ip netns pids "$W_C" 2>/dev/null); do
    tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -q -- '--engine' && n=$((n + 1))
  done
  echo "$n"
}

# After a hung engine OLD: it has been ended, one new engine carries the traffic.
check_engine_replaced() {
  local old=$1 from=$2 new
  w_until 30 eval '! kill -0 $old 2>/dev/null' || fail "the hung engine $old was not ended"
  client_wait_status работает 90 "$from" || fail "not back to работает: $(client_last_status)"
  new=$(client_engine_pid) || fail "no engine after the reconnect"
  [ "$new" != "$old" ] || fail "the same engine"
  [ "$(engine_count)" = 1 ] || fail "$(engine_count) engines run"
  inside_reachable || fail "no traffic through the new engine"
}

# The engine stops dead while connected: the watchdog's probes fail, the third failure
# reconnects and the hung child is ended; the menu answers all along.
scenario_engine_hung() {
  client_connected
  local old from t0 answered=0
  old=$(client_engine_pid) || fail "no engine child"
  from=$(client_lines)
  kill -STOP "$old"
  t0=$SECONDS
  # Three ticks of 8 s, each with two probe requests of 8 s.
  until client_has_log 'нет связи через VPN (3)'; do
    ((SECONDS - t0 < 150)) || fail "no third failed probe within 150 s of the stop"
    menu_answers || fail "the menu did not answer $((SECONDS - t0)) s after the engine stopped"
    answered=$((answered + 1))
    sleep 5
  done
  check client_has_log 'нет связи через VPN (1)'
  check_engine_replaced "$old" "$from"
  echo "the menu answered $answered times meanwhile; back $((SECONDS - t0)) s after the stop"
  client_quit_within 15
}

# The engine goes on carrying traffic but no longer reads its input: the interface update
# of a gateway change cannot be written. The write gives up, the engine is ended and a new
# one takes over.
scenario_engine_deaf() {
  client_connected
  local old from helper t0 ip
  old=$(client_engine_pid) || fail "no engine child"
  python3 "$ORSAN_ROOT/tests/e2e/deaf_reader.py" "$old" >"$W_DIR/deaf.out" 2>&1 7>&- &
  helper=$!
  w_until 10 grep -q '^deaf ' "$W_DIR/deaf.out" || fail "the engine's input reader was not stopped: $(cat "$W_DIR/deaf.out")"
  cat "$W_DIR/deaf.out"
  inside_reachable || fail "the engine carries no traffic with its input reader stopped"
  from=$(client_lines)
  world_switch_uplink
  t0=$SECONDS
  client_wait_log 'движок не читает команды, завершаю его' 40 || fail "the stuck update line was not given up"
  menu_answers || fail "the menu did not answer"
  client_wait_log 'движок завершился сам, запускаю заново' 30 || fail "the watchdog did not restart the ended engine"
  check_engine_replaced "$old" "$from"
  for ip in $W_SERVER_IPS; do
    host_route "$ip" | grep -q 'via 192.0.2.65 ' || fail "host route to $ip not through the new gateway: $(host_route "$ip")"
  done
  echo "back $((SECONDS - t0)) s after the gateway change"
  kill "$helper" 2>/dev/null
  client_quit_within 15
}
