#!/usr/bin/python3
"""Starts and stops the real mail servers the tests and benchmarks talk to.

    servers.py start DIR [--without-special-use | --without-uidplus | --recording |
                          --recording-without-list-status | --with-read-only-folder |
                          --with-inbox-namespace | --with-public-namespace]
                            make a test CA, start Dovecot (IMAP, IMAPS, LMTP) and the
                            SMTP server (plain+STARTTLS, implicit TLS, plain without TLS,
                            plain without SMTPUTF8) on free loopback ports; write
                            DIR/servers.json and print it.
                            With --without-special-use the usual mailboxes (Drafts, Sent,
                            Trash, Archive, Junk) exist but announce no special use, as
                            on servers that leave clients to go by the names.
                            With --without-uidplus the server announces neither UIDPLUS
                            nor MOVE, and records each IMAP session's input and output
                            in DIR/rawlog/USER/ (Dovecot's rawlog).
                            With --recording the server announces UIDPLUS and MOVE
                            (but not COMPRESS) and records each IMAP session as above.
                            With --recording-without-list-status the same, without
                            LIST-STATUS, as on servers where a mailbox's counts take a
                            STATUS of its own.
                            With --with-read-only-folder Dovecot runs its ACL plugin and
                            the user has a mailbox "ReadOnly" whose ACL (a dovecot-acl file
                            in its maildir folder) grants lookup, read and \\Seen only
                            (lrs), to its owner as well: the server answers PERMANENTFLAGS
                            (\\Seen) there and ignores a STORE of any other flag. Seed it
                            through its maildir folder (DIR/mail/USER/.ReadOnly/new).
                            With --with-inbox-namespace every folder lives under the
                            personal namespace "INBOX." with "." between levels, as on
                            Courier and Cyrus: INBOX.Sent (\\Sent) and the other usual
                            mailboxes, and a per-project INBOX.Archive.Sent beside them.
                            With --with-public-namespace there is also a public namespace
                            "Public/" that every user of the server shares (NAMESPACE
                            answers (("" "/")) NIL (("Public/" "/"))), holding Public/Sent
                            marked \\Sent; its maildir is DIR/public.
    servers.py stop DIR     stop both and wait until they are gone
    servers.py stop-imap DIR   stop Dovecot only (the IMAP server goes away)
    servers.py start-imap DIR  start Dovecot again on its former ports
    servers.py move-to-inbox-namespace DIR
                            stop Dovecot, put the user's folders under the personal
                            namespace "INBOX." with "." between levels (the same maildir:
                            Archive/Sent becomes INBOX.Archive.Sent), and start it again

Everything lives under DIR (configuration, sockets, state, maildirs, captured mail), so
several instances run side by side. Run with Debian's /usr/bin/python3: it is the one that
sees python3-aiosmtpd.
"""

import contextlib
import fcntl
import json
import os
import random
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
USER = "wren"
PASSWORD = "wren-secret"


def ephemeral_start():
    """The first port of the kernel's ephemeral range (32768 unless the system says otherwise)."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
        return low if low > 2048 else 32768
    except (OSError, ValueError, IndexError):
        return 32768


def claim(port):
    """A lock on a file named after the port, shared with the C++ tests' port picker, so no
    test running at once picks it too; the open descriptor holding it, or None when another
    process holds it."""
    directory = os.path.join(tempfile.gettempdir(), "wrenbox-test-ports")
    os.makedirs(directory, exist_ok=True)
    fd = os.open(os.path.join(directory, str(port)), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return fd
    except OSError:
        os.close(fd)
        return None


def bindable(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


@contextlib.contextmanager
def claimed_ports(count):
    """Distinct free ports below the ephemeral range, and the descriptors that claim them,
    open for the block.

    Not ports the kernel hands out: those are also the ones it gives every outgoing
    connection of the tests running beside, and one of those can take a port while
    Dovecot is stopped for a test, so that it cannot start on it again. A process that
    inherits the descriptors keeps the ports claimed after the block."""
    end = ephemeral_start()
    ports, claims = [], []
    try:
        for _ in range(1000):
            port = random.randrange(end // 2, end)
            if port not in ports and bindable(port) and (fd := claim(port)) is not None:
                ports.append(port)
                claims.append(fd)
                if len(ports) == count:
                    break
        else:
            raise RuntimeError("no free loopback ports below the ephemeral range")
        yield ports, claims
    finally:
        for fd in claims:
            os.close(fd)


def run(argv, log_path=None):
    """Runs a command to its end; its error output goes to a file, never to a pipe, since
    Dovecot's master forks into the background holding the descriptors it was given."""
    with open(log_path or os.devnull, "ab") as log:
        result = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    if result.returncode != 0:
        detail = open(log_path).read() if log_path else ""
        raise RuntimeError(f"{' '.join(argv)} failed ({result.returncode}) {detail}")


