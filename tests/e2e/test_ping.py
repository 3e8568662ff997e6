"""The shell's "ping" through the real broker: echo replies from the namespace's
own loopback, a silent address, a name that does not resolve, and a shell that
keeps answering while a ping runs."""

import re
import subprocess
import time

from controller_peers import read_quiet, read_until
from korvo_harness import BrokerTestCase, TlsClient, run_tests, scratch_dir

SILENT = "198.51.100.7"
# Loopback lines look like this; the time is whole milliseconds.
ECHO = re.compile(rb"^28 bytes from 127\.0\.0\.1: icmp_seq=(\d+), ttl=64, time=(\d+) ms\r\n$")
QUIET_DHCP = '<?xml version="1.0" encoding="utf-8"?>\n<dhcp><timeout>0</timeout></dhcp>'


def _run(*command):
    subprocess.run(command, check=True, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)


def setUpModule():
    # A link whose other end answers nobody, so that SILENT times out without
    # anything leaving the namespace.
    _run("ip", "link", "add", "pg0", "type", "veth", "peer", "name", "pg1")
    _run("ip", "addr", "add", "198.51.100.1/24", "dev", "pg0")
    _run("ip", "link", "set", "pg0", "up")
    _run("ip", "link", "set", "pg1", "up")
    # Name lookups go to the namespace's own loopback, where nothing serves them.
    resolv = scratch_dir() + "/resolv.conf"
    with open(resolv, "w") as f:
        f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
    _run("mount", "--bind", resolv, "/etc/resolv.conf")


class Ping(BrokerTestCase):

    def setUp(self):
        self.start_broker(xml=QUIET_DHCP)
        self.client = TlsClient()
        self.addCleanup(self.client.close)

    def read_line(self, timeout=3.0):
        return read_until(self.client, b"\r\n", timeout)

    def assert_echo(self, line):
        match = ECHO.match(line)
        self.assertIsNotNone(match, line)
        return int(match.group(1))

    def test_two_echoes_one_second_apart_the_last_with_the_marker(self):
        self.client.send(b"ping 127.0.0.1 -c 2\r")
        first = self.read_line()
        arrived = time.monotonic()
        self.assertFalse(first.endswith(b"~"))
        last = self.client.read_reply(3.0)
        gap = time.monotonic() - arrived
        self.assertTrue(last.endswith(b"\r\n~"), last)
        sequences = [self.assert_echo(first), self.assert_echo(last[:-1])]
        self.assertEqual(sequences[1], (sequences[0] + 1) % 65536)
        self.assertGreater(gap, 0.8)
        self.assertLess(gap, 1.5)
        self.assertEqual(self.client.request(b"te\r"), b"~", "a good ping leaves no error")

    def test_silent_address_times_out_every_cycle(self):
        self.client.send(("ping %s -c 2\r" % SILENT).encode())
        started = time.monotonic()
        self.assertEqual(self.read_line(), b"Request timed out\r\n")
        self.assertGreater(time.monotonic() - started, 0.8)
        self.assertEqual(self.client.read_reply(3.0), b"\\")
        self.assertGreater(time.monotonic() - started, 1.8)
        self.assertEqual(self.client.request(b"te\r"), b"Request timed out\r\n~")

    def test_unresolvable_name(self):
        self.assertEqual(self.client.request(b"ping no.such.host\r", timeout=10.0), b"\\")
        self.assertEqual(self.client.request(b"te\r"), b"Ping Resolve failed\r\n~")

    def test_shell_answers_while_a_ping_runs(self):
        self.client.send(b"ping 127.0.0.1 -c 3\r")
        first = self.read_line()
        sent = time.monotonic()
        # Well before the next echo is due, the shell has answered.
        self.assertEqual(self.client.request(b"admin -v\r", timeout=0.8), b"2.1.19\r\n~")
        self.assertLess(time.monotonic() - sent, 0.8)
        rest = read_until(self.client, b"~", 4.0)
        lines = rest[:-1].split(b"\r\n")
        self.assertEqual(len(lines), 3, rest)
        sequences = [self.assert_echo(line + b"\r\n") for line in [first[:-2]] + lines[:2]]
        self.assertEqual(sequences, [sequences[0], sequences[0] + 1, sequences[0] + 2])
        self.assertEqual(read_quiet(self.client, 1.2), b"", "nothing after the final answer")

    def test_client_gone_during_a_ping_leaves_the_broker_serving(self):
        self.client.send(("ping %s -c 5\r" % SILENT).encode())
        time.sleep(0.2)
        self.client.close()
        # The pinger finds its client gone at its next time-out and stops.
        time.sleep(1.5)
        with TlsClient() as client:
            self.assertEqual(client.request(b"admin -v\r"), b"2.1.19\r\n~")
            self.assertEqual(read_quiet(client, 1.2), b"")


if __name__ == "__main__":
    run_tests()
