#!/usr/bin/python3
"""Measures what a client that reconnects as soon as it is refused costs the daemon: runs
the daemon with room for one connection, holds that one, then reconnects in a loop for a
few seconds. Prints refusals seen, refusals per second, how each ended, and the daemon's
CPU seconds. Usage: /usr/bin/python3 bench/refused_client_loop.py <wrenboxd> [seconds]"""
import os, socket, subprocess, sys, tempfile, time

binary = sys.argv[1]
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 3.0
home = tempfile.mkdtemp()
s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
env = {"PATH": os.environ["PATH"], "HOME": home, "XDG_CONFIG_HOME": home + "/c", "XDG_DATA_HOME": home + "/d",
       "WRENBOXD_MAX_CONNECTIONS": "1", "ASAN_OPTIONS": "detect_leaks=0"}
daemon = subprocess.Popen([binary, "--listen", f"127.0.0.1:{port}"], env=env, stderr=subprocess.PIPE)
hello = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"
while True:
    try:
        holder = socket.create_connection(("127.0.0.1", port)); break
    except OSError:
        time.sleep(0.05)
holder.sendall(hello); holder.recv(100)

def cpu():
    fields = open(f"/proc/{daemon.pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

cpu_before = cpu()
refused = resets = orderly = 0
end = time.monotonic() + seconds
while time.monotonic() < end:
    c = socket.create_connection(("127.0.0.1", port))
    c.sendall(hello)
    data = b""
    try:
        while True:
            got = c.recv(4096)
            if not got:
                orderly += 1; break
            data += got
    except ConnectionResetError:
        resets += 1
    if b"too many connections" in data:
        refused += 1
    c.close()
cpu_used = cpu() - cpu_before
daemon.terminate(); daemon.wait()
print(f"{refused} refusals in {seconds:.0f} s ({refused / seconds:.0f}/s): {orderly} ended with FIN, {resets} with a reset; "
      f"daemon CPU {cpu_used:.2f} s")
