"""The shell's service commands against the real services: the DHCP/BOOTP
responder with a real DHCP client in a second namespace, service discovery
with a private Avahi daemon, and the list of remote client addresses."""

import socket
import threading
import xml.etree.ElementTree as ElementTree

from avahi_peers import AvahiNode
from controller_peers import read_until
from dhcp_peers import ControllerNetwork
from korvo_harness import (BrokerTestCase, TlsClient, client_context, port_open,
                           read_settings_file, run_tests, wait_until)

DECLARATION = '<?xml version="1.0" encoding="utf-8"?>'
BROKER = "192.168.77.1"
MAC = "02:6B:3D:58:01:02"              # model code 88, serial 258
HEARD = "VTR5946, 258, %s, b0, %s, " % (MAC, BROKER)


def settings_value(path):
    """Text at a dotted path of korvo.xml (None when missing)."""
    body = read_settings_file("korvo.xml", "r").partition("\n")[2]
    node = ElementTree.fromstring("<root>" + body + "</root>").find(path.replace(".", "/"))
    return None if node is None else (node.text or "")


def saved_assignments():
    body = read_settings_file("korvo.xml", "r").partition("\n")[2]
    root = ElementTree.fromstring("<root>" + body + "</root>")
    return [(a.findtext("mac"), a.findtext("ip")) for a in root.findall("dhcp/assign")]


class BoundTlsClient(TlsClient):
    """A TLS client whose connection leaves from a chosen local address."""

    def __init__(self, source, timeout=5.0):
        raw = socket.create_connection(("127.0.0.1", 23), timeout=timeout, source_address=(source, 0))
        try:
            self.sock = client_context().wrap_socket(raw)
        except BaseException:
            raw.close()
            raise
        self.timeout = timeout


class DhcpThroughTheShell(BrokerTestCase):

    def test_controller_listed_assigned_and_bound_and_bad_input_refused(self):
        network = ControllerNetwork(mac=MAC.lower(), broker_address=BROKER)
        self.addCleanup(network.close)
        self.start_broker()

        with TlsClient() as client:
            self.assertEqual(client.request(b"noip\r"), b"~", "nobody has asked yet")
            self.assertEqual(client.request(b"noip --timeout\r"), b"-1\r\n~")
            client.send(b"noip --remember 1 --remembered\r")
            self.assertEqual(read_until(client, b"1~"), b"~1~")

            result = {}
            dhcp_client = threading.Thread(target=lambda: result.update(bound=network.udhcpc(timeout=20)))
            dhcp_client.start()
            self.addCleanup(dhcp_client.join, 25)

            wait_until(lambda: client.request(b"noip\r") == (HEARD + "0.0.0.0\r\n~").encode(), 4,
                       interval=0.1, message="the asking controller is not listed")
            self.assertEqual(client.request(b"assign -m 02-6b-3d-58-01-02 -a 192.168.77.50\r"), b"~")
            dhcp_client.join(25)
            bound = result.get("bound")
            self.assertIsNotNone(bound, getattr(network, "udhcpc_output", ""))
            self.assertEqual(bound.get("ip"), "192.168.77.50")
            self.assertEqual(bound.get("serverid"), BROKER)
            self.assertEqual(client.request(b"noip\r"), (HEARD + "192.168.77.50\r\n~").encode())
            self.assertEqual(saved_assignments(), [(MAC, "192.168.77.50")])

            # Input the responder cannot read is refused and changes nothing.
            for line, reason in [
                    (b"assign -m 02:6B:3D:58:01:02 -a 192.168.77.5O\r", b"invalid IPv4 address '192.168.77.5O'"),
                    (b"assign -m 02:6B:3D:58:01 -a 192.168.77.51\r", b"invalid MAC address '02:6B:3D:58:01'"),
                    (b"assign --clear 02:6B:3D:58:01\r", b"invalid MAC address '02:6B:3D:58:01'")]:
                with self.subTest(line=line):
                    self.assertEqual(client.request(line), b"\\")
                    self.assertEqual(client.request(b"te\r"), reason + b"\r\n~")
                    self.assertEqual(client.request(b"noip\r"), (HEARD + "192.168.77.50\r\n~").encode())
                    self.assertEqual(saved_assignments(), [(MAC, "192.168.77.50")])

            # Zero on purpose clears the assignment.
            self.assertEqual(client.request(b"assign -m 02:6B:3D:58:01:02 -a 0.0.0.0\r"), b"~")
            self.assertEqual(client.request(b"noip\r"), (HEARD + "0.0.0.0\r\n~").encode())
            self.assertEqual(saved_assignments(), [])


