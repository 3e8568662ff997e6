"""TLS connections that never finish their handshake: each is closed at its
handshake deadline, one address has only so many in progress, the broker as a
whole only so many (past that, each new one closes the oldest still pending),
floods of them leave no memory behind, and the broker takes all the
descriptors it may."""

import errno
import os
import resource
import socket
import ssl
import time

from korvo_harness import (BrokerTestCase, CLIENT_PORT, HarnessTimeout, REPLY_ENDS, client_context, expect_closed,
                           receive_expected, resident_kib, run_tests, sanitized, settled_resident_kib, sockets_held, stream_receiver,
                           wait_until)

PER_ADDRESS = 32
IN_ALL = 256
# The first bytes of a ClientHello that announces 512 bytes and never sends them.
PARTIAL_HELLO = b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"

# A freed block stays in AddressSanitizer's quarantine (256 MB by default) and
# counts as resident: keep it small, so that memory readings mean something.
os.environ["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=4"]))


def connect_from(source, blocking=True):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind((source, 0))
    if blocking:
        sock.settimeout(10)
        sock.connect(("127.0.0.1", CLIENT_PORT))
        return sock
    sock.setblocking(False)
    err = sock.connect_ex(("127.0.0.1", CLIENT_PORT))
    if err not in (0, errno.EINPROGRESS):
        sock.close()
        raise OSError(err, os.strerror(err))
    return sock


def half_open(source):
    sock = connect_from(source)
    sock.sendall(PARTIAL_HELLO)
    return sock


def still_open(sock):
    """True while the broker has neither closed nor reset the connection."""
    sock.setblocking(False)
    try:
        return sock.recv(1) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False


def tls_from(source, timeout=5.0):
    sock = connect_from(source)
    tls = client_context().wrap_socket(sock, do_handshake_on_connect=False)
    tls.settimeout(timeout)
    return tls


def request(tls, data=b"\r", timeout=10.0):
    tls.sendall(data)
    return receive_expected(stream_receiver(tls), lambda got: got.endswith(REPLY_ENDS), timeout, "reply")


def connected_inodes():
    """The inodes of the sockets connected to port 23 (not the listeners), as the table shows them now."""
    inodes = set()
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            if fields[1].endswith(":%04X" % CLIENT_PORT) and fields[3] != "0A" and fields[9] != "0":
                inodes.add(fields[9])
    return inodes


def accepted(pid):
    """The client connections the broker holds: its sockets that are connected to port 23.

    Neither the descriptor list nor the table is read in one instant, and the
    broker closes and accepts meanwhile (reusing descriptor numbers), so a
    plain count can take a closed socket and its successor together. A socket
    counted here is in the table before and after the descriptors are read, so
    all of them were held at one moment."""
    before = connected_inodes()
    return len(before & sockets_held(pid) & connected_inodes())


def waiting_in_backlog():
    """Connections that the kernel holds for the broker's listener until it accepts them."""
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            if fields[1].endswith(":%04X" % CLIENT_PORT) and fields[3] == "0A":
                return int(fields[4].split(":")[1], 16)
    return 0


def descriptor_limits(pid):
    with open("/proc/%d/limits" % pid) as limits:
        for line in limits:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    raise AssertionError("no descriptor limit for process %d" % pid)


def close_all(socks):
    for sock in socks:
        sock.close()
    socks.clear()


class HalfOpenTestCase(BrokerTestCase):

    def setUp(self):
        self.broker = self.start_broker()
        self.pid = self.broker.proc.pid
        self.socks = []
        self.addCleanup(close_all, self.socks)

    def wait_accepted(self, count, timeout=30.0):
        wait_until(lambda: accepted(self.pid) == count, timeout,
                   message="the broker never held %d connections (holds %d)" % (count, accepted(self.pid)))


class HandshakeDeadline(HalfOpenTestCase):

    def test_stalled_handshakes_are_closed_long_before_the_idle_timeout(self):
        good = tls_from("127.0.0.1")
        self.socks.append(good)
        good.do_handshake()
        silent = connect_from("127.0.0.1")
        partial = half_open("127.0.0.1")
        self.socks += [silent, partial]
        # The idle timeout is 600 s; the handshake's deadline comes far sooner.
        for sock in (silent, partial):
            expect_closed(sock, timeout=60)
        # The deadline is the handshake's only: the client that finished it stays.
        self.assertEqual(request(good), b"~")
        self.wait_accepted(1)


