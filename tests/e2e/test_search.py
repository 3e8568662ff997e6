"""The hardware search through the shell: controllers answering the multicast
probe from a second namespace, and device nodes in a /dev of the test's own."""

import os
import time

from dhcp_peers import ControllerNetwork
from korvo_harness import BrokerTestCase, TlsClient, port_open, run_tests, wait_until
from search_peers import PROBE, PrivateDev, ProbeAnswerer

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
        """Asks for a search; returns when it was asked and how long the reply took."""
        started = time.monotonic()
        self.assertEqual(client.request(b"r -s\r"), b"~")
        return started, time.monotonic() - started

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
            started, took = self.search(client)
            self.assertLess(took, WINDOW, "the reply waits for the answers")

            probes = answerer.wait_probes(1)
            payload, sender = probes[0]
            self.assertEqual(payload, PROBE)
            self.assertEqual(sender[0], BROKER)

            time.sleep(max(0.0, started + WINDOW + 0.2 - time.monotonic()))
            self.assertEqual(self.listing(client),
                             ethernet_line(ANSWER) + ethernet_line(LONG_ANSWER[:512]) +
                             b"/dev/tarvopci2\r\n/dev/ttyUSB1\r\n~")
            self.assertEqual(len(answerer.probe_list()), 1)

    def test_second_search_within_the_window_does_nothing(self):
        self.dev.fifo("tarvopci2")
        answerer = self.answerer([ANSWER])
        self.start_broker(xml=QUIET_DHCP)
        found = ethernet_line(ANSWER) + b"/dev/tarvopci2\r\n"

        with TlsClient() as client:
            started, _ = self.search(client)
            answerer.wait_probes(1)
            self.dev.fifo("tarvopci3")
            self.assertEqual(client.request(b"r -s\r"), b"~")
            if time.monotonic() - started >= WINDOW - 0.1:
                self.skipTest("too slow to ask twice within one search window")
            time.sleep(max(0.0, started + WINDOW + 0.2 - time.monotonic()))

            # Neither a second probe nor a second look at the device nodes.
            self.assertEqual(self.listing(client), found + b"~")
            self.assertEqual(len(answerer.probe_list()), 1)

            # Once the window is over, a search runs again and sees the new node.
            self.search(client)
            answerer.wait_probes(2)
            time.sleep(WINDOW + 0.2)
            self.assertEqual(self.listing(client),
                             ethernet_line(ANSWER) + b"/dev/tarvopci2\r\n/dev/tarvopci3\r\n~")

            client.send(b"admin --restart\r")
            client.expect_closed()

        # A restarted server has found nothing yet.
        wait_until(lambda: port_open(), 10, message="not serving after the restart")
        with TlsClient() as client:
            self.assertEqual(self.listing(client), b"~")


if __name__ == "__main__":
    run_tests()
