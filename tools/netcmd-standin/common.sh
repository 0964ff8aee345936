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
