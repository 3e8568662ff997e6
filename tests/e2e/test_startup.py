"""Start-up: command line, listen address, the entry's lifetime, failing listeners."""

import os
import socket

from korvo_harness import SETTINGS, BrokerTestCase, TlsClient, port_open, run_tests, wait_until


class CommandLine(BrokerTestCase):

    def test_no_arguments_serves_tls_on_loopback_only(self):
        self.start_broker()
        self.assertFalse(port_open("127.0.0.2"), "listening beyond 127.0.0.1")
        with TlsClient() as client:
            self.assertEqual(client.request(b"\r"), b"~")

    def test_listen_addresses_are_parsed_and_not_used(self):
        cases = [
            ["-l", "localhost"],
            ["localhost"],
            ["--listen", "10.1.2.3"],
            ["--listen=0.0.0.0"],
            ["-l10.0.0.1"],
            ["-l", "127.0.0.1", "-l", "0.0.0.0"],
            ["--verbose", "stray", "-x", "words"],
            ["--verbose=3", "-l", "0.0.0.0", "extra"],
        ]
        for args in cases:
            with self.subTest(args=args), self.running_broker(args):
                self.assertFalse(port_open("127.0.0.2"), "listening beyond 127.0.0.1")
                with TlsClient() as client:
                    self.assertEqual(client.request(b"\r"), b"~")

    def test_missing_listen_address_exits_255_silently(self):
        for args in (["-l"], ["localhost", "-l"], ["--listen"]):
            with self.subTest(args=args), \
                    self.running_broker(args, identity=False, wait=False, expect_exit=True) as broker:
                self.assertEqual(broker.wait_exit(3), 255)
                self.assertEqual(broker.stdout_text(), "")
                self.assertEqual(broker.stderr_text(), "")
                # No server thread ran: no identity was made.
                self.assertEqual(os.listdir(SETTINGS), [])


class Entry(BrokerTestCase):
    """The entry waits on the server thread itself: the process lives as long
    as that thread, across restarts, and ends with it."""

    def test_the_process_ends_with_its_server_thread(self):
        broker = self.start_broker(expect_exit=True)
        with TlsClient() as client:
            client.send(b"admin --restart\r")
            client.expect_closed()
        wait_until(port_open, 10, message="not serving after the restart")
        self.assertTrue(broker.running(), broker.stderr_text())
        with TlsClient() as client:
            self.assertEqual(client.request(b"admin -v\r"), b"2.1.19\r\n~")
            client.send(b"admin --shutdown\r")
            client.expect_closed()
        self.assertEqual(broker.wait_exit(30), 0)
        self.assertEqual(broker.stdout_text(), "")
        self.assertEqual(broker.stderr_text(), "")


class Listeners(BrokerTestCase):

    def test_port_taken_ends_the_process_with_a_reason(self):
        for kind, name in ((socket.SOCK_STREAM, "tcp"), (socket.SOCK_DGRAM, "udp")):
            with self.subTest(taken=name):
                holder = socket.socket(socket.AF_INET, kind)
                try:
                    # Reuse on both sides still refuses a bind next to a listening socket.
                    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    holder.bind(("127.0.0.1", 23))
                    if kind == socket.SOCK_STREAM:
                        holder.listen(1)

                    broker = self.start_broker(wait=False, expect_exit=True)
                    status = broker.wait_exit(10)
                    self.assertGreater(status, 0, "killed by signal %d" % -status if status < 0 else "exit 0")
                    lines = broker.stderr_text().strip().splitlines()
                    self.assertEqual(len(lines), 1, lines)
                    self.assertIn("127.0.0.1:23", lines[0])
                    self.assertIn(name, lines[0].lower())
                    self.assertIn("in use", lines[0].lower())
                finally:
                    holder.close()

if __name__ == "__main__":
    run_tests()