def make_ca(tls_dir, log_path):
    """A CA made for this run, and a server certificate for the name localhost only, so that
    a client that reaches the server as 127.0.0.1 must refuse it."""
    os.makedirs(tls_dir, exist_ok=True)
    p = lambda name: os.path.join(tls_dir, name)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run(["openssl", "req", "-x509", *ec, "-keyout", p("ca.key"), "-out", p("ca.pem"), "-days", "2",
         "-subj", "/CN=WrenBox test CA"], log_path)
    run(["openssl", "req", *ec, "-keyout", p("server.key"), "-out", p("server.csr"), "-subj", "/CN=localhost"], log_path)
    with open(p("ext.cnf"), "w") as f:
        f.write("subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n"
                "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n")
    run(["openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
         "-CAcreateserial", "-out", p("server.pem"), "-days", "2", "-extfile", p("ext.cnf")], log_path)
    os.chmod(p("server.key"), 0o600)
    return p("ca.pem"), p("server.pem"), p("server.key")


DOVECOT_CONF = """\
base_dir = {root}/run
state_dir = {root}/state
instance_name = wrenbox-test-{imap}
listen = 127.0.0.1
protocols = imap lmtp
log_path = {root}/dovecot.log
info_log_path = {root}/dovecot.log
ssl = yes
ssl_cert = <{cert}
ssl_key = <{key}
ssl_min_protocol = TLSv1.2
disable_plaintext_auth = no
auth_mechanisms = plain login
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {root}/passwd
}}
userdb {{
  driver = static
  args = uid=mail gid=mail home={root}/home/%u
}}
first_valid_uid = 1
first_valid_gid = 1
mail_location = maildir:{root}/mail/%u
mail_plugins = $mail_plugins zlib{acl_plugin}
namespace inbox {{
  inbox = yes
  separator = {separator}
  prefix = {prefix}
{mailboxes}
}}
{public_namespace}
protocol imap {{
  mail_plugins = $mail_plugins imap_zlib{imap_acl_plugin}
  mail_max_userip_connections = 200
{imap_extra}
}}
service imap-login {{
  inet_listener imap {{
    address = 127.0.0.1
    port = {imap}
  }}
  inet_listener imaps {{
    address = 127.0.0.1
    port = {imaps}
    ssl = yes
  }}
}}
service lmtp {{
  inet_listener lmtp {{
    address = 127.0.0.1
    port = {lmtp}
  }}
}}
{plugin_settings}
service anvil {{
  chroot =
}}
service imap-login {{
  chroot =
}}
"""


# Dovecot's own list without UIDPLUS and MOVE; it still answers both if asked, so the
# rawlog shows whether a client did (without COMPRESS, which would leave it unreadable).
REDUCED_CAPABILITIES = """\
  imap_capability = IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE SORT LITERAL+ NAMESPACE CHILDREN \
UNSELECT LIST-EXTENDED LIST-STATUS SPECIAL-USE CONDSTORE QRESYNC ESEARCH SEARCHRES
  rawlog_dir = {root}/rawlog/%u"""

