"""End-to-end check of wrenboxd with an independent client: Debian's python3-grpcio and
stubs generated from wrenbox.proto. Starts the real daemon with private directories on a
free loopback port, calls Health, GetVersion and the two settings methods, and stops it
with SIGTERM.

Usage: python_client_e2e.py <path to wrenboxd>   (PYTHONPATH holds the generated stubs)
"""

import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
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

    def __init__(self, root):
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


class SettingsEndToEnd(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.TemporaryDirectory()
        self.daemon = Daemon(self.root.name)
        self.channel = grpc.insecure_channel(self.daemon.address, options=[("grpc.enable_http_proxy", 0)])
        grpc.channel_ready_future(self.channel).result(timeout=PATIENCE)
        self.stub = wrenbox_pb2_grpc.WrenboxStub(self.channel)

    def tearDown(self):
        self.channel.close()
        if self.daemon.process.poll() is None:
            self.daemon.process.kill()
            self.daemon.process.wait()
        self.root.cleanup()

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


class MailEndToEnd(unittest.TestCase):
    """The mail methods as an independent client sees them, on an empty mail cache."""

    def setUp(self):
        self.root = tempfile.TemporaryDirectory()
        self.daemon = Daemon(self.root.name)
        self.channel = grpc.insecure_channel(self.daemon.address, options=[("grpc.enable_http_proxy", 0)])
        grpc.channel_ready_future(self.channel).result(timeout=PATIENCE)
        self.stub = wrenbox_pb2_grpc.WrenboxStub(self.channel)

    def tearDown(self):
        self.channel.close()
        if self.daemon.process.poll() is None:
            self.daemon.process.kill()
            self.daemon.process.wait()
        self.root.cleanup()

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
            (grpc.StatusCode.INTERNAL, "At least one recipient is required"))
        self.assertEqual(
            self.refused(self.stub.ListMessages, wrenbox_pb2.ListMessagesRequest(account_id=" ")),
            (grpc.StatusCode.INVALID_ARGUMENT, "account_id is required"))
        self.assertEqual(
            self.refused(self.stub.CopyMessage, wrenbox_pb2.CopyMessageRequest(account_id="work")),
            (grpc.StatusCode.INVALID_ARGUMENT, "source_mailbox_hash is required"))
        self.assertEqual(
            self.refused(self.stub.SetFlags, wrenbox_pb2.SetFlagsRequest(
                account_id="work", mailbox_hash="1", envelope_hash="2")),
            (grpc.StatusCode.INTERNAL, "At least one flag change is required"))
        self.assertEqual(
            self.refused(self.stub.Sync, wrenbox_pb2.SyncRequest(account_id="nobody")),
            (grpc.StatusCode.INTERNAL, "No account configured with id `nobody`"))

        self.assertEqual(len(self.stub.ListMessages(
            wrenbox_pb2.ListMessagesRequest(account_id="work"), timeout=PATIENCE).messages), 0)
        self.assertEqual(len(self.stub.ListPendingOperations(
            wrenbox_pb2.ListPendingOperationsRequest(), timeout=PATIENCE).operations), 0)
        self.assertEqual(self.daemon.stop(), 0)


if __name__ == "__main__":
    unittest.main()
