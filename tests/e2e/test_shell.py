"""The client shell over TLS: unknown words, quit, idle close, the line bound,
and the admin command's shutdown and restart."""

import time

from controller_peers import (TcpController, UdpController, read_quiet, resource_list, wait_listed,
                              wait_udp_ready)
from korvo_harness import BrokerTestCase, TlsClient, UdpClient, port_open, run_tests, wait_until

USAGE_QUIT = b"Delete requestor in korvo, disconnects client.\n~"


class Shell(BrokerTestCase):

    def setUp(self):
        self.broker = self.start_broker()

    def connect(self):
        client = TlsClient()
        self.addCleanup(client.close)
        return client

    def test_unknown_command_words(self):
        client = self.connect()
        # Command words match whole and case-sensitively.
        for line in (b"LINK", b"Open", b"frobnicate", b"links", b"-v admin"):
            with self.subTest(line=line):
                self.assertEqual(client.request(line + b"\r"), b"\\")
                self.assertEqual(client.request(b"te\r"), b"invalid korvo command\r\n~")
                self.assertEqual(client.request(b"te\r"), b"~")

    def test_quit_closes_and_ignores_the_rest_of_the_read(self):
        for data in (b"quit\radmin -v\r", b"exit\r", b"q\r\r", b"  quit  \r"):
            with self.subTest(data=data):
                client = self.connect()
                client.send(data)
                self.assertEqual(client.expect_closed(timeout=5), b"")
        self.assertEqual(self.connect().request(b"\r"), b"~")

    def test_quit_with_words_answers_its_usage_and_stays(self):
        client = self.connect()
        for line in (b"quit now", b"exit 1", b"q x y"):
            with self.subTest(line=line):
                self.assertEqual(client.request(line + b"\r"), USAGE_QUIT)
        self.assertEqual(client.request(b"admin -v\r"), b"2.1.19\r\n~")

    def test_idle_timeout_closes_a_silent_client(self):
        client = self.connect()
        self.assertEqual(client.request(b"admin -t 1000\r"), b"1000\r\n~")
        # The new length applies from the next chunk on.
        self.assertEqual(client.request(b"\r"), b"~")
        started = time.monotonic()
        self.assertEqual(client.expect_closed(timeout=10), b"")
        self.assertGreater(time.monotonic() - started, 0.7)

    def test_timeout_zero_turns_the_idle_close_off(self):
        client = self.connect()
        self.assertEqual(client.request(b"admin -t 1000\r"), b"1000\r\n~")
        self.assertEqual(client.request(b"\r"), b"~")
        # Arrives within the second, re-arms it once more; the next chunk disarms it.
        self.assertEqual(client.request(b"admin -t 0\r"), b"0\r\n~")
        self.assertEqual(client.request(b"\r"), b"~")
        self.assertEqual(read_quiet(client, 2.2), b"")
        self.assertEqual(client.request(b"admin -v\r"), b"2.1.19\r\n~")

    def test_overlong_line_is_refused_once_and_the_client_goes_on(self):
        client = self.connect()
        # 64 KiB is still a line.
        self.assertEqual(client.request(b"admin -v".ljust(64 * 1024) + b"\r", timeout=10),
                         b"2.1.19\r\n~")
        # Beyond it: one lone backslash, however much more comes before the carriage return.
        client.send(b"x" * (64 * 1024))
        client.send(b"y" * 100000)
        self.assertEqual(client.read_reply(timeout=10), b"\\")
        client.send(b"admin -v \r")
        self.assertEqual(read_quiet(client, 0.5), b"", "the rest of the long line ran")
        self.assertEqual(client.request(b"te\r"), b"line too long\r\n~")
        self.assertEqual(client.request(b"admin -v\r"), b"2.1.19\r\n~")

    def test_backspace_edits_the_line(self):
        client = self.connect()
        self.assertEqual(client.request(b"\x08\x08admin -vx\x08\r"), b"2.1.19\r\n~")
        self.assertEqual(client.request(b"admin -c\x08v\r"), b"2.1.19\r\n~")


class AdminStopAndRestart(BrokerTestCase):

    def test_shutdown_ends_the_process_without_a_reply(self):
        broker = self.start_broker(expect_exit=True)
        client = TlsClient()
        self.addCleanup(client.close)
        other = TlsClient()
        self.addCleanup(other.close)
        client.send(b"admin --shutdown --version\r")
        self.assertEqual(client.expect_closed(timeout=5), b"")
        self.assertEqual(other.expect_closed(timeout=5), b"")
        # The entry looks at the running flag every 5 s.
        self.assertEqual(broker.wait_exit(8), 0)

    def test_restart_drops_every_client_and_serves_afresh(self):
        broker = self.start_broker()
        controller = TcpController()
        self.addCleanup(controller.close)
        udp_controller = UdpController()
        self.addCleanup(udp_controller.close)

        issuer, bystander = TlsClient(), TlsClient()
        self.addCleanup(issuer.close)
        self.addCleanup(bystander.close)
        wait_udp_ready()
        udp = UdpClient()
        self.addCleanup(udp.close)
        udp.send(b"bogus\r")
        self.assertEqual(udp.recv(), b"\\")

        self.assertEqual(issuer.request(b"open 127.0.0.1 -p tcp --port %d\r" % controller.port), b"~")
        self.assertEqual(issuer.request(b"open 127.0.0.1 --port %d\r" % udp_controller.port), b"~")
        wait_listed(issuer, "udp")
        wait_listed(issuer, "tcp")
        self.assertEqual(bystander.request(b"link -a 127.0.0.1 -p tcp\r"), b"1\r\n~")

        issuer.send(b"admin --restart\r")
        self.assertEqual(issuer.expect_closed(timeout=5), b"")
        self.assertEqual(bystander.expect_closed(timeout=5), b"")
        controller.wait_disconnects(1)

        wait_until(port_open, 10, message="broker not serving again after restart")
        self.assertTrue(broker.running())
        with TlsClient() as client:
            self.assertEqual(resource_list(client), "")
            self.assertEqual(client.request(b"open 127.0.0.1 -p tcp --port %d\r" % controller.port), b"~")
            line = wait_listed(client, "tcp")
            self.assertTrue(line.startswith("  1,"), line)
        # The UDP client's session went with the run.
        wait_udp_ready()
        udp.send(b"te\r")
        self.assertEqual(udp.recv(), b"~")


if __name__ == "__main__":
    run_tests()