# The same list with UIDPLUS and MOVE, for counting what a client sends a full server.
RECORDING_CAPABILITIES = REDUCED_CAPABILITIES.replace("SEARCHRES", "SEARCHRES UIDPLUS MOVE")
# And without LIST-STATUS, for counting what it sends a server that gives no counts in a listing.
RECORDING_WITHOUT_LIST_STATUS_CAPABILITIES = RECORDING_CAPABILITIES.replace(" LIST-STATUS", "")


# The ACL plugin with per-mailbox dovecot-acl files, and a mailbox whose file grants the
# user (its owner, who otherwise has every right) lookup, read and \\Seen alone.
ACL_PLUGIN_SETTINGS = """\
plugin {
  acl = vfile
}"""
READ_ONLY_FOLDER = "ReadOnly"
READ_ONLY_RIGHTS = f"owner lrs\nuser={USER} lrs\n"


def make_read_only_folder(root):
    folder = os.path.join(root, "mail", USER, "." + READ_ONLY_FOLDER)
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(folder, sub), exist_ok=True)
    with open(os.path.join(folder, "dovecot-acl"), "w") as f:
        f.write(READ_ONLY_RIGHTS)


def mailbox_config(with_special_use, with_inbox_namespace=False):
    """The usual mailboxes of the inbox namespace, created on first login (their names
    relative to the namespace's prefix)."""
    blocks = []
    for name in ("Drafts", "Sent", "Trash", "Archive", "Junk"):
        use = f"    special_use = \\{name}\n" if with_special_use else ""
        blocks.append(f"  mailbox {name} {{\n{use}    auto = create\n  }}")
    if with_inbox_namespace:
        blocks.append('  mailbox "Archive.Sent" {\n    auto = create\n  }')
    return "\n".join(blocks)


# A namespace every user of the server shares, with a Sent folder the server marks \Sent.
PUBLIC_NAMESPACE = """\
namespace public {{
  type = public
  separator = /
  prefix = Public/
  location = maildir:{root}/public
  list = yes
  subscriptions = no
  mailbox Sent {{
    special_use = \\Sent
    auto = create
  }}
}}"""

# The inbox namespace's layout lines as start writes them: the root, or under "INBOX.".
ROOT_LAYOUT = "  separator = /\n  prefix = \n"
INBOX_LAYOUT = "  separator = .\n  prefix = INBOX.\n"


def wait_for_greeting(port, deadline, pid=None, tls=False):
    """Connects until the server greets (or, on a TLS port, accepts); no fixed sleeps,
    only retries after a refused connect, with a short poll between them."""
    while True:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                if tls or s.recv(1):
                    return
        except OSError:
            pass
        if pid is not None:
            try:
                os.kill(pid, 0)
            except OSError:
                raise RuntimeError(f"server on port {port} exited before it listened")
        if time.monotonic() > deadline:
            raise RuntimeError(f"server on port {port} did not answer in time")
        time.sleep(0.01)


def start(root, with_special_use=True, attempts=3, with_uidplus=True, with_read_only_folder=False,
          recording=False, with_inbox_namespace=False, with_public_namespace=False, with_list_status=True):
    """Starts both servers; ports are picked free but another process can take one before
    the server binds it, so a failed start is stopped and tried again on new ports."""
    for attempt in range(attempts):
        try:
            return start_once(root, with_special_use, with_uidplus, with_read_only_folder, recording,
                              with_inbox_namespace, with_public_namespace, with_list_status)
        except RuntimeError:
            stop(root)
            if attempt == attempts - 1:
                raise


