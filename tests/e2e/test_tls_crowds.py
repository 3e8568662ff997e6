"""Crowds of TLS clients that finish their handshake and idle: one address has
only so many connected, the broker as a whole only so many, and the memory of
a crowd that has left is given back."""

import resource
import ssl
import time

from korvo_harness import (BrokerTestCase, UdpClient, resident_kib, run_tests, sanitized, settled_resident_kib,
                           wait_until)
from test_half_open import accepted, close_all, request, tls_from

PER_ADDRESS = 256
IN_ALL = 2048


def served(source):
    """A client from the address that finished its handshake and got its answer."""
    tls = tls_from(source, timeout=10)
    try:
        tls.do_handshake()
        if request(tls, b"admin -v\r") != b"2.1.19\r\n~":
            raise AssertionError("unexpected answer")
    except BaseException:
        tls.close()
        raise
    return tls


def refused(source):
    """True when the broker closes a new connection from the address instead of serving it."""
    tls = tls_from(source, timeout=10)
    try:
        tls.do_handshake()
        return request(tls, b"admin -v\r") != b"2.1.19\r\n~"
    except (ssl.SSLError, ConnectionError, AssertionError):
        return True
    finally:
        tls.close()


class CrowdTestCase(BrokerTestCase):

    def setUp(self):
        # Room for the test's sockets and the broker's, which inherits the limit.
        previous = resource.getrlimit(resource.RLIMIT_NOFILE)
        limit = max(IN_ALL + 1000, previous[1])
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, previous)
        self.broker = self.start_broker()
        self.pid = self.broker.proc.pid
        self.socks = []
        self.addCleanup(close_all, self.socks)

    def crowd(self, addresses, per_address=PER_ADDRESS):
        for address in addresses:
            for _ in range(per_address):
                self.socks.append(served(address))

    def wait_gone(self):
        wait_until(lambda: accepted(self.pid) == 0, 60, message="connections stayed after the crowd left")


class ClientBounds(CrowdTestCase):

    def test_one_address_has_its_share_of_clients_and_no_more(self):
        self.crowd(["127.0.5.1"])
        self.assertTrue(refused("127.0.5.1"), "client %d of one address was served" % (PER_ADDRESS + 1))
        # Closed at once, not idle: the others are still served, and so is another address.
        self.assertEqual(request(self.socks[0], b"admin -v\r"), b"2.1.19\r\n~")
        self.socks.append(served("127.0.5.2"))
        # Once one of them leaves, the address is served again.
        self.socks.pop(0).close()
        wait_until(lambda: accepted(self.pid) == PER_ADDRESS, 30, message="the client that left is still held")
        self.socks.append(served("127.0.5.1"))

    def test_the_broker_has_its_share_of_clients_and_no_more(self):
        self.crowd(["127.0.6.%d" % n for n in range(1, IN_ALL // PER_ADDRESS + 1)])
        self.assertTrue(refused("127.0.7.1"), "client %d was served" % (IN_ALL + 1))
        self.assertEqual(request(self.socks[-1], b"admin -v\r"), b"2.1.19\r\n~")
        self.socks.pop(0).close()
        wait_until(lambda: accepted(self.pid) == IN_ALL - 1, 30, message="the client that left is still held")
        self.socks.append(served("127.0.7.1"))


class CrowdMemory(CrowdTestCase):
    # What the broker may keep after a crowd has gone, beyond what it held at the start.
    GROWTH_KIB = 4 * 1024

    def at_rest(self):
        # The give-backs after the last clients left, and the last quiet one, are
        # at most a second apart: wait a little longer.
        time.sleep(2.5)
        return resident_kib(self.pid)

    def test_the_memory_of_crowds_that_left_is_given_back(self):
        # Whatever the first clients make once (the TLS library's tables) is the start.
        for _ in range(3):
            served("127.0.0.1").close()
        self.wait_gone()
        start = self.at_rest()
        resident, peaks = [], []
        # The clients leave in the order they came, in the other order, and mixed:
        # the last to leave are at the top of the heap, at its bottom, everywhere.
        orders = [lambda socks: socks, lambda socks: socks[::-1], lambda socks: socks[::2] + socks[1::2]]
        for order in orders:
            self.crowd(["127.0.8.%d" % n for n in range(1, IN_ALL // PER_ADDRESS + 1)])
            # Idle long enough to give their record buffers back.
            time.sleep(1.5)
            peaks.append(resident_kib(self.pid))
            leaving = list(order(self.socks))
            self.socks.clear()
            close_all(leaving)
            self.wait_gone()
            resident.append(self.at_rest() if sanitized(self.pid)
                            else settled_resident_kib(self.pid, start + self.GROWTH_KIB))
        print("\nresident KiB: %d at the start; with each crowd %r; after each %r" % (start, peaks, resident))
        # The sanitizer's allocator keeps what is freed, in quarantine and shadow.
        if not sanitized(self.pid):
            for after in resident:
                self.assertLessEqual(after - start, self.GROWTH_KIB,
                                     "resident KiB: %d at the start, %r after each crowd" % (start, resident))
        # Still serving.
        self.socks.append(served("127.0.0.1"))

    def test_a_crowd_that_leaves_gives_its_memory_back_while_other_clients_stay(self):
        for _ in range(3):
            served("127.0.0.1").close()
        self.wait_gone()
        start = self.at_rest()
        # UDP clients come after each part of the TLS crowd, more of them in
        # all: once the TLS clients have left, the clients in all have not
        # halved, and those that stay lie above the memory the crowd freed.
        staying = []
        self.addCleanup(close_all, staying)
        for address in ["127.0.8.%d" % n for n in range(1, 4)]:
            self.crowd([address])
            arriving = [UdpClient(bind_address="127.0.13.%d" % (1 + n % 8)) for n in range(384)]
            staying += arriving
            # A few at a time, so that none is lost from a full socket buffer.
            for first in range(0, len(arriving), 64):
                for client in arriving[first:first + 64]:
                    client.send(b"\r")
                self.assertEqual({client.recv() for client in arriving[first:first + 64]}, {b"~"})
        # Idle long enough to give their record buffers back, and for the
        # broker to have given back what that freed.
        time.sleep(3)
        peak = resident_kib(self.pid)
        crowd = len(self.socks)
        close_all(self.socks)
        self.wait_gone()
        # Beside what it keeps after any crowd, what the UDP clients that stay hold (about 1.2 KiB each).
        bound = start + self.GROWTH_KIB + 2 * len(staying)
        after = self.at_rest() if sanitized(self.pid) else settled_resident_kib(self.pid, bound)
        print("\nresident KiB: %d at the start; %d with %d TLS and %d UDP clients; %d once the TLS clients left"
              % (start, peak, crowd, len(staying), after))
        if not sanitized(self.pid):
            self.assertLessEqual(after, bound, "resident KiB: %d at the start, %d after the TLS clients left"
                                 % (start, after))
        # Those that stayed are served.
        staying[-1].send(b"\r")
        self.assertEqual(staying[-1].recv(), b"~")


if __name__ == "__main__":
    run_tests()
