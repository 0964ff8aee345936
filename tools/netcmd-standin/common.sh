# Shared by the netsh, route and ipconfig stand-ins.

# Prints a message framed like the Windows tools' and fails.
fail() {
  printf '\n%s\n\n' "$1"
  exit 1
}

# The device name of an interface index, or nothing.
device_of() {
  [[ $1 =~ ^[0-9]+$ ]] || return 0
  ip -o link show 2>/dev/null | awk -F': ' -v i="$1" '$1 == i { sub(/@.*/, "", $2); print $2; exit }'
}

# Runs ip; on failure prints its message in the Windows tools' words where one fits.
run_ip() {
  local out
  if ! out=$(ip "$@" 2>&1); then
    case $out in
      *"File exists"*) fail "The object already exists." ;;
      *"No such process"* | *"Cannot find"* | *"No such device"*) fail "Element not found." ;;
      *) fail "$out" ;;
    esac
  fi
}

# With ORSAN_STANDIN_TIMES set, every run adds its start and end (epoch seconds) to that
# file: the connect-time measure (bench/connect-time) splits the road by them.
if [ -n "${ORSAN_STANDIN_TIMES:-}" ]; then
  printf '%s start %s %s\n' "${standin_started:-$EPOCHREALTIME}" "${0##*/}" "$*" >>"$ORSAN_STANDIN_TIMES"
  trap 'printf "%s end %s %s\n" "$EPOCHREALTIME" "${0##*/}" "$*" >>"$ORSAN_STANDIN_TIMES"' EXIT
fi

# DNS servers per adapter, as Windows keeps them: one file per interface index in the folder
# beside the resolver file, its first line the device name (an index used again by another
# device is not the same adapter). The resolver file lists the servers of the adapters still
# there, the adapter with the lowest interface metric first (in .metric/, "NAME METRIC" per
# index; an adapter without one has Windows' automatic metric of a wired link), then by
# index; it is rewritten in place, as the test worlds bind it over /etc/resolv.conf.
dns_folder() {
  [ -n "${ORSAN_RESOLV_CONF:-}" ] || fail "No resolver file: ORSAN_RESOLV_CONF is not set."
  DNS_DIR=$ORSAN_RESOLV_CONF.adapters
  mkdir -p "$DNS_DIR" || fail "The resolver file cannot be written."
}

# adapter_dns_get INDEX NAME: that adapter's servers in SERVERS, in order.
adapter_dns_get() {
  dns_folder
  SERVERS=()
  local f=$DNS_DIR/$1
  [ -f "$f" ] && [ "$(head -n 1 "$f")" = "$2" ] || return 0
  mapfile -t SERVERS < <(tail -n +2 "$f")
}

# adapter_dns_set INDEX NAME [SERVER...]: without servers the adapter has none of its own.
adapter_dns_set() {
  dns_folder
  local idx=$1 name=$2
  shift 2
  (
    flock 9
    if [ $# -eq 0 ]; then rm -f "$DNS_DIR/$idx"; else printf '%s\n' "$name" "$@" >"$DNS_DIR/$idx"; fi &&
      dns_compose
  ) 9>"$DNS_DIR/.lock" || fail "The resolver file cannot be written."
}

# adapter_metric_set INDEX NAME METRIC
adapter_metric_set() {
  dns_folder
  mkdir -p "$DNS_DIR/.metric" || fail "The resolver file cannot be written."
  (
    flock 9
    printf '%s %s\n' "$2" "$3" >"$DNS_DIR/.metric/$1" && dns_compose
  ) 9>"$DNS_DIR/.lock" || fail "The resolver file cannot be written."
}

# Makes the resolver file anew; forgets the servers of adapters that are gone.
dns_refresh() {
  dns_folder
  ( flock 9; dns_compose ) 9>"$DNS_DIR/.lock"
}

dns_compose() {
  local idx s name metric text="" order=""
  for idx in $(ls -A "$DNS_DIR/.metric" 2>/dev/null); do
    read -r name metric <"$DNS_DIR/.metric/$idx"
    [ "$(device_of "$idx")" = "$name" ] || rm -f "$DNS_DIR/.metric/$idx"
  done
  for idx in $(ls "$DNS_DIR"); do
    if [ "$(device_of "$idx")" != "$(head -n 1 "$DNS_DIR/$idx")" ]; then
      rm -f "$DNS_DIR/$idx"
      continue
    fi
    metric=25
    [ -f "$DNS_DIR/.metric/$idx" ] && read -r name metric <"$DNS_DIR/.metric/$idx"
    order+="$metric $idx"$'\n'
  done
  for idx in $(printf '%s' "$order" | sort -n -k1,1 -k2,2 | cut -d' ' -f2); do
    while read -r s; do text+="nameserver $s"$'\n'; done < <(tail -n +2 "$DNS_DIR/$idx")
  done
  printf '%s' "$text" | cmp -s - "$ORSAN_RESOLV_CONF" || printf '%s' "$text" >"$ORSAN_RESOLV_CONF"
}