def start_once(root, with_special_use, with_uidplus=True, with_read_only_folder=False, recording=False,
               with_inbox_namespace=False, with_public_namespace=False, with_list_status=True):
    root = os.path.abspath(root)
    for sub in ("run", "state", "mail", "home", "capture", "public"):
        os.makedirs(os.path.join(root, sub), exist_ok=True)
    os.chmod(root, 0o755)
    owned = [os.path.join(root, "mail"), os.path.join(root, "home"), os.path.join(root, "public")]
    if not with_uidplus or recording:
        os.makedirs(os.path.join(root, "rawlog", USER), exist_ok=True)
        owned.append(os.path.join(root, "rawlog"))
    if with_read_only_folder:
        make_read_only_folder(root)
    subprocess.run(["chown", "-R", "mail:mail", *owned], check=False)
    ca, cert, key = make_ca(os.path.join(root, "tls"), os.path.join(root, "openssl.log"))
    with claimed_ports(7) as (ports, claims):
        imap, imaps, lmtp, smtp, smtps, smtp_plain, smtp_ascii = ports
        with open(os.path.join(root, "passwd"), "w") as f:
            f.write(f"{USER}:{{PLAIN}}{PASSWORD}::::::\n")
        with open(os.path.join(root, "dovecot.conf"), "w") as f:
            f.write(DOVECOT_CONF.format(root=root, cert=cert, key=key, imap=imap, imaps=imaps, lmtp=lmtp,
                                        separator="." if with_inbox_namespace else "/",
                                        prefix="INBOX." if with_inbox_namespace else "",
                                        mailboxes=mailbox_config(with_special_use, with_inbox_namespace),
                                        public_namespace=(PUBLIC_NAMESPACE.format(root=root)
                                                          if with_public_namespace else ""),
                                        imap_extra=(RECORDING_WITHOUT_LIST_STATUS_CAPABILITIES
                                                    if recording and not with_list_status
                                                    else RECORDING_CAPABILITIES if recording
                                                    else "" if with_uidplus
                                                    else REDUCED_CAPABILITIES).format(root=root),
                                        acl_plugin=" acl" if with_read_only_folder else "",
                                        imap_acl_plugin=" imap_acl" if with_read_only_folder else "",
                                        plugin_settings=ACL_PLUGIN_SETTINGS if with_read_only_folder else ""))
        run(["dovecot", "-c", os.path.join(root, "dovecot.conf")], os.path.join(root, "dovecot.start.log"))

        smtp_log = open(os.path.join(root, "smtp.log"), "w")
        proc = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "smtp_server.py"), "--cert", cert, "--key", key,
             "--capture", os.path.join(root, "capture"), "--user", USER, "--passwd", os.path.join(root, "passwd"),
             "--starttls-port", str(smtp), "--tls-port", str(smtps), "--plain-port", str(smtp_plain),
             "--ascii-port", str(smtp_ascii),
             "--lmtp-port", str(lmtp)],
            stdout=smtp_log, stderr=subprocess.STDOUT, start_new_session=True,
            # The SMTP server lives as long as both servers do: it keeps the ports claimed,
            # Dovecot's too, while Dovecot is stopped and started again on them.
            pass_fds=claims)
    with open(os.path.join(root, "smtp.pid"), "w") as f:
        f.write(str(proc.pid))

    deadline = time.monotonic() + 20
    for port in (imap, lmtp):
        wait_for_greeting(port, deadline)
    wait_for_greeting(imaps, deadline, tls=True)
    for port in (smtp, smtp_plain, smtp_ascii):
        wait_for_greeting(port, deadline, proc.pid)
    wait_for_greeting(smtps, deadline, proc.pid, tls=True)
    info = {
        "root": root, "user": USER, "password": PASSWORD, "ca_file": ca,
        "imap_port": imap, "imaps_port": imaps, "lmtp_port": lmtp,
        "smtp_starttls_port": smtp, "smtp_tls_port": smtps, "smtp_plain_port": smtp_plain,
        "smtp_ascii_port": smtp_ascii,
        "maildir": os.path.join(root, "mail", USER), "capture_dir": os.path.join(root, "capture"),
        "dovecot_conf": os.path.join(root, "dovecot.conf"),
    }
    with open(os.path.join(root, "servers.json"), "w") as f:
        json.dump(info, f, indent=1)
    print(json.dumps(info))


