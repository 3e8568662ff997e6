"""The TLS context that the broker keeps between connections: a changed pair
still applies from the next accept on, and no session is ever resumed."""

import os
import socket
import ssl
import time

from korvo_harness import (BrokerTestCase, client_context, make_identity, run_tests, settings_path)

CERT = settings_path("cert.pem")
KEY = settings_path("key.pem")
# The broker keeps its context only for a pair unchanged for a second.
SETTLED = 1.2


def connect(context, session=None):
    raw = socket.create_connection(("127.0.0.1", 23), timeout=5.0)
    try:
        return context.wrap_socket(raw, session=session)
    except BaseException:
        raw.close()
        raise


def exchange(sock):
    """An empty line and its answer; under TLS 1.3 the session tickets arrive meanwhile."""
    sock.sendall(b"\r")
    received = b""
    while not received.endswith(b"~"):
        chunk = sock.recv(64)
        if not chunk:
            raise AssertionError("closed by the broker (got %r)" % received)
        received += chunk
    return received


def presented():
    sock = connect(client_context())
    try:
        exchange(sock)
        return ssl.DER_cert_to_PEM_cert(sock.getpeercert(binary_form=True))
    finally:
        sock.close()


def same_cert(pem_bytes):
    return ssl.DER_cert_to_PEM_cert(ssl.PEM_cert_to_DER_cert(pem_bytes.decode()))


def write_in_place(path, data):
    with open(path, "r+b") as f:
        f.truncate(0)
        f.write(data)


def write_beside_and_rename(path, data):
    with open(path + ".new", "wb") as f:
        f.write(data)
    os.chmod(path + ".new", 0o600)
    os.rename(path + ".new", path)


class Sessions(BrokerTestCase):

    def test_an_offered_session_is_never_resumed(self):
        self.start_broker()
        time.sleep(SETTLED)
        # (version, whether the client takes tickets)
        cases = [(ssl.TLSVersion.TLSv1_2, True), (ssl.TLSVersion.TLSv1_2, False), (ssl.TLSVersion.TLSv1_3, True)]
        for version, tickets in cases:
            with self.subTest(version=version.name, tickets=tickets):
                context = client_context(version, version)
                if not tickets:
                    context.options |= ssl.OP_NO_TICKET
                first = connect(context)
                exchange(first)
                session = first.session
                # Handed out as always: a ticket when asked for, and under TLS 1.2 a session id.
                self.assertEqual(session.has_ticket, tickets)
                if version == ssl.TLSVersion.TLSv1_2:
                    self.assertEqual(len(session.id), 32)
                # Offered while the first connection lasts and after it ended.
                for first_open in (True, False):
                    if not first_open:
                        first.close()
                    again = connect(context, session)
                    try:
                        self.assertFalse(again.session_reused, "first connection open: %s" % first_open)
                        self.assertEqual(exchange(again), b"~")
                    finally:
                        again.close()


class ChangedPair(BrokerTestCase):

    def test_a_changed_pair_applies_from_the_next_accept_on(self):
        first, second = make_identity(), make_identity("second")
        self.start_broker()
        # A full exchange first: every accept so far (the harness's probe too) is done.
        self.assertEqual(presented(), same_cert(first[0]))
        served = first
        changes = [
            ("replaced", write_beside_and_rename, second),
            ("rewritten in place", write_in_place, first),
            ("replaced by the same bytes", write_beside_and_rename, first),
            ("rewritten in place again", write_in_place, second),
        ]
        for how, write, pair in changes:
            with self.subTest(how):
                time.sleep(SETTLED)
                self.assertEqual(presented(), same_cert(served[0]))
                write(KEY, pair[1])
                write(CERT, pair[0])
                # This client takes the accept prepared before the change, as it always did.
                self.assertEqual(presented(), same_cert(served[0]))
                for _ in range(3):
                    self.assertEqual(presented(), same_cert(pair[0]))
                served = pair


if __name__ == "__main__":
    run_tests()
