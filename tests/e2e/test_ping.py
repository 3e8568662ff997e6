"""The shell's "ping" through the real broker: echo replies from the namespace's
own loopback, a silent address, a name that does not resolve, a shell that
keeps answering while a ping runs, the bounds on running pings, and echo
replies forged from another address."""

import os
import re
import resource
import socket
import struct
import subprocess
import threading
import time

from controller_peers import read_quiet, read_until
from name_peers import ATTEMPTS, SilentNameServer
from korvo_harness import (BrokerTestCase, TlsClient, client_context, receive_until, run_tests, scratch_dir,
                           stream_receiver, wait_until)

SILENT = "198.51.100.7"
PER_ADDRESS = 4
IN_ALL = 32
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


def raw_sockets(pid):
    """How many raw sockets (a ping's ICMP socket) the process holds."""
    with open("/proc/net/raw") as f:
        raw = {line.split()[9] for line in f.readlines()[1:]}
    held = 0
    for name in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, name))
        except FileNotFoundError:
            continue
        if target.startswith("socket:[") and target[8:-1] in raw:
            held += 1
    return held


class TlsClientFrom(TlsClient):
    """A TLS client whose connection comes from the given local address."""

    def __init__(self, source):
        raw = socket.create_connection(("127.0.0.1", 23), timeout=5.0, source_address=(source, 0))
        try:
            self.sock = client_context().wrap_socket(raw)
        except BaseException:
            raw.close()
            raise
        self.timeout = 5.0


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    total = (total >> 16) + (total & 0xFFFF)
    total += total >> 16
    return ~total & 0xFFFF


class EchoForger:
    """Watches the echo requests that leave on pg0 (seen arriving on its peer
    pg1, where nobody answers) and answers each one from the broker's own side
    with a raw socket, claiming the source that sources() gives for it: the
    n-th request (from 0) gets an echo reply from sources(n)."""

    def __init__(self, sources):
        self.sources = sources
        self.forged = []                # (source, sequence) of every reply sent
        self.stopping = False
        self.sniffer = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0800))
        self.sniffer.bind(("pg1", 0))
        self.sniffer.settimeout(0.1)
        self.sender = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping:
            try:
                frame = self.sniffer.recv(2048)
            except socket.timeout:
                continue
            ip = frame[14:]
            header = (ip[0] & 0x0F) * 4
            icmp = ip[header:]
            if ip[9] != 1 or len(icmp) < 8 or icmp[0] != 8:
                continue
            identifier, sequence = struct.unpack("!HH", icmp[4:8])
            source = self.sources(len(self.forged))
            body = icmp[8:]
            reply = struct.pack("!BBHHH", 0, 0, 0, identifier, sequence) + body
            reply = reply[:2] + struct.pack("!H", checksum(reply)) + reply[4:]
            # The kernel fills in the total length and the header checksum.
            packet = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 0, 0, 0, 64, 1, 0,
                                 socket.inet_aton(source), ip[12:16]) + reply
            # Noted before it leaves: the broker may answer its client before
            # this thread runs again.
            self.forged.append((source, sequence))
            self.sender.sendto(packet, (socket.inet_ntoa(ip[12:16]), 0))

    def close(self):
        self.stopping = True
        self.thread.join(5)
        self.sniffer.close()
        self.sender.close()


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
        # The next request leaves a second after the first, not at its echo.
        self.assertGreater(gap, 0.8)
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
        self.client.send(b"ping 127.0.0.1 -c 4\r")
        first = self.read_line()
        # Asked for while the ping waits for its next second: answered before the ping's end.
        self.client.send(b"admin -v\r")
        rest = read_until(self.client, b" ms\r\n~", 10.0)
        before, version, after = rest.partition(b"2.1.19\r\n~")
        self.assertEqual(version, b"2.1.19\r\n~", "no answer before the ping's last: %r" % rest)
        lines = (first + before + after)[:-1].split(b"\r\n")[:-1]
        self.assertEqual(len(lines), 4, rest)
        sequences = [self.assert_echo(line + b"\r\n") for line in lines]
        self.assertEqual(sequences, [(sequences[0] + i) % 65536 for i in range(4)])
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


    def test_a_reply_from_another_address_is_not_the_echo(self):
        # The first request is answered by a third party with the right
        # identifier and sequence, the second by the host pinged. A fixed
        # neighbour entry lets the requests leave without an ARP answer.
        shown = subprocess.run(["ip", "-o", "link", "show", "pg1"], check=True, capture_output=True,
                               stdin=subprocess.DEVNULL, timeout=30).stdout.decode()
        peer_mac = re.search(r"link/ether ([0-9a-f:]{17})", shown).group(1)
        _run("ip", "neigh", "replace", SILENT, "lladdr", peer_mac, "dev", "pg0", "nud", "permanent")
        self.addCleanup(_run, "ip", "neigh", "del", SILENT, "dev", "pg0")
        forger = EchoForger(lambda n: "203.0.113.5" if n == 0 else SILENT)
        self.addCleanup(forger.close)
        self.client.send(("ping %s -c 2\r" % SILENT).encode())
        self.assertEqual(self.read_line(), b"Request timed out\r\n")
        last = self.client.read_reply(3.0)
        self.assertEqual([source for source, _ in forger.forged], ["203.0.113.5", SILENT])
        match = re.match(rb"^28 bytes from 198\.51\.100\.7: icmp_seq=(\d+), ttl=64, time=\d+ ms\r\n~$", last)
        self.assertIsNotNone(match, last)
        self.assertEqual(int(match.group(1)), forger.forged[1][1])