def is_gone(pid):
    """True once the process has exited; a zombie counts as gone, since its reaper (init in
    a container) may take its time."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def wait_gone(pid, deadline):
    while time.monotonic() < deadline:
        if is_gone(pid):
            return True
        time.sleep(0.01)
    return False


def stop_imap(root):
    """Stops Dovecot alone and waits until it is gone, for tests of a server that goes away."""
    root = os.path.abspath(root)
    stop_dovecot(root, time.monotonic() + 10)


def start_imap(root):
    """Starts Dovecot again with its configuration, so on the ports it had."""
    root = os.path.abspath(root)
    info = json.load(open(os.path.join(root, "servers.json")))
    run(["dovecot", "-c", info["dovecot_conf"]], os.path.join(root, "dovecot.start.log"))
    deadline = time.monotonic() + 20
    for port in (info["imap_port"], info["lmtp_port"]):
        wait_for_greeting(port, deadline)
    wait_for_greeting(info["imaps_port"], deadline, tls=True)


def move_to_inbox_namespace(root):
    """Moves the user's folders under "INBOX." while the servers run, as an administrator
    who changes the layout between two sessions: Dovecot goes away and comes back with it."""
    root = os.path.abspath(root)
    info = json.load(open(os.path.join(root, "servers.json")))
    conf = open(info["dovecot_conf"]).read()
    if ROOT_LAYOUT not in conf:
        raise RuntimeError("the user's folders are not at the root")
    stop_imap(root)
    with open(info["dovecot_conf"], "w") as f:
        f.write(conf.replace(ROOT_LAYOUT, INBOX_LAYOUT, 1))
    start_imap(root)


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                    found.append(int(entry))
        except (OSError, ValueError, IndexError):
            pass
    return found


def stop_dovecot(root, deadline):
    """Stops the master and every process it started: a mail process left serving an open
    connection would keep the server reachable for its client."""
    master = os.path.join(root, "run", "master.pid")
    if os.path.exists(master):
        pid = int(open(master).read().strip())
        children = children_of(pid)
        try:
            os.kill(pid, signal.SIGTERM)
        except OSError:
            pass
        if not wait_gone(pid, deadline):
            os.kill(pid, signal.SIGKILL)
        for child in children:
            if not wait_gone(child, time.monotonic() + 1):
                try:
                    os.kill(child, signal.SIGKILL)
                except OSError:
                    pass
                wait_gone(child, deadline)
        if os.path.exists(master):  # Dovecot removes it itself when it exits in time
            os.unlink(master)


def stop(root):
    root = os.path.abspath(root)
    deadline = time.monotonic() + 10
    stop_dovecot(root, deadline)
    smtp_pid = os.path.join(root, "smtp.pid")
    if os.path.exists(smtp_pid):
        pid = int(open(smtp_pid).read().strip())
        try:
            os.killpg(pid, signal.SIGTERM)
        except OSError:
            pass
        if not wait_gone(pid, deadline):
            os.killpg(pid, signal.SIGKILL)
        os.unlink(smtp_pid)


if __name__ == "__main__":
    args = sys.argv[1:]
    variant = args[2] if args[0:1] == ["start"] and len(args) == 3 else None
    commands = {"start": start, "stop": stop, "stop-imap": stop_imap, "start-imap": start_imap,
                "move-to-inbox-namespace": move_to_inbox_namespace}
    if (len(args) != (3 if variant else 2) or args[0] not in commands
            or variant not in (None, "--without-special-use", "--without-uidplus", "--recording",
                               "--recording-without-list-status", "--with-read-only-folder",
                               "--with-inbox-namespace", "--with-public-namespace")):
        sys.exit(__doc__)
    try:
        if variant:
            start(args[1], with_special_use=variant != "--without-special-use",
                  with_uidplus=variant != "--without-uidplus",
                  with_read_only_folder=variant == "--with-read-only-folder",
                  recording=variant in ("--recording", "--recording-without-list-status"),
                  with_list_status=variant != "--recording-without-list-status",
                  with_inbox_namespace=variant == "--with-inbox-namespace",
                  with_public_namespace=variant == "--with-public-namespace")
        else:
            commands[args[0]](args[1])
    except RuntimeError as e:
        sys.exit(str(e))
