"""End-to-end check of wrenboxd with an independent client: Debian's python3-grpcio and
stubs generated from wrenbox.proto. Starts the real daemon with private directories on a
free loopback port, calls Health, GetVersion and the two settings methods, and stops it
with SIGTERM. The mail tests run the daemon against the harness's real Dovecot and SMTP
server (scripts/testservers), seeded and checked with its independent IMAP client.

Usage: python_client_e2e.py <path to wrenboxd>   (PYTHONPATH holds the generated stubs)
"""

import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import grpc

from wrenbox.v1 import wrenbox_pb2, wrenbox_pb2_grpc

WRENBOXD = sys.argv.pop(1) if len(sys.argv) > 1 else "wrenboxd"
PATIENCE = 30


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Daemon:
    """The daemon as a child process whose standard error is collected as it arrives."""

    def __init__(self, root, extra_env=None):
        self.address = "127.0.0.1:%d" % free_port()
        env = {
            "PATH": "/usr/bin:/bin",
            "XDG_CONFIG_HOME": os.path.join(root, "config"),
            "XDG_DATA_HOME": os.path.join(root, "data"),
            "HOME": root,
        }
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        env.update(extra_env or {})
        self.accounts_file = os.path.join(root, "config", "wrenbox", "accounts.toml")
        self.process = subprocess.Popen(
            [WRENBOXD, "--listen", self.address], env=env, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stderr:
            with self.changed:
                self.lines.append(line)
                self.changed.notify_all()

    def wait_for_line(self, text):
        with self.changed:
            return self.changed.wait_for(lambda: any(text in l for l in self.lines), PATIENCE)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        status = self.process.wait(PATIENCE)
        self.reader.join(PATIENCE)
        return status


class DaemonTestCase(unittest.TestCase):
    """A fresh daemon with private directories and a channel to it, per test."""

    def setUp(self):
        self.root = tempfile.TemporaryDirectory()
        self.addCleanup(self.root.cleanup)
        self.write_accounts()
        # The free port is only free until something else on this busy machine takes it:
        # a daemon that could not bind is started again on another.
        for _ in range(3):
            self.daemon = Daemon(self.root.name, self.daemon_env())
            self.channel = grpc.insecure_channel(self.daemon.address, options=[
                ("grpc.enable_http_proxy", 0),
                # Retry the connection often while the daemon starts, not after a backoff
                # that outgrows the patience.
                ("grpc.initial_reconnect_backoff_ms", 100),
                ("grpc.max_reconnect_backoff_ms", 1000)])
            # A cleanup, unlike tearDown, also runs when this set-up fails.
            self.addCleanup(self.end_daemon, self.daemon, self.channel)
            if self.wait_until_serving():
                break
        else:
            self.fail("no free port was left free long enough for the daemon")
        self.stub = wrenbox_pb2_grpc.WrenboxStub(self.channel)

    def wait_until_serving(self):
        """True once the channel is ready, False if the daemon ended unable to bind. Any other
        end, or no answer within the patience, fails the test with what the daemon printed."""
        ready = grpc.channel_ready_future(self.channel)
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            try:
                ready.result(timeout=0.2)
                return True
            except grpc.FutureTimeoutError:
                pass
            if self.daemon.process.poll() is not None:
                self.daemon.reader.join(PATIENCE)
                if "Address already in use" in "".join(self.daemon.lines):
                    return False
                self.fail("wrenboxd ended with status %d before serving:\n%s"
                          % (self.daemon.process.returncode, "".join(self.daemon.lines)))
        ready.cancel()
        self.fail("wrenboxd did not serve on %s within %d s; it printed:\n%s"
                  % (self.daemon.address, PATIENCE, "".join(self.daemon.lines)))

    def write_accounts(self):
        pass

    def daemon_env(self):
        return {}

    @staticmethod
    def end_daemon(daemon, channel):
        channel.close()
        if daemon.process.poll() is None:
            daemon.process.kill()
            daemon.process.wait()
        daemon.reader.join(PATIENCE)
        daemon.process.stderr.close()


class SettingsEndToEnd(DaemonTestCase):
    def test_health_version_and_settings(self):
        self.assertEqual(self.stub.Health(wrenbox_pb2.HealthRequest(), timeout=PATIENCE).status, "ok")
        self.assertEqual(self.stub.GetVersion(wrenbox_pb2.GetVersionRequest(), timeout=PATIENCE).version, "0.1.2")

        settings = self.stub.GetDaemonSettings(wrenbox_pb2.GetDaemonSettingsRequest(), timeout=PATIENCE)
        self.assertTrue(settings.HasField("settings"))
        self.assertEqual(settings.settings.inbox_fetch_interval_seconds, 300)
        self.assertFalse(os.path.exists(self.daemon.accounts_file))

        updated = self.stub.UpdateDaemonSettings(
            wrenbox_pb2.UpdateDaemonSettingsRequest(inbox_fetch_interval_seconds=60), timeout=PATIENCE)
        self.assertEqual(updated.settings.inbox_fetch_interval_seconds, 60)
        self.assertEqual(
            self.stub.GetDaemonSettings(wrenbox_pb2.GetDaemonSettingsRequest(), timeout=PATIENCE)
            .settings.inbox_fetch_interval_seconds, 60)
        with open(self.daemon.accounts_file) as f:
            self.assertIn('sync_interval = "1m"', f.read())
        self.assertTrue(self.daemon.wait_for_line("Updated automatic INBOX fetch interval seconds=60"))

        with self.assertRaises(grpc.RpcError) as refused:
            self.stub.UpdateDaemonSettings(
                wrenbox_pb2.UpdateDaemonSettingsRequest(inbox_fetch_interval_seconds=0), timeout=PATIENCE)
        self.assertEqual(refused.exception.code(), grpc.StatusCode.INVALID_ARGUMENT)
        self.assertEqual(refused.exception.details(), "Inbox fetch interval must be at least 1 second")

        self.assertEqual(self.daemon.stop(), 0)
        self.assertTrue(self.daemon.wait_for_line("Received SIGTERM shutdown signal"))
        self.assertTrue(self.daemon.wait_for_line("wrenboxd stopped"))

    def test_unknown_method_is_unimplemented(self):
        call = self.channel.unary_unary("/wrenbox.v1.Wrenbox/health")
        with self.assertRaises(grpc.RpcError) as refused:
            call(b"", timeout=PATIENCE)
        self.assertEqual(refused.exception.code(), grpc.StatusCode.UNIMPLEMENTED)
        self.assertEqual(self.daemon.stop(), 0)


class MailEndToEnd(DaemonTestCase):
    """The mail methods as an independent client sees them, on an empty mail cache."""

    def refused(self, method, request):
        with self.assertRaises(grpc.RpcError) as raised:
            method(request, timeout=PATIENCE)
        return raised.exception.code(), raised.exception.details()

    def test_accounts_outbox_and_checks(self):
        self.assertEqual(len(self.stub.ListAccounts(wrenbox_pb2.ListAccountsRequest(), timeout=PATIENCE).accounts), 0)
        os.makedirs(os.path.dirname(self.daemon.accounts_file), exist_ok=True)
        with open(self.daemon.accounts_file, "w") as f:
            f.write('[[accounts]]\nid = "work"\ndisplay_name = "Work"\nidentity = "Ann <ann@example.org>"\n')
        accounts = self.stub.ListAccounts(wrenbox_pb2.ListAccountsRequest(), timeout=PATIENCE).accounts
        self.assertEqual([(a.id, a.display_name, a.identity) for a in accounts],
                         [("work", "Work", "Ann <ann@example.org>")])

        queued = self.stub.EnqueueSend(
            wrenbox_pb2.EnqueueSendRequest(account_id="work", to=["bob@example.org"], subject="Hi", body="Hello"),
            timeout=PATIENCE)
        self.assertEqual(len(queued.outbox_id), 36)
        entries = self.stub.ListOutbox(wrenbox_pb2.ListOutboxRequest(account_id="work"), timeout=PATIENCE).entries
        self.assertEqual([(e.id, e.status, e.attempts) for e in entries], [(queued.outbox_id, "queued", 0)])
        self.assertNotIn(b"Hello", entries[0].SerializeToString())

        self.assertEqual(
            self.refused(self.stub.EnqueueSend, wrenbox_pb2.EnqueueSendRequest(account_id="work")),
            (grpc.StatusCode.INVALID_ARGUMENT, "At least one recipient is required"))
        self.assertEqual(
            self.refused(self.stub.ListMessages, wrenbox_pb2.ListMessagesRequest(account_id=" ")),
            (grpc.StatusCode.INVALID_ARGUMENT, "account_id is required"))
        self.assertEqual(
            self.refused(self.stub.CopyMessage, wrenbox_pb2.CopyMessageRequest(account_id="work")),
            (grpc.StatusCode.INVALID_ARGUMENT, "source_mailbox_hash is required"))
        self.assertEqual(
            self.refused(self.stub.SetFlags, wrenbox_pb2.SetFlagsRequest(
                account_id="work", mailbox_hash="1", envelope_hash="2")),
            (grpc.StatusCode.INVALID_ARGUMENT, "At least one flag change is required"))
        self.assertEqual(
            self.refused(self.stub.Sync, wrenbox_pb2.SyncRequest(account_id="nobody")),
            (grpc.StatusCode.NOT_FOUND, "No account configured with id `nobody`"))

        self.assertEqual(len(self.stub.ListMessages(
            wrenbox_pb2.ListMessagesRequest(account_id="work"), timeout=PATIENCE).messages), 0)
        self.assertEqual(len(self.stub.ListPendingOperations(
            wrenbox_pb2.ListPendingOperationsRequest(), timeout=PATIENCE).operations), 0)
        self.assertEqual(self.daemon.stop(), 0)


TESTSERVERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testservers")


class MailServersEndToEnd(DaemonTestCase):
    """Sync, a replayed change and a delivery through the real servers."""

    @classmethod
    def setUpClass(cls):
        cls.servers_dir = tempfile.mkdtemp(prefix="wrenbox-servers-")
        subprocess.run(["/usr/bin/python3", os.path.join(TESTSERVERS, "servers.py"), "start", cls.servers_dir],
                       check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(cls.servers_dir, "servers.json")) as f:
            cls.servers = json.load(f)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["/usr/bin/python3", os.path.join(TESTSERVERS, "servers.py"), "stop", cls.servers_dir],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["rm", "-rf", cls.servers_dir], check=True)

    def imapctl(self, *arguments):
        return subprocess.run(
            ["/usr/bin/python3", os.path.join(TESTSERVERS, "imapctl.py"),
             os.path.join(self.servers_dir, "servers.json")] + list(arguments),
            check=True, capture_output=True, text=True).stdout

    def daemon_env(self):
        return {"SSL_CERT_FILE": self.servers["ca_file"]}

    def write_accounts(self):
        s = self.servers
        path = os.path.join(self.root.name, "config", "wrenbox", "accounts.toml")
        os.makedirs(os.path.dirname(path))
        with open(path, "w") as f:
            f.write(
                '[[accounts]]\nid = "work"\nidentity = "wren@localhost"\n'
                '[accounts.imap]\nserver_hostname = "localhost"\nserver_username = "%s"\nserver_port = %d\n'
                'server_password = { type = "raw", value = "%s" }\n'
                '[accounts.smtp]\nserver_hostname = "localhost"\nserver_username = "%s"\nserver_port = %d\n'
                'security = "none"\nserver_password = { type = "raw", value = "%s" }\n'
                % (s["user"], s["imaps_port"], s["password"], s["user"], s["smtp_plain_port"], s["password"]))

    def wait_for_status(self, operation_id, status):
        def current():
            request = wrenbox_pb2.ListPendingOperationsRequest(include_finished=True)
            for operation in self.stub.ListPendingOperations(request, timeout=PATIENCE).operations:
                if operation.id == operation_id:
                    return operation
            return None
        # The daemon logs the outcome after recording it: wait for the line, then read.
        self.assertTrue(self.daemon.wait_for_line("Operation succeeded id=" + operation_id))
        operation = current()
        self.assertEqual(operation.status, status)
        return operation

    def test_sync_change_and_delivery(self):
        message = os.path.join(self.root.name, "seed.eml")
        with open(message, "wb") as f:
            f.write(b"From: robin@example.org\r\nSubject: From Python\r\nMessage-ID: <py@example.org>\r\n\r\nHi\r\n")
        uid = self.imapctl("append", "INBOX", "", message).strip()

        report = self.stub.Sync(wrenbox_pb2.SyncRequest(account_id="work", mailbox="*"), timeout=PATIENCE)
        self.assertEqual(report.accounts_synced, 1)
        self.assertEqual(report.messages_stored, 1)
        inbox = [m for m in self.stub.ListMailboxes(
            wrenbox_pb2.ListMailboxesRequest(account_id="work"), timeout=PATIENCE).mailboxes if m.path == "INBOX"][0]
        messages = self.stub.ListMessages(
            wrenbox_pb2.ListMessagesRequest(account_id="work", mailbox="INBOX"), timeout=PATIENCE).messages
        self.assertEqual([(m.subject, m.flagged) for m in messages], [("From Python", False)])

        queued = self.stub.SetFlags(wrenbox_pb2.SetFlagsRequest(
            account_id="work", mailbox_hash=inbox.hash, envelope_hash=messages[0].envelope_hash, flagged=True),
            timeout=PATIENCE)
        operation = self.wait_for_status(queued.operation_id, "succeeded")
        self.assertEqual(operation.attempts, 1)
        self.assertTrue(operation.HasField("flagged") and not operation.HasField("seen"))
        self.assertIn(uid + " \\Flagged", self.imapctl("uids", "INBOX"))

        self.stub.EnqueueSend(wrenbox_pb2.EnqueueSendRequest(
            account_id="work", to=["robin@example.org"], subject="Python sends", body="Hello"), timeout=PATIENCE)
        flushed = self.stub.FlushOutbox(wrenbox_pb2.FlushOutboxRequest(), timeout=PATIENCE)
        self.assertEqual((flushed.attempted, flushed.sent, flushed.failed), (1, 1, 0))
        captured = [name for name in os.listdir(self.servers["capture_dir"]) if name.endswith(".eml")]
        self.assertEqual(len(captured), 1)
        entries = self.stub.ListOutbox(wrenbox_pb2.ListOutboxRequest(include_sent=True), timeout=PATIENCE).entries
        self.assertEqual([(e.status, e.attempts) for e in entries], [("sent", 1)])
        self.assertEqual(self.daemon.stop(), 0)


if __name__ == "__main__":
    unittest.main()