class HungNameServer(BrokerTestCase):
    """A name server that never answers costs only the pings of names: each
    ends with "Ping Resolve failed" after its limit, while its lookup goes on
    in the background; nothing else waits for it."""

    def setUp(self):
        self.names = SilentNameServer()
        self.addCleanup(self.names.close)

    def client(self):
        client = TlsClient()
        self.addCleanup(client.close)
        return client

    def start_lookup(self, name):
        client = self.client()
        client.send(b"ping %s\r" % name.encode())
        # Longer than a whole lookup: a lookup that waited for another one shows as such below.
        wait_until(lambda: self.names.count(name) > 0, 60, message="no query for " + name)
        return client

    def assert_lookup_pending(self, name, what):
        self.assertLess(self.names.count(name), ATTEMPTS, "%s only once the lookup of %s had ended" % (what, name))

    def test_a_numeric_ping_and_other_lookups_do_not_wait_for_a_hung_lookup(self):
        self.start_broker(xml=QUIET_DHCP)
        hung = [self.start_lookup("hung0.example")]
        numeric = self.client()
        self.assert_echo_line(numeric.request(b"ping 127.0.0.1\r", timeout=60.0))
        self.assert_lookup_pending("hung0.example", "the numeric ping answered")

        # Each lookup is asked for before the first ends: none waits for another.
        hung += [self.start_lookup("hung%d.example" % i) for i in (1, 2)]
        self.assert_lookup_pending("hung0.example", "the later lookups started")

        for client in hung:
            self.assertEqual(client.read_reply(60.0), b"\\")
            self.assertEqual(client.request(b"te\r"), b"Ping Resolve failed\r\n~")
        # Each hung ping ended at its own limit, not with its lookup.
        for i in range(3):
            self.assert_lookup_pending("hung%d.example" % i, "the ping ended")

    def assert_echo_line(self, reply):
        self.assertTrue(reply.endswith(b"~"), reply)
        self.assertIsNotNone(ECHO.match(reply[:-1]), reply)

    def test_restart_does_not_wait_for_a_hung_lookup(self):
        self.start_broker(xml=QUIET_DHCP)
        pinger = self.start_lookup("hung.example")
        self.client().send(b"admin --restart\r")
        pinger.expect_closed(60.0)

        def answered():
            try:
                with TlsClient() as client:
                    return client.request(b"ping 127.0.0.1\r", timeout=10.0)
            except (ConnectionError, OSError):
                return None
        self.assert_echo_line(wait_until(answered, 60, interval=0.1, message="no answer after the restart"))
        self.assert_lookup_pending("hung.example", "the restarted server answered")

    def test_shutdown_does_not_wait_for_a_hung_lookup(self):
        broker = self.start_broker(xml=QUIET_DHCP, expect_exit=True)
        pinger = self.start_lookup("hung.example")
        pinger.close()
        self.client().send(b"admin --shutdown\r")
        self.assertEqual(broker.wait_exit(60.0), 0)
        self.assert_lookup_pending("hung.example", "the broker ended")


