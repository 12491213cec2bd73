"""Malformed gRPC requests against the real wrenboxd, sent by a bare HTTP/2 client
(Debian's python3-h2) that writes the request bytes exactly as a test gives them, which no
gRPC client library would: a compressed-flag byte without an encoding or with a value
other than 0 and 1, an unknown grpc-encoding, a body that ends inside a message. Each must
be refused with the status gRPC's protocol gives before the method runs; the method used,
UpdateDaemonSettings, would leave its trace in accounts.toml and the daemon's log.

Usage: malformed_frames_e2e.py <path to wrenboxd>   (PYTHONPATH holds the generated stubs)
"""

import os
import socket
import struct
import unittest
import urllib.parse

import h2.config
import h2.connection
import h2.events

from python_client_e2e import PATIENCE, DaemonTestCase
from wrenbox.v1 import wrenbox_pb2

INTERNAL = 13
UNIMPLEMENTED = 12


def message(payload, flag=0):
    """One gRPC length-prefixed message."""
    return struct.pack(">BI", flag, len(payload)) + payload


class RawClient:
    """An HTTP/2 connection to the daemon on which each call's headers and body bytes are
    the test's own. Answers the server's flow control as a client must."""

    def __init__(self, address):
        host, port = address.rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)), timeout=PATIENCE)
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.conn.initiate_connection()
        self.streams = {}
        self._flush()

    def close(self):
        self.sock.close()

    def call(self, method, body, headers=()):
        """Sends one request and gives (grpc-status, grpc-message, response body)."""
        stream_id = self.conn.get_next_available_stream_id()
        self.streams[stream_id] = {"headers": {}, "data": b"", "ended": False}
        self.conn.send_headers(stream_id, [
            (":method", "POST"), (":scheme", "http"), (":path", "/wrenbox.v1.Wrenbox/" + method),
            (":authority", "localhost"), ("content-type", "application/grpc"), ("te", "trailers"),
        ] + list(headers))
        self._send_body(stream_id, body)
        while not self.streams[stream_id]["ended"]:
            self._receive()
        stream = self.streams.pop(stream_id)
        text = stream["headers"].get("grpc-message")
        return int(stream["headers"].get("grpc-status", "-1")), text and urllib.parse.unquote(text), stream["data"]

    def _send_body(self, stream_id, body):
        if isinstance(body, list):
            # Pieces, each in a DATA frame of its own, the last one ending the stream.
            for index, piece in enumerate(body):
                self.conn.send_data(stream_id, piece, end_stream=index == len(body) - 1)
            self._flush()
            return
        sent = 0
        while True:
            if self.streams[stream_id]["ended"]:
                return  # answered before the whole body went out
            room = min(self.conn.local_flow_control_window(stream_id), self.conn.max_outbound_frame_size)
            chunk = body[sent:sent + room]
            if chunk or sent == len(body):
                sent += len(chunk)
                self.conn.send_data(stream_id, chunk, end_stream=sent == len(body))
                self._flush()
                if sent == len(body):
                    return
            else:
                self._receive()  # wait for the server to open its window

    def _flush(self):
        self.sock.sendall(self.conn.data_to_send())

    def _receive(self):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("the daemon closed the connection")
        for event in self.conn.receive_data(data):
            stream = self.streams.get(getattr(event, "stream_id", None))
            if isinstance(event, (h2.events.ResponseReceived, h2.events.TrailersReceived)) and stream:
                stream["headers"].update(dict(event.headers))
            elif isinstance(event, h2.events.DataReceived):
                self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                if stream:
                    stream["data"] += event.data
            elif isinstance(event, (h2.events.StreamEnded, h2.events.StreamReset)) and stream:
                stream["ended"] = True
        self._flush()


class MalformedFrames(DaemonTestCase):
    def write_accounts(self):
        path = os.path.join(self.root.name, "config", "wrenbox", "accounts.toml")
        os.makedirs(os.path.dirname(path))
        with open(path, "w") as f:
            f.write('[[accounts]]\nid = "work"\nidentity = "Ann <ann@example.org>"\n')
        self.accounts = path

    def setUp(self):
        super().setUp()
        self.client = RawClient(self.daemon.address)

    def tearDown(self):
        self.client.close()
        super().tearDown()

    def accounts_text(self):
        with open(self.accounts) as f:
            return f.read()

    def test_malformed_requests_are_refused_before_the_method_runs(self):
        request = wrenbox_pb2.UpdateDaemonSettingsRequest(inbox_fetch_interval_seconds=77).SerializeToString()
        whole = message(request)
        missing = "grpc-encoding header missing for a compressed message"
        truncated = "Truncated message: the request ended inside a message"
        cases = [
            ("compressed flag without grpc-encoding", message(request, 1), [], INTERNAL, missing),
            ("compressed flag with grpc-encoding identity", message(request, 1), [("grpc-encoding", "identity")],
             INTERNAL, missing),
            ("compressed flag 2", message(request, 2), [], INTERNAL, "Invalid compressed flag: 2"),
            ("compressed flag 128", message(request, 128), [], INTERNAL, "Invalid compressed flag: 128"),
            ("flag 2 in a second message", whole + message(request, 2), [], INTERNAL, "Invalid compressed flag: 2"),
            ("unknown grpc-encoding", whole, [("grpc-encoding", "snappy")], UNIMPLEMENTED,
             "Compression algorithm 'snappy' is not supported"),
            ("truncated second message", whole + whole[:-1], [], INTERNAL, truncated),
            ("cut message header", whole[:3], [], INTERNAL, truncated),
            ("cut second message header", whole + whole[:4], [], INTERNAL, truncated),
            # gRPC holds the whole first message before the cut second one ends the stream.
            ("truncated second message after a frame boundary", [whole + whole[:3], b""], [], INTERNAL, truncated),
            ("truncated only message", whole[:-1], [], INTERNAL, truncated),
        ]
        for name, body, headers, status, text in cases:
            with self.subTest(name):
                self.assertEqual(self.client.call("UpdateDaemonSettings", body, headers)[:2], (status, text))
        self.assertNotIn("sync_interval", self.accounts_text())

        # The same connection still serves a well-formed request, which leaves its trace.
        status, _, body = self.client.call("UpdateDaemonSettings", whole)
        self.assertEqual(status, 0)
        self.assertEqual(wrenbox_pb2.UpdateDaemonSettingsResponse.FromString(body[5:]).settings
                         .inbox_fetch_interval_seconds, 77)
        self.assertIn("sync_interval", self.accounts_text())
        # The log lines arrive in order: once the well-formed call's line is in, any line of
        # a refused call would be in before it.
        self.assertTrue(self.daemon.wait_for_line("Updated automatic INBOX fetch interval seconds=77"))
        lines = "".join(self.daemon.lines)
        self.assertEqual(lines.count("Updated automatic INBOX fetch interval seconds=77"), 1, lines)
        self.assertEqual(self.daemon.stop(), 0)

    def test_a_large_request_passes_whole(self):
        body = "x" * (1024 * 1024)
        request = wrenbox_pb2.EnqueueSendRequest(account_id="work", to=["bob@example.org"], subject="Big", body=body)
        status, text, _ = self.client.call("EnqueueSend", message(request.SerializeToString()))
        self.assertEqual((status, text), (0, None))
        entries = self.stub.ListOutbox(wrenbox_pb2.ListOutboxRequest(account_id="work"), timeout=PATIENCE).entries
        self.assertEqual([e.status for e in entries], ["queued"])
        self.assertEqual(self.daemon.stop(), 0)


if __name__ == "__main__":
    unittest.main()
