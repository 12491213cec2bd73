#!/usr/bin/python3
"""The daemon's start over a queue of waiting changes, its account's server out of reach.

    start_with_waiting_changes.py prepare WRENBOXD DIR [CHANGES]
        Makes DIR/snapshot: an accounts file whose one account's IMAP server refuses every
        connection (a closed loopback port), and the store WRENBOXD makes at its first
        start, with CHANGES (default 5000) changes queued and never tried: stars in the
        INBOX, moves from it into Archive, deletes in Projects, read marks in Later.
    start_with_waiting_changes.py run WRENBOXD DIR
        Copies DIR/snapshot to DIR/run, starts WRENBOXD over it and prints how long the
        daemon took from its start to its first answer of a folder list (ListMailboxes over
        gRPC), and how many lines it logged until then; then stops it. Each run starts from
        the same files, so runs of two builds alternate fairly.

Uses Debian's python3 with python3-grpcio (the project's independent gRPC client).
"""
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import time
import uuid
import zlib

import grpc

LIST_MAILBOXES = "/wrenbox.v1.Wrenbox/ListMailboxes"
WORK = b"\n\x04work"  # ListMailboxesRequest{account_id: "work"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def environment(root):
    env = dict(os.environ)
    env.update({"XDG_CONFIG_HOME": os.path.join(root, "config"), "XDG_DATA_HOME": os.path.join(root, "data"),
                "HOME": root, "WRENBOX_LOG": "info"})
    return env


def start(binary, root, log):
    address = "127.0.0.1:%d" % free_port()
    daemon = subprocess.Popen([binary, "--listen", address], env=environment(root), stdout=subprocess.DEVNULL,
                              stderr=log)
    return daemon, address


def first_answer(address, bound=60.0):
    """Seconds until the daemon answered a folder list: its port is tried every 2 ms, and
    once it takes a connection the list is asked on a new channel (a channel that met a
    closed port waits out gRPC's reconnect back-off, which would time the client)."""
    started = time.monotonic()
    host, port = address.rsplit(":", 1)
    while True:
        if time.monotonic() - started > bound:
            raise SystemExit("the daemon did not listen within %.0f s" % bound)
        try:
            socket.create_connection((host, int(port)), timeout=1.0).close()
            break
        except OSError:
            time.sleep(0.002)
    with grpc.insecure_channel(address, options=[("grpc.enable_http_proxy", 0)]) as channel:
        channel.unary_unary(LIST_MAILBOXES)(WORK, timeout=bound, wait_for_ready=True)
    return time.monotonic() - started


def stop(daemon):
    daemon.send_signal(signal.SIGTERM)
    try:
        daemon.wait(timeout=30)
    except subprocess.TimeoutExpired:
        daemon.kill()
        daemon.wait()


def prepare(binary, directory, changes):
    root = os.path.join(directory, "snapshot")
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(os.path.join(root, "config", "wrenbox"))
    with open(os.path.join(root, "config", "wrenbox", "accounts.toml"), "w") as f:
        f.write('[[accounts]]\nid = "work"\nidentity = "wren@localhost"\n'
                '[accounts.imap]\nserver_hostname = "127.0.0.1"\nserver_username = "wren"\nserver_port = %d\n'
                'server_password = { type = "raw", value = "secret" }\n'
                '[accounts.smtp]\nserver_hostname = "127.0.0.1"\nserver_username = "wren"\nserver_port = %d\n'
                'security = "none"\nserver_password = { type = "raw", value = "secret" }\n'
                % (free_port(), free_port()))
    with open(os.path.join(directory, "prepare.log"), "w") as log:
        daemon, address = start(binary, root, log)
        first_answer(address)
        stop(daemon)
    database = sqlite3.connect(os.path.join(root, "data", "wrenbox", "wrenbox.sqlite3"))
    columns = {row[1] for row in database.execute("PRAGMA table_info(pending_operations)")}
    now = int(time.time())
    shapes = [("set_flags", "INBOX", None), ("move_message", "INBOX", "Archive"),
              ("delete_message", "Projects", None), ("set_flags", "Later", None)]
    for number in range(changes):
        kind, mailbox, destination = shapes[number % len(shapes)] if number % 10 < 9 else shapes[1]
        row = {"id": str(uuid.UUID(int=number + 1)), "account_id": "work", "kind": kind, "status": "queued",
               "source_mailbox_hash": mailbox_hash(mailbox), "destination_mailbox": destination or "",
               "destination_mailbox_hash": mailbox_hash(destination) if destination else "",
               "envelope_hash": str(1000000 + number), "seen": 1 if mailbox == "Later" else None,
               "flagged": 1 if kind == "set_flags" and mailbox == "INBOX" else None, "attempts": 0,
               "max_attempts": 3, "created_at": now, "updated_at": now, "next_attempt_at": now}
        if "copy_key" in columns and kind == "move_message":
            row["copy_key"] = str(2000000 + number)
        names = ", ".join(row)
        database.execute("INSERT INTO pending_operations (%s) VALUES (%s)" % (names, ", ".join("?" * len(row))),
                         list(row.values()))
    database.commit()
    database.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    database.close()


def mailbox_hash(name):
    # Any stable text serves: the out-of-reach server is never asked, and no folder is cached.
    return str(zlib.crc32(name.encode())) if name else None


def run(binary, directory):
    root = os.path.join(directory, "run")
    shutil.rmtree(root, ignore_errors=True)
    shutil.copytree(os.path.join(directory, "snapshot"), root)
    log_path = os.path.join(directory, "run.log")
    with open(log_path, "w") as log:
        daemon, address = start(binary, root, log)
        seconds = first_answer(address)
        with open(log_path) as written:
            lines = sum(1 for _ in written)
        stop(daemon)
    print("first_answer_ms=%.1f log_lines_until_then=%d" % (seconds * 1000, lines))


if __name__ == "__main__":
    if len(sys.argv) >= 4 and sys.argv[1] == "prepare":
        prepare(sys.argv[2], sys.argv[3], int(sys.argv[4]) if len(sys.argv) > 4 else 5000)
    elif len(sys.argv) == 4 and sys.argv[1] == "run":
        run(sys.argv[2], sys.argv[3])
    else:
        raise SystemExit(__doc__)
