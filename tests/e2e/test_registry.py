"""The resource registry through the shell: open, the resource list, ids,
reuse of an open address, link by address, close."""

import socket

from controller_peers import TcpController, UdpController, read_quiet, resource_list, wait_listed
from korvo_harness import BrokerTestCase, TlsClient, run_tests, wait_until


def unused_tcp_port():
    # Bound and closed without listening: a connect to it is refused.
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.2", 0))
        return probe.getsockname()[1]


class Registry(BrokerTestCase):

    def setUp(self):
        self.broker = self.start_broker()
        self.client = TlsClient()
        self.addCleanup(self.client.close)

    def open(self, arguments):
        self.assertEqual(self.client.request(b"open " + arguments.encode() + b"\r"), b"~")

    def test_ids_reuse_listing_link_and_close(self):
        controller = TcpController()
        self.addCleanup(controller.close)
        udp_controller = UdpController()
        self.addCleanup(udp_controller.close)

        self.assertEqual(resource_list(self.client), "")
        # A refused connection uses up id 1 and never shows. (Another address: while
        # it is still under way, an open of the same address would be dropped.)
        self.open("127.0.0.2 -p tcp --port %d" % unused_tcp_port())
        self.open("127.0.0.1 -p tcp --port %d" % controller.port)
        _, local_port = controller.wait_connections(1)
        tcp_line = "  2,        127.0.0.1, tcp, src(127.0.0.1:%d) dst(127.0.0.1:%d)" % (
            local_port, controller.port)
        self.assertEqual(wait_listed(self.client, "tcp"), tcp_line)

        # The same TCP address again, whatever the port: nothing new, no id used.
        self.open("127.0.0.1 -p tcp --port %d" % (controller.port + 1))
        self.open("-a 127.0.0.1 -p tcp")
        # The same address over UDP is a resource of its own.
        self.open("127.0.0.1 --port %d" % udp_controller.port)
        udp_line = "  3,        127.0.0.1, udp, dst(127.0.0.1:%d)" % udp_controller.port
        wait_listed(self.client, "udp")
        self.assertEqual(resource_list(self.client), tcp_line + "\r\n" + udp_line + "\r\n")
        self.assertEqual(len(controller.connections), 1)
        self.assertEqual(udp_controller.datagram_list(), [], "UDP resource spoke before any write")

        # Clients that keep each resource linked, so that moving the main client's
        # link does not leave one without clients (which drops it).
        keep_tcp, keep_udp = TlsClient(), TlsClient()
        self.addCleanup(keep_tcp.close)
        self.addCleanup(keep_udp.close)
        self.assertEqual(keep_tcp.request(b"link -a 127.0.0.1 -p tcp\r"), b"2\r\n~")
        self.assertEqual(keep_udp.request(b"link -a 127.0.0.1 -p udp\r"), b"3\r\n~")

        # (link line, reply); by address the first in id order wins unless narrowed.
        for line, reply in [
            (b"link -a 127.0.0.1 -p udp", b"3\r\n~"),
            (b"link -a 127.0.0.1", b"2\r\n~"),
            (b"link --id 3", b"3\r\n~"),
            (b"link 2", b"3\r\n~"),
            (b"link --id 1", b"0\r\n~"),
            (b"link --id 2 -p udp", b"2\r\n~"),
            (b"link", b"2\r\n~"),
        ]:
            with self.subTest(line=line):
                self.assertEqual(self.client.request(line + b"\r"), reply)
        for line in (b"link -a 127.0.0.1 -p ser", b"link -a 127.0.0.9", b"link -a 127.0.0.1 -p TCP"):
            with self.subTest(line=line):
                self.assertEqual(self.client.request(line + b"\r"), b"\\")
                error = self.client.request(b"te\r")
                self.assertTrue(error.endswith(b"\r\n~") and len(error) > 3, error)

        # Closing the TCP resource closes the clients linked to it.
        with TlsClient() as other:
            self.assertEqual(other.request(b"close 2 99\r"), b"~")
            self.client.expect_closed(timeout=5)
            keep_tcp.expect_closed(timeout=5)
            controller.wait_disconnects(1)
            self.assertEqual(resource_list(other), udp_line + "\r\n")
            # The last client unlinking drops the resource.
            self.assertEqual(keep_udp.request(b"link --id 0\r"), b"0\r\n~")
            wait_until(lambda: resource_list(other) == "", 5, message="unlinked resource still listed")
            (text, _, _), = udp_controller.wait_datagrams(1)
            self.assertEqual(text, b"IHS=>-1\r")
            # Ids are not reused within a run.
            self.assertEqual(other.request(b"open 127.0.0.1 -p tcp --port %d\r" % controller.port), b"~")
            self.assertTrue(wait_listed(other, "tcp").startswith("  4,"))
            self.assertEqual(other.request(b"close -a 9\r"), b"~")
            self.assertEqual(resource_list(other), "")

    def test_open_chooses_kind_and_port(self):
        # (open arguments, the line listed for it); nothing is sent to these.
        cases = [
            ("127.0.0.2", "  1,        127.0.0.2, udp, dst(127.0.0.2:60007)"),
            ("127.0.0.3 --port", "  2,        127.0.0.3, udp, dst(127.0.0.3:23)"),
            ("--port 5000 -a 127.0.0.4", "  3,        127.0.0.4, udp, dst(127.0.0.4:5000)"),
            ("127.0.0.5 -p TCP --port 5001", "  4,        127.0.0.5, udp, dst(127.0.0.5:5001)"),
            ("127.0.0.6 -p", "  5,        127.0.0.6, udp, dst(127.0.0.6:60007)"),
            ("127.0.0.7  --port=6000", "  6,        127.0.0.7, udp, dst(127.0.0.7:6000)"),
        ]
        for arguments, expected in cases:
            with self.subTest(arguments=arguments):
                self.open(arguments)
                self.assertEqual(wait_listed(self.client, expected.split(",")[1] + ","), expected)

    def test_open_errors(self):
        for line in (b"open a b", b"open x --bogus", b"open x --port 70000", b"open x --port y"):
            with self.subTest(line=line):
                self.assertEqual(self.client.request(line + b"\r"), b"\\")
                self.assertNotEqual(self.client.request(b"te\r"), b"~")
        self.assertEqual(resource_list(self.client), "")
        # "open --help" lists, as "open" alone does.
        self.assertEqual(self.client.request(b"open --help\r"), b"~")

    def test_udp_resource_never_written_keeps_its_clients_on_close(self):
        controller = UdpController()
        self.addCleanup(controller.close)
        self.open("127.0.0.1 --port %d" % controller.port)
        wait_listed(self.client, "udp")
        self.assertEqual(self.client.request(b"link -a 127.0.0.1 -p udp\r"), b"1\r\n~")
        self.assertEqual(self.client.request(b"\x1bM\r"), b"~")
        with TlsClient() as other:
            self.assertEqual(other.request(b"close 1\r"), b"~")
            self.assertEqual(resource_list(other), "")
        (text, _, _), = controller.wait_datagrams(1)
        self.assertEqual(text, b"IHS=>-1\r")
        self.assertEqual(read_quiet(self.client, 0.3), b"")
        self.assertEqual(self.client.request(b"admin -v\r"), b"2.1.19\r\n~")


class Bound(BrokerTestCase):

    def test_at_most_256_controllers_open(self):
        self.start_broker()
        with TlsClient() as client:
            # UDP resources open without a peer: each is a socket of the broker's.
            addresses = ["127.0.%d.%d" % (1 + i // 250, 1 + i % 250) for i in range(257)]
            for address in addresses[:256]:
                self.assertEqual(client.request(b"open %s\r" % address.encode()), b"~")
            wait_until(lambda: resource_list(client).count("\r\n") == 256, 10,
                       message="the 256 opens did not all complete")
            self.assertEqual(client.request(b"open %s\r" % addresses[256].encode()), b"\\")
            self.assertEqual(client.request(b"te\r"), b"too many controllers open\r\n~")
            # One already open is still found; closing one makes room.
            self.assertEqual(client.request(b"open %s\r" % addresses[0].encode()), b"~")
            self.assertEqual(client.request(b"close 1\r"), b"~")
            self.assertEqual(client.request(b"open %s\r" % addresses[256].encode()), b"~")
            wait_listed(client, addresses[256])


if __name__ == "__main__":
    run_tests()
