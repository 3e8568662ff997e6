"""The hardware search through the shell: controllers answering the multicast
probe from a second namespace, and device nodes in a /dev of the test's own."""

import os
import time

from dhcp_peers import ControllerNetwork
from korvo_harness import BrokerTestCase, TlsClient, UdpClient, port_open, run_tests, scratch_dir, wait_until
from search_peers import PROBE, PrivateDev, ProbeAnswerer, ProbeFlooder

BROKER = "192.168.78.1"
CONTROLLER = "192.168.78.20"
WINDOW = 0.5
# The responder stays quiet: only the search talks on the link.
QUIET_DHCP = '<?xml version="1.0" encoding="utf-8"?>\n<dhcp><timeout>0</timeout></dhcp>'

ANSWER = b"model 88 serial 258 fw 3.1\r\n:"
LONG_ANSWER = b"L" * 600


def ethernet_line(answer):
    """What the listing shows for one answer: its last 3 bytes go."""
    return b"%s, %s, %s, b0\r\n" % (CONTROLLER.encode(), answer[:-3], BROKER.encode())


class HardwareSearch(BrokerTestCase):

    def setUp(self):
        self.dev = PrivateDev()
        self.addCleanup(self.dev.close)
        network = ControllerNetwork(broker_address=BROKER)
        self.addCleanup(network.close)
        network.add_address(CONTROLLER)
        self.network = network

    def answerer(self, answers):
        answerer = ProbeAnswerer(self.network, CONTROLLER, answers)
        self.addCleanup(answerer.close)
        return answerer

    def listing(self, client):
        reply = client.request(b"r\r")
        self.assertTrue(reply.endswith(b"~"), reply)
        return reply

    def search(self, client):
        self.assertEqual(client.request(b"r -s\r"), b"~")

    def wait_listing(self, client, expected):
        """The answers come during the search's window: wait until they are all listed."""
        wait_until(lambda: self.listing(client) == expected, 10,
                   message="listed %r, not %r" % (self.listing(client), expected))

    def test_lists_answers_then_pci_nodes_then_serial_ports(self):
        self.dev.mask("ttyS0")
        self.dev.mask("ttyS1")
        self.dev.pty_link("ttyUSB1")
        self.dev.fifo("tarvopci2")
        os.mkdir("/dev/tarvopci0")                      # there, but cannot be opened
        os.symlink("/dev/pts/99", "/dev/ttyACM0")       # leads nowhere
        # A short answer adds nothing and the socket keeps receiving; a long
        # one is cut to the receive buffer.
        answerer = self.answerer([b"ok\r", ANSWER, LONG_ANSWER])
        self.start_broker(xml=QUIET_DHCP)

        with TlsClient() as client:
            self.assertEqual(self.listing(client), b"~", "nothing found before any search")
            self.search(client)

            probes = answerer.wait_probes(1)
            payload, sender = probes[0]
            self.assertEqual(payload, PROBE)
            self.assertEqual(sender[0], BROKER)

            self.wait_listing(client, ethernet_line(ANSWER) + ethernet_line(LONG_ANSWER[:512]) +
                              b"/dev/tarvopci2\r\n/dev/ttyUSB1\r\n~")
            self.assertEqual(len(answerer.probe_list()), 1)

    def test_second_search_within_the_window_does_nothing(self):
        self.dev.fifo("tarvopci2")
        answerer = self.answerer([ANSWER])
        self.start_broker(xml=QUIET_DHCP)
        found = ethernet_line(ANSWER) + b"/dev/tarvopci2\r\n"

        with TlsClient() as client:
            # Both in one read, so the second surely comes within the first one's window.
            client.send(b"r -s\rr -s\r")
            self.assertEqual(client.read_until(b"~~"), b"~~")
            answerer.wait_probes(1)
            self.wait_listing(client, found + b"~")

            # Once the window is over, a search runs again and sees a new node;
            # asked for earlier, it does nothing.
            self.dev.fifo("tarvopci3")
            found += b"/dev/tarvopci3\r\n"

            def searched_again():
                self.search(client)
                return self.listing(client).endswith(b"/dev/tarvopci3\r\n~")
            wait_until(searched_again, 10, interval=0.1, message="no search ran after the window")
            self.wait_listing(client, found + b"~")
            # The probe of that search, and none for the second of the first two.
            probes = answerer.wait_probes(2)
            self.assertEqual(len(probes), 2, probes)

            client.send(b"admin --restart\r")
            client.expect_closed()

        # A restarted server has found nothing yet.
        wait_until(lambda: port_open(), 10, message="not serving after the restart")
        with TlsClient() as client:
            self.assertEqual(self.listing(client), b"~")


