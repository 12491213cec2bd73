#!/bin/bash
# How long wrenboxd takes from SIGTERM to its exit: idle, while its periodic sync runs an
# IMAP password command that does not end, and while it looks up a server name at a name
# server that never answers. Run by hand, as root (the last case needs a mount namespace
# and port 53 of a loopback address):
#   bench/stop_latency.sh build/wrenboxd/wrenboxd [runs]
# Prints one line per run: the case and the milliseconds from the signal to the exit.
set -euo pipefail
daemon=$(realpath "$1")
runs=${2:-3}
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# accounts.toml with one account whose IMAP server is $1 (a name or an address) and whose
# password comes from the command $2; the periodic sync comes every second.
accounts() {
  cat <<TOML
[daemon]
listen_addr = "127.0.0.1:4477"
sync_interval = "1s"

[[accounts]]
id = "work"
identity = "wren@localhost"

[accounts.imap]
server_hostname = "$1"
server_username = "wren"
server_port = 143
use_tls = false
timeout_secs = 30

[accounts.imap.server_password]
type = "command"
value = "$2"

[accounts.smtp]
server_hostname = "$1"
server_username = "wren"
require_auth = false
TOML
}

# Starts the daemon (through the launcher words before "--", if any) on a fresh home,
# waits until `ready` (a shell condition) holds, sends SIGTERM and prints the time to exit.
measure() {
  local name=$1 ready=$2; shift 2
  local home="$work/$name.$RANDOM"
  mkdir -p "$home/config/wrenbox"
  accounts "$server" "$command" > "$home/config/wrenbox/accounts.toml"
  local port=$(( 20000 + RANDOM % 20000 ))
  XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" HOME="$home" \
    "$@" "$daemon" --listen "127.0.0.1:$port" 2> "$home/err.log" &
  local pid=$!
  until eval "$ready"; do sleep 0.02; done
  local start=$(now_ms)
  kill -TERM "$pid"
  wait "$pid" || true
  echo "$name $(( $(now_ms) - start )) ms"
}

for _ in $(seq "$runs"); do
  server=127.0.0.1 command="echo pw"
  measure idle 'grep -q "Starting wrenboxd" "$home/err.log" 2>/dev/null'
  server=127.0.0.1 command="sleep 3601"
  measure password-command 'pgrep -f "sleep 3601" > /dev/null'
done

# A name server that takes every query and answers none, on port 53 of a loopback address
# of its own, named by the resolv.conf of the daemon's mount namespace.
address="127.53.$(( RANDOM % 250 + 1 )).$(( RANDOM % 250 + 1 ))"
/usr/bin/python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 53))
while True:
    s.recv(512)
    open(sys.argv[2], "a").write("q\n")
' "$address" "$work/queries" &
printf 'nameserver %s\noptions timeout:30 attempts:5\n' "$address" > "$work/resolv.conf"
for _ in $(seq "$runs"); do
  rm -f "$work/queries"
  server=mail.never-answers.test command="echo pw"
  measure name-lookup '[ -s "$work/queries" ]' unshare --mount --propagation private /bin/sh -c \
    'mount --bind "$0" /etc/resolv.conf && exec "$@"' "$work/resolv.conf"
done