class PingBounds(BrokerTestCase):
    """Each ping holds a raw socket and a buffer: a client runs one at a time,
    a client address at most 4 and the broker at most 32, and a ping goes with
    its client."""

    def setUp(self):
        self.broker = self.start_broker(xml=QUIET_DHCP)
        self.pid = self.broker.proc.pid

    def open_client(self, source="127.0.0.1"):
        client = TlsClientFrom(source)
        self.addCleanup(client.close)
        return client

    def start_ping(self, client):
        client.send(("ping %s -c 100\r" % SILENT).encode())
        # Nothing comes for a running ping until its first second is over.
        self.assertEqual(client.request(b"admin -v\r"), b"2.1.19\r\n~")

    def assert_refused(self, client, last_error):
        self.assertEqual(client.request(("ping %s -c 100\r" % SILENT).encode()), b"\\")
        self.assertEqual(client.request(b"te\r"), last_error + b"\r\n~")

    def test_a_ping_flood_from_one_client_leaves_descriptors_for_everyone_else(self):
        # Few enough descriptors that one raw socket per ping would take them all.
        resource.prlimit(self.pid, resource.RLIMIT_NOFILE, (64, 64))
        flooder = self.open_client()
        flood = 200
        flooder.send(("ping %s -c 100\r" % SILENT).encode() * flood)
        # One runs (it answers once a second); every other is refused at once.
        received, _ = receive_until(stream_receiver(flooder.sock), lambda got: got.count(b"\\") >= flood - 1, 10)
        self.assertEqual(received.replace(b"Request timed out\r\n", b""), b"\\" * (flood - 1))
        flooder.send(b"te\r")
        self.assertIn(b"ping already running\r\n~", read_until(flooder, b"~", 5.0))
        self.assertEqual(raw_sockets(self.pid), 1)

        with TlsClient() as other:
            self.assertEqual(other.request(b"admin -v\r"), b"2.1.19\r\n~")
        # When the client goes, its ping goes with it.
        flooder.close()
        wait_until(lambda: raw_sockets(self.pid) == 0, 5, message="the ping's socket outlived its client")

    def test_pings_are_bounded_per_client_address_and_in_all(self):
        clients = [self.open_client("127.0.0.3") for _ in range(PER_ADDRESS)]
        for client in clients:
            self.start_ping(client)
        self.assert_refused(self.open_client("127.0.0.3"), b"too many pings running")
        # Other addresses still may, up to the broker's bound.
        for i in range(IN_ALL - PER_ADDRESS):
            clients.append(self.open_client("127.0.1.%d" % (i + 1)))
            self.start_ping(clients[-1])
        self.assertEqual(raw_sockets(self.pid), IN_ALL)
        refused = self.open_client("127.0.2.1")
        self.assert_refused(refused, b"too many pings running")

        # A client that leaves frees its place at once (its ping would otherwise
        # run for another 100 s).
        clients[0].close()

        def ping_starts():
            refused.send(("ping %s -c 100\r" % SILENT).encode())
            reply = read_quiet(refused, 0.5)
            if reply == b"":
                return True     # running: its first answer is a second away
            self.assertEqual(reply, b"\\")
            self.assertEqual(refused.request(b"te\r"), b"too many pings running\r\n~")
            return False
        wait_until(ping_starts, 5, interval=0.1, message="the place of the client that left is not free")
        for client in clients + [refused]:
            client.close()
        wait_until(lambda: raw_sockets(self.pid) == 0, 5, message="ping sockets outlived their clients")


if __name__ == "__main__":
    run_tests()
