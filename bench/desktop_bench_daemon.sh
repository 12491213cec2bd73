# Sourced by the desktop benchmarks: their test servers, daemon and display.

# The three programs of build folder $1 brought up to date: a build folder of this tree
# builds only what it is asked for. Reference builds given beside it are run as they are.
build_programs() { cmake --build "$1" --target wrenboxd wrenboxctl wrenbox-desktop >&2; }

# The test servers in a fresh scratch folder $work (removed, with every process in pids, when
# the script exits); servers.json at $servers, and `field NAME` reads one of its values.
start_bench_servers() {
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
}

# Once the benchmark's mail is in the test Dovecot: an account for it in a fresh home, the
# real wrenboxd of build folder $1 serving it, synced (its process id in $daemon), and a
# virtual X server as DISPLAY.
start_daemon_and_display() {
  local build=$1
  export HOME=$work/home XDG_CONFIG_HOME=$work/home/config XDG_DATA_HOME=$work/home/data XDG_CACHE_HOME=$work/home/cache
  mkdir -p "$XDG_CONFIG_HOME/wrenbox"
  local port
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

  local display
  display=:$((90 + RANDOM % 100))
  Xvfb "$display" -screen 0 1400x900x24 -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  export DISPLAY=$display
  unset WAYLAND_DISPLAY
  sleep 2
}
