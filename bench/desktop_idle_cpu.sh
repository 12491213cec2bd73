#!/usr/bin/env bash
# What an idle main window costs: the real wrenbox-desktop on a virtual X server, beside the
# real wrenboxd holding a synced Inbox of the test Dovecot, left alone with its newest
# message shown. After a settling time, top samples the window's web process (WebKit's
# WebKitWebProcess, which runs the front-end) and the daemon over one interval and prints
# their share of one core.
#
#   bench/desktop_idle_cpu.sh BUILD_DIR [SECONDS]      (run by hand, from the repository)
#
# BUILD_DIR holds the built programs (build or build-asan); SECONDS is the sampled interval
# (default 60). Needs Xvfb and the test servers' Debian packages.
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-60}
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
chmod 755 "$work"  # Dovecot reads its files as the mail user
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  /usr/bin/python3 "$here/scripts/testservers/servers.py" stop "$work/servers" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

/usr/bin/python3 "$here/scripts/testservers/servers.py" start "$work/servers" >/dev/null
servers=$work/servers/servers.json
field() { /usr/bin/python3 -c "import json,sys; print(json.load(open('$servers'))['$1'])"; }

# Forty messages in the Inbox, the newest one unread.
for i in $(seq 1 40); do
  printf 'From: Sender %s <sender%s@example.org>\r\nTo: Wren Tester <wren@localhost>\r\nSubject: Message number %s\r\nDate: Mon, 1 Apr 2024 %02d:%02d:00 +0000\r\nMessage-ID: <idle-%s@example.org>\r\n\r\nBody of message %s.\r\n' \
    "$i" "$i" "$i" $((i / 60)) $((i % 60)) "$i" "$i" >"$work/message.eml"
  flags='\Seen'
  [[ $i == 40 ]] && flags=''
  /usr/bin/python3 "$here/scripts/testservers/imapctl.py" "$servers" append INBOX "$flags" "$work/message.eml" >/dev/null
done

export HOME=$work/home XDG_CONFIG_HOME=$work/home/config XDG_DATA_HOME=$work/home/data XDG_CACHE_HOME=$work/home/cache
mkdir -p "$XDG_CONFIG_HOME/wrenbox"
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$XDG_CONFIG_HOME/wrenbox/accounts.toml" <<EOF
[daemon]
listen_addr = "127.0.0.1:$port"

[[accounts]]
id = "wren"
display_name = "Wren"
identity = "Wren Tester <wren@localhost>"

[accounts.imap]
server_hostname = "localhost"
server_username = "$(field user)"
server_port = $(field imaps_port)
server_password = { type = "raw", value = "$(field password)" }

[accounts.smtp]
server_hostname = "localhost"
server_username = "$(field user)"
server_port = $(field smtp_plain_port)
security = "none"
server_password = { type = "raw", value = "$(field password)" }
EOF
chmod 600 "$XDG_CONFIG_HOME/wrenbox/accounts.toml"

export SSL_CERT_FILE=$(field ca_file) WRENBOXD_ENDPOINT=http://127.0.0.1:$port WRENBOXD_AUTOSTART=off
export ASAN_OPTIONS=detect_leaks=0
"$build/wrenboxd/wrenboxd" 2>"$work/daemon.log" &
pids+=($!)
daemon=$!
until "$build/wrenboxctl/wrenboxctl" sync >/dev/null 2>&1; do sleep 0.5; done

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1400x900x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
export DISPLAY=$display
unset WAYLAND_DISPLAY
sleep 2
"$build/desktop/native/shell/wrenbox-desktop" 2>"$work/desktop.log" &
pids+=($!)
desktop=$!

# The window starts its web process, loads its lists and shows the newest message; let it
# settle before sampling.
web=
for _ in $(seq 1 120); do
  web=$(pgrep -d, -f WebKitWebProcess -P "$desktop" || true)
  [[ -n $web ]] && break
  sleep 1
done
if [[ -z $web ]]; then
  echo "no web process of the window; its log:" >&2
  cat "$work/desktop.log" >&2
  exit 1
fi
sleep 45
echo "sampling ${seconds}s: web process(es) $web, daemon $daemon, desktop $desktop"
top -b -d "$seconds" -n 2 -p "$web,$daemon,$desktop" | awk -v n=0 '/^top -/{n++} n==2 && $1 ~ /^[0-9]+$/ {printf "%-18s pid %-8s %5s %% of a core\n", $12, $1, $9}'