class DiscoveryThroughTheShell(BrokerTestCase):

    def setUp(self):
        self.node = AvahiNode("korvo-test").start()
        self.addCleanup(self.node.stop)
        self.browser = self.node.browse()

    def answer(self, line, expected, timeout=15.0):
        """Ask again on a fresh connection until the answer is the expected one."""
        def answered():
            with TlsClient() as client:
                return client.request(line) == expected
        wait_until(answered, timeout, interval=0.2,
                   message="no %r to %r within %.1f s" % (expected, line, timeout))

    def restarted(self, client, line):
        """Send a line that restarts the server; returns once it serves again."""
        client.send(line)
        self.assertEqual(client.expect_closed(), b"~")
        wait_until(port_open, 10, message="not serving after the restart")

    def test_publish_save_servers_serverinfo_and_status(self):
        self.node.publish("bench peer", port=4000)
        self.start_broker(xml=DECLARATION + "\n<dhcp><timeout>0</timeout></dhcp>")

        self.answer(b"servers\r", b"bench peer\n~")
        self.answer(b"serverinfo -n bench peer\r", b"korvo-test.local, 4000~")
        with TlsClient() as client:
            self.assertEqual(client.request(b"serverinfo -n nobody here\r"), b"none~")
            self.assertEqual(client.request(b"serverstatus\r"), b"brokerhost korvo, false~")
            self.restarted(client, b"publish -n lab bench -p 23 -s\r")

        self.assertEqual(settings_value("server.publish"), "true")
        self.assertEqual(settings_value("server.name"), "lab bench")
        self.assertIsNone(settings_value("server.port"))
        self.assertTrue(port_open("127.0.0.2"), "a published server listens on every address")
        self.browser.wait_for(lambda s: ("korvo-test.local", 23) in s.get("lab bench", ()),
                              message="lab bench not published")
        self.answer(b"serverstatus\r", b"lab bench, true~")
        # Its own service is found too, but never listed among the others.
        self.answer(b"serverinfo -n lab bench\r", b"korvo-test.local, 23~")
        with TlsClient() as client:
            self.assertEqual(client.request(b"servers\r"), b"bench peer\n~")
            self.restarted(client, b"publish -r -s\r")

        self.browser.wait_gone("lab bench")
        self.assertEqual(settings_value("server.publish"), "false")
        self.assertEqual(settings_value("server.name"), "")
        self.assertFalse(port_open("127.0.0.2"))
        self.answer(b"serverstatus\r", b", false~")


class Connections(BrokerTestCase):

    def test_remote_addresses_listed_once_each(self):
        # Publishing makes the broker listen on every address (without a daemon
        # nothing is published).
        self.start_broker(xml=DECLARATION + "\n<server><publish>true</publish><name>lab</name></server>"
                                            "<dhcp><timeout>0</timeout></dhcp>")
        local = TlsClient()
        self.addCleanup(local.close)
        self.assertEqual(local.request(b"connections\r"), b"~", "local clients are not listed")

        remote = [BoundTlsClient(source) for source in ("127.0.0.2", "127.0.0.2", "127.0.0.3")]
        for client in remote:
            self.addCleanup(client.close)
            self.assertEqual(client.request(b"\r"), b"~")
        listed = local.request(b"connections\r")
        self.assertTrue(listed.endswith(b"\n~"), listed)
        self.assertEqual(sorted(listed[:-1].split(b"\n")[:-1]), [b"127.0.0.2", b"127.0.0.3"])

        remote[2].close()
        wait_until(lambda: local.request(b"connections\r") == b"127.0.0.2\n~", 5,
                   message="a closed client is still listed")
        for client in remote[:2]:
            client.close()
        wait_until(lambda: local.request(b"connections\r") == b"~", 5,
                   message="closed clients are still listed")


if __name__ == "__main__":
    run_tests()