FLOODER = "192.168.78.30"
MANY = ["192.168.78.%d" % n for n in range(40, 240)]
# What one search keeps of the answers.
PER_SENDER = 8
MOST_ANSWERS = 1024
MOST_TEXT = 48 * 1024


def peak_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM for process %d" % pid)


def ethernet_lines(listing):
    """The lines of a listing without PCI or serial findings."""
    assert listing.endswith(b"~"), listing
    return listing[:-1].split(b"\r\n")[:-1]


class HostileResponders(BrokerTestCase):

    def setUp(self):
        self.dev = PrivateDev()
        self.addCleanup(self.dev.close)
        self.network = ControllerNetwork(broker_address=BROKER)
        self.addCleanup(self.network.close)

    def add_addresses(self, addresses):
        batch = os.path.join(scratch_dir(), "addresses")
        with open(batch, "w") as f:
            f.writelines("addr add %s/24 dev c0\n" % address for address in addresses)
        self.network.run("ip", "-batch", batch)

    def flooder(self, senders, **kwargs):
        flooder = ProbeFlooder(self.network, senders, **kwargs)
        self.addCleanup(flooder.close)
        return flooder

    def search_through_flood(self, flooder, probes):
        """Search, and return once the flood is over and the window closed."""
        with TlsClient() as client:
            started = time.monotonic()
            self.assertEqual(client.request(b"r -s\r"), b"~")
        sent = flooder.wait_done(probes)
        time.sleep(max(0.0, started + WINDOW + 0.3 - time.monotonic()))
        return sent

    def listed_alike_over_tls_and_udp(self):
        """The listing, which a UDP client gets whole in one datagram."""
        with TlsClient() as client:
            listing = client.request(b"r\r")
            self.assertEqual(client.request(b"admin -v\r"), b"2.1.19\r\n~")
        with UdpClient() as client:
            client.send(b"r\r")
            self.assertEqual(client.recv(), listing)
        return listing

    def test_one_flooding_host_is_held_to_its_share(self):
        self.add_addresses([CONTROLLER, FLOODER])
        self.answerer = ProbeAnswerer(self.network, CONTROLLER, [ANSWER])
        self.addCleanup(self.answerer.close)
        # It starts a moment after the probe, so that the controller's one
        # answer does not meet a full receive queue.
        flooder = self.flooder([FLOODER], size=512, duration=1.0)
        broker = self.start_broker(xml=QUIET_DHCP)
        before = peak_kib(broker.proc.pid)

        sent = self.search_through_flood(flooder, 1)
        self.assertGreater(sent, 10000, "the flood was too thin to show anything")
        lines = ethernet_lines(self.listed_alike_over_tls_and_udp())
        flood = [line for line in lines if line.startswith(FLOODER.encode() + b", ")]
        self.assertEqual(len(flood), PER_SENDER)
        self.assertEqual(flood[0], b"%s, %s, %s, b0" % (FLOODER.encode(), b"F" * 509, BROKER.encode()))
        self.assertIn(ethernet_line(ANSWER)[:-2], lines, "the controller that behaves is still listed")
        self.assertEqual(len(lines), PER_SENDER + 1)
        grown = peak_kib(broker.proc.pid) - before
        self.assertLess(grown, 64 * 1024, "the search took %d KiB" % grown)

    def test_answers_of_many_hosts_are_bounded_in_number_and_text(self):
        self.add_addresses(MANY)
        self.start_broker(xml=QUIET_DHCP)
        cases = [
            # (answer size, answers per host): short answers meet the bound
            # on answers, long ones the bound on text. Paced, so that the
            # broker's receive queue does not overflow, and more than enough,
            # should a busy machine lose some all the same.
            (4, PER_SENDER),
            (512, 2),
        ]
        for size, each in cases:
            with self.subTest(size=size, each=each):
                flooder = self.flooder(MANY, size=size, each=each, delay=0, pace=64)
                sent = self.search_through_flood(flooder, 1)
                self.assertEqual(sent, len(MANY) * each)
                flooder.close()
                lines = ethernet_lines(self.listed_alike_over_tls_and_udp())
                senders = [line.split(b", ")[0] for line in lines]
                self.assertLessEqual(max(senders.count(s) for s in set(senders)), PER_SENDER)
                text = sum(len(line) + 2 for line in lines)
                self.assertLessEqual(len(lines), MOST_ANSWERS)
                self.assertLessEqual(text, MOST_TEXT)
                if size == 4:
                    self.assertEqual(len(lines), MOST_ANSWERS)
                else:
                    self.assertGreater(text, MOST_TEXT - len(lines[0]) - 2)


if __name__ == "__main__":
    run_tests()
