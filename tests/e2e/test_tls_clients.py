"""TLS clients on port 23: answers, and clients that misbehave beside good ones."""

import socket
import ssl

from korvo_harness import (BrokerTestCase, TlsClient, client_context, expect_closed,
                           reset_on_close, run_tests)


def plain_connection(timeout=5.0):
    return socket.create_connection(("127.0.0.1", 23), timeout=timeout)


class Answers(BrokerTestCase):

    def setUp(self):
        self.broker = self.start_broker()

    def test_lines_are_answered(self):
        # (chunks sent, everything read back up to the last reply end)
        cases = [
            ([b"\r"], b"~"),
            ([b"hello\r"], b"\\"),
            ([b"ab", b"c\r", b"\r"], b"\\~"),
            ([b"x" * 1000 + b"\r", b"\r"], b"\\~"),
            ([b"\r", b"\r", b"\r"], b"~~~"),
        ]
        for chunks, expected in cases:
            with self.subTest(chunks=[c[:10] for c in chunks]), TlsClient() as client:
                for chunk in chunks:
                    client.send(chunk)
                received = b""
                while len(received) < len(expected):
                    received += client.read_reply()
                self.assertEqual(received, expected)

    def test_tls_versions(self):
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            with self.subTest(version=version.name):
                with TlsClient(context=client_context(version, version)) as client:
                    self.assertEqual(client.sock.version(), version.name.replace("v1_", "v1."))
                    self.assertEqual(client.request(b"\r"), b"~")

    def test_many_clients_at_once_each_get_their_own_answers(self):
        clients = [TlsClient() for _ in range(20)]
        for client in clients:
            self.addCleanup(client.close)
        for turn in range(3):
            for number, client in enumerate(clients):
                client.send(b"\r" if (number + turn) % 2 else b"bad\r")
            for number, client in enumerate(clients):
                self.assertEqual(client.read_reply(), b"~" if (number + turn) % 2 else b"\\",
                                 "client %d, turn %d" % (number, turn))


class MisbehavingClients(BrokerTestCase):

    def setUp(self):
        self.broker = self.start_broker()

    def test_plain_text_client_is_closed_while_tls_client_is_served(self):
        with TlsClient() as good:
            plain = plain_connection()
            self.addCleanup(plain.close)
            plain.sendall(b"hello there\r\n")
            expect_closed(plain, timeout=5)
            self.assertEqual(good.request(b"\r"), b"~")
        with TlsClient() as later:
            self.assertEqual(later.request(b"\r"), b"~")

    def test_clients_that_reset_do_not_stop_the_broker(self):
        # Reset right after connecting, in the middle of the handshake, and
        # right after a line whose answer then meets a reset connection.
        for _ in range(100):
            sock = plain_connection()
            reset_on_close(sock)
            sock.close()
        for _ in range(30):
            sock = plain_connection()
            sock.sendall(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03")
            reset_on_close(sock)
            sock.close()
        for _ in range(30):
            client = TlsClient()
            client.send(b"\r" * 50)
            reset_on_close(client.sock)
            client.close()
        self.assertTrue(self.broker.running(), self.broker.stderr_text())
        with TlsClient() as client:
            self.assertEqual(client.request(b"\r"), b"~")

    def test_silent_clients_do_not_block_others(self):
        silent = plain_connection()
        self.addCleanup(silent.close)
        half_hello = plain_connection()
        self.addCleanup(half_hello.close)
        half_hello.sendall(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03")
        idle = TlsClient()
        self.addCleanup(idle.close)
        with TlsClient() as client:
            self.assertEqual(client.request(b"\r"), b"~")
        self.assertEqual(idle.request(b"\r"), b"~")


if __name__ == "__main__":
    run_tests()