class HandshakeCaps(HalfOpenTestCase):

    def test_one_address_has_its_share_of_handshakes_and_no_more(self):
        for _ in range(PER_ADDRESS):
            self.socks.append(half_open("127.0.0.1"))
        self.wait_accepted(PER_ADDRESS)

        one_more = half_open("127.0.0.1")
        self.socks.append(one_more)
        expect_closed(one_more, timeout=30)
        # Closed at once, not at a deadline: the earlier ones are still there.
        self.assertTrue(all(still_open(sock) for sock in self.socks[:PER_ADDRESS]))

        # Other addresses are served meanwhile.
        other = tls_from("127.0.0.2")
        self.socks.append(other)
        other.do_handshake()
        self.assertEqual(request(other), b"~")

        # Once that address's handshakes end, it is served again.
        close_all(self.socks)
        self.wait_accepted(0)
        again = tls_from("127.0.0.1")
        self.socks.append(again)
        again.do_handshake()
        self.assertEqual(request(again), b"~")

    def test_past_the_cap_the_oldest_pending_handshake_makes_room(self):
        # A crowd from several addresses, more than the cap in all: the last
        # address brings its whole share, the others arrive in turn.
        crowd = [half_open("127.0.3.%d" % (1 + n % 9)) for n in range(9 * PER_ADDRESS)]
        crowd += [half_open("127.0.3.10") for _ in range(PER_ADDRESS)]
        self.socks += crowd
        evicted = len(crowd) - IN_ALL
        # Every one was taken up at once, none waits in the kernel's backlog...
        wait_until(lambda: waiting_in_backlog() == 0 and accepted(self.pid) == IN_ALL, 20,
                   message="the broker holds %d, %d wait in the backlog" % (accepted(self.pid),
                                                                           waiting_in_backlog()))
        # ...each past the cap closing the oldest still pending, long before its deadline.
        self.assertEqual([still_open(sock) for sock in crowd], [False] * evicted + [True] * IN_ALL)

        # An address at its share is refused as ever, and takes nobody's place.
        one_more = half_open("127.0.3.10")
        self.socks.append(one_more)
        expect_closed(one_more, timeout=30)
        self.assertTrue(still_open(crowd[evicted]))

        # A newcomer that does its handshake gets in while the crowd is there,
        # in the place of the oldest handshake still pending and of nobody else's.
        newcomer = tls_from("127.0.0.2", timeout=30)
        self.socks.append(newcomer)
        newcomer.do_handshake()
        self.assertEqual(request(newcomer), b"~")
        self.assertEqual([still_open(sock) for sock in crowd[evicted:]], [False] + [True] * (IN_ALL - 1))


class Floods(HalfOpenTestCase):

    ROUNDS, PER_ROUND, ADDRESSES = 4, 3000, 100

    def setUp(self):
        # Room for the test's sockets and the broker's, which inherits the limit.
        previous = resource.getrlimit(resource.RLIMIT_NOFILE)
        limit = max(self.PER_ROUND + 1000, previous[1])
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, previous)
        super().setUp()

    def wait_taken_up(self, timeout=30.0):
        """Until the broker holds as many as it may, or (on a slow machine, where
        the first reach their deadline meanwhile) holds no more than before."""
        most, grew = 0, time.monotonic()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            count = accepted(self.pid)
            if count >= IN_ALL:
                return
            if count > most:
                most, grew = count, time.monotonic()
            elif time.monotonic() - grew > 2:
                return
            time.sleep(0.05)

    def test_floods_of_half_open_connections_leave_memory_level(self):
        resident, peaks = [], []
        for _ in range(self.ROUNDS):
            for n in range(self.PER_ROUND):
                self.socks.append(connect_from("127.0.4.%d" % (1 + n % self.ADDRESSES), blocking=False))
            self.wait_taken_up()
            for sock in self.socks:
                try:
                    sock.send(PARTIAL_HELLO)
                except OSError:
                    pass   # not through the kernel's backlog yet
            peak = 0
            for _ in range(10):
                peak = max(peak, accepted(self.pid))
                time.sleep(0.05)
            peaks.append(peak)
            close_all(self.socks)
            # Connections closed while still in the backlog are accepted (and end) after the rest.
            wait_until(lambda: accepted(self.pid) == 0 and waiting_in_backlog() == 0, 60,
                       message="connections stayed after the flood")
            time.sleep(0.5)
            resident.append(resident_kib(self.pid))

        print("\nresident KiB after each round: %r; at most %d handshakes at once" % (resident, max(peaks)))
        # What is measured is the C library's allocator keeping freed memory; the
        # sanitizer's allocator, with its shadow and quarantine, is another matter.
        if not sanitized(self.pid):
            resident[3] = settled_resident_kib(self.pid, resident[1] * 1.10)
            self.assertLessEqual(resident[3], resident[1] * 1.10,
                                 "resident memory (KiB) after each round: %r" % resident)
        # And the one just accepted, before it has closed the oldest.
        self.assertLessEqual(max(peaks), IN_ALL + 1, "handshakes in progress at once: %r" % peaks)
        served = tls_from("127.0.0.1")
        self.socks.append(served)
        served.do_handshake()
        self.assertEqual(request(served), b"~")


class DescriptorLimit(BrokerTestCase):

    def test_the_soft_limit_is_raised_to_the_hard_one(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        hard = max(hard, 4096)
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, hard))
        try:
            broker = self.start_broker()
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        self.assertEqual(descriptor_limits(broker.proc.pid), (hard, hard))

        # More clients at once than the limit it was started with.
        clients = []
        self.addCleanup(close_all, clients)
        for _ in range(100):
            with_raw = socket.create_connection(("127.0.0.1", CLIENT_PORT), timeout=10)
            clients.append(client_context().wrap_socket(with_raw))
        for client in clients:
            self.assertEqual(request(client), b"~")


if __name__ == "__main__":
    run_tests()
