"""The DHCP/BOOTP responder of the real broker, towards controllers in a second
network namespace joined by a veth pair. Assignments are seeded in korvo.xml."""

import socket
import struct
import subprocess
import time
import xml.etree.ElementTree as ElementTree

from dhcp_peers import (ACK, DISCOVER, OFFER, REQUEST, ControllerClient, ControllerNetwork,
                        bootp_request)
from korvo_harness import BrokerTestCase, TlsClient, UdpClient, read_settings_file, run_tests, wait_until

BROKER = "192.168.77.1"
NEWER = "02:6B:3D:58:01:02"        # model code 88: DHCP replies, left to a foreign server
UNASSIGNED = "02:6B:3D:58:01:03"
BOOTP = "02:6B:3D:00:01:02"        # model code 0: bare BOOTP replies
OLDER = "02:6B:3D:08:01:02"        # model code 8: bare BOOTP replies, never left to others
DECLARATION = '<?xml version="1.0" encoding="utf-8"?>'


def settings(*assignments, timeout=-1):
    body = "".join("<assign><mac>%s</mac><ip>%s</ip></assign>" % pair for pair in assignments)
    return "%s\n<dhcp><timeout>%d</timeout>%s</dhcp>" % (DECLARATION, timeout, body)


def saved_assignments():
    text = read_settings_file("korvo.xml", "r").partition("\n")[2]
    root = ElementTree.fromstring("<root>" + text + "</root>")
    return [(a.findtext("mac"), a.findtext("ip")) for a in root.findall("dhcp/assign")]


class DhcpTestCase(BrokerTestCase):

    def controller_network(self, mac=NEWER):
        network = ControllerNetwork(mac=mac, broker_address=BROKER)
        self.addCleanup(network.close)
        return network

    def assert_dhcp_reply(self, reply, message_type, address, xid):
        self.assertEqual(reply.op, 2)
        self.assertEqual(reply.message_type, message_type)
        self.assertEqual(reply.xid, xid)
        self.assertEqual(reply.yiaddr, address)
        data = reply.data
        self.assertEqual(len(data), 326)
        self.assertEqual(data[243:249], bytes([54, 4, 192, 168, 77, 1]))
        self.assertEqual(data[249:255], bytes([51, 4]) + struct.pack("!I", 86400))
        self.assertEqual(data[255:261], bytes([1, 4, 255, 255, 255, 0]))
        self.assertEqual(data[325], 255)

    def assert_bare_reply(self, reply, address):
        self.assertEqual(reply.op, 2)
        self.assertEqual(reply.yiaddr, address)
        self.assertEqual(reply.data[240:], bytes(326 - 240))


class RealClients(DhcpTestCase):

    def test_remembered_assignment_is_kept_across_a_restart_and_bound_by_udhcpc(self):
        network = self.controller_network(NEWER)
        broker = self.start_broker(xml=settings((NEWER, "192.168.77.50")))
        # The start-up save keeps what it loaded.
        self.assertEqual(saved_assignments(), [(NEWER, "192.168.77.50")])
        broker.stop()

        self.start_broker(seed=False)
        self.assertEqual(saved_assignments(), [(NEWER, "192.168.77.50")])
        bound = network.udhcpc()
        self.assertIsNotNone(bound, network.udhcpc_output)
        self.assertEqual(bound.get("ip"), "192.168.77.50")
        self.assertEqual(bound.get("serverid"), BROKER)
        self.assertEqual(bound.get("subnet"), "255.255.255.0")
        self.assertEqual(bound.get("lease"), "86400")
        self.assertIn("192.168.77.50/24", network.addresses())

    def test_dhclient_takes_a_bare_bootp_reply(self):
        network = self.controller_network(BOOTP)
        self.start_broker(xml=settings((BOOTP, "192.168.77.60")))
        bound = network.dhclient()
        self.assertIsNotNone(bound, network.dhclient_log())
        self.assertEqual(bound.get("new_ip_address"), "192.168.77.60")
        self.assertIn("BOOTREPLY", network.dhclient_log())


class ScriptedControllers(DhcpTestCase):

    def test_only_assigned_controllers_are_answered_and_malformed_datagrams_ignored(self):
        network = self.controller_network()
        network.add_address("192.168.77.9")
        broker = self.start_broker(xml=settings((NEWER, "192.168.77.50")))
        with ControllerClient(network) as client:
            client.send(bootp_request(UNASSIGNED, DISCOVER, xid=1))
            client.send(bootp_request(NEWER, DISCOVER, xid=2))
            offer = client.first_reply(3, BROKER, NEWER)
            self.assert_dhcp_reply(offer, OFFER, "192.168.77.50", 2)
            self.assertEqual(client.replies(1.0, BROKER), [], "no reply without an assignment")

            # Too short to be a request: not a repeat of the one before.
            client.send(b"\x01")
            client.send(b"")
            client.send(bytes(range(100)))
            client.send(b"\xff" * 242)
            client.send(bootp_request("02:6B:3D:58:01:04", DISCOVER, size=243))
            client.send(bytes(1500))
            client.send(bootp_request(NEWER, REQUEST, xid=3))
            ack = client.first_reply(3, BROKER, NEWER)
            self.assert_dhcp_reply(ack, ACK, "192.168.77.50", 3)
            self.assertEqual(client.replies(1.0, BROKER), [])
        self.assertTrue(broker.running())

    def test_a_crafted_offer_to_the_responder_does_not_silence_it(self):
        network = self.controller_network()
        network.add_address("192.168.77.9")
        with ControllerClient(network) as client:
            server_side = network.socket(67)
            self.addCleanup(server_side.close)
            self.start_broker(xml=settings((NEWER, "192.168.77.50"), (OLDER, "192.168.77.51")))
            # The broker's probe for foreign servers, and an answer to it sent
            # where only the responder listens.
            server_side.settimeout(5)
            probe, _ = server_side.recvfrom(2048)
            self.assertEqual(probe[242], DISCOVER)
            xid = struct.unpack("!I", probe[4:8])[0]
            client.sock.sendto(bootp_request("52:54:00:12:34:56", OFFER, xid=xid, op=2),
                               ("255.255.255.255", 67))

            # The interface now counts as served by another server: the newer
            # model is left to it, the older one is still answered.
            wait_until(lambda: self._answered(client, OLDER, 10), 3)
            client.send(bootp_request(NEWER, DISCOVER, xid=11))
            self.assertEqual([r for r in client.replies(1.0, BROKER) if r.mac == NEWER], [])

    def _answered(self, client, mac, xid):
        client.send(bootp_request(mac, None, xid=xid))
        replies = client.replies(0.3, BROKER)
        for reply in replies:
            self.assert_bare_reply(reply, "192.168.77.51")
        return any(reply.mac == mac for reply in replies)

    def test_foreign_dhcp_server_takes_over_the_newer_models(self):
        network = self.controller_network()
        network.add_address("192.168.77.2")
        network.dnsmasq("192.168.77.100", "192.168.77.150")
        with ControllerClient(network) as client:
            self.start_broker(xml=settings((NEWER, "192.168.77.50"), (OLDER, "192.168.77.51")))
            # dnsmasq's answer to the broker's probe (for the broker's own MAC) is
            # seen here as well as on the broker's side.
            wait_until(lambda: [r for r in client.replies(0.2, "192.168.77.2")
                                if r.message_type == OFFER and not r.mac.startswith("02:6B:3D")], 5,
                       message="dnsmasq did not answer the broker's probe")
            wait_until(lambda: self._answered(client, OLDER, 20), 3)
            client.send(bootp_request(NEWER, DISCOVER, xid=21))
            replies = client.replies(1.5)
            self.assertEqual([r for r in replies if r.source == BROKER and r.mac == NEWER], [])
            self.assertTrue([r for r in replies if r.source == "192.168.77.2" and r.mac == NEWER],
                            "dnsmasq answers it instead")

    def test_own_replies_heard_during_the_probe_start_no_storm(self):
        # The host hands the broker a copy of each reply it broadcasts to port
        # 68, where the probe sockets listen for foreign servers' offers.
        outside = "02:6B:3D:01:01:02"      # model code 1: not in the model table
        network = self.controller_network()
        network.add_address("192.168.77.9")
        with ControllerClient(network) as client:
            server_side = network.socket(67)
            self.addCleanup(server_side.close)
            self.start_broker(xml=settings((BOOTP, "192.168.77.60"), (outside, "192.168.77.61")))
            server_side.settimeout(5)
            probe, _ = server_side.recvfrom(2048)
            self.assertEqual(probe[242], DISCOVER, "the probe runs")

            client.send(bootp_request(BOOTP, None, xid=40))
            client.send(bootp_request(outside, None, xid=41))
            replies = client.replies(1.5, BROKER)
            self.assertEqual(len(replies), 2, "one reply each, not a storm")
            self.assertEqual(sorted((r.mac, r.xid, r.yiaddr) for r in replies),
                             [(BOOTP, 40, "192.168.77.60"), (outside, 41, "192.168.77.61")])

    def test_a_server_bound_to_another_interface_leaves_this_one_served(self):
        # Another program's DHCP socket on lo, without SO_REUSEADDR. A socket not
        # yet on its device when bound to 0.0.0.0:67 clashes with it, and its
        # interface goes unserved.
        other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(other.close)
        other.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b"lo")
        other.bind(("0.0.0.0", 67))
        network = self.controller_network()
        network.add_address("192.168.77.9")
        self.start_broker(xml=settings())
        with ControllerClient(network) as client, TlsClient() as shell:
            def listed():
                client.send(bootp_request(UNASSIGNED, DISCOVER, xid=50))
                return shell.request(b"noip\r") == (
                    "VTR5946, 259, %s, b0, %s, 0.0.0.0\r\n~" % (UNASSIGNED, BROKER)).encode()
            wait_until(listed, 3, interval=0.2, message="the controller on b0 is not heard")

    def test_positive_timeout_in_the_settings_means_not_listening(self):
        network = self.controller_network()
        network.add_address("192.168.77.9")
        self.start_broker(xml=settings((OLDER, "192.168.77.51"), timeout=5000))
        with ControllerClient(network) as client:
            client.send(bootp_request(OLDER, None, xid=30))
            self.assertEqual(client.replies(1.0, BROKER), [])


def udp_sockets_on(port):
    """The local addresses of this namespace's UDP sockets on that port, as ss shows them:
    "0.0.0.0%b0" for one bound to b0, "0.0.0.0%if7" once its device has gone."""
    out = subprocess.run(["ss", "-Hlun", "sport", "=", ":%d" % port], capture_output=True, text=True,
                         check=True, timeout=10).stdout
    return sorted(line.split()[3].rpartition(":")[0] for line in out.splitlines())


def responder_sockets():
    return [address for address in udp_sockets_on(67) if address.startswith("0.0.0.0%")]


class InterfaceChanges(DhcpTestCase):
    """The responder looks at the interfaces again only when asked, at "noip"
    and "noip -l"; what it then finds changed is served."""

    def setUp(self):
        self.shell = None

    def start(self):
        self.start_broker(xml=settings((NEWER, "192.168.77.50")))
        self.shell = TlsClient()
        self.addCleanup(self.shell.close)

    def wait_probe_over(self):
        # A probe still running keeps the list it took: "noip -l" refreshes it only after.
        wait_until(lambda: udp_sockets_on(68) == [], 10, interval=0.2, message="the probe does not end")

    def assert_offered(self, network, xid):
        with ControllerClient(network) as client:
            client.send(bootp_request(NEWER, DISCOVER, xid=xid))
            self.assert_dhcp_reply(client.first_reply(3, BROKER, NEWER), OFFER, "192.168.77.50", xid)

    def test_a_recreated_interface_is_served_again_after_noip_or_noip_l(self):
        network = self.controller_network()
        network.add_address("192.168.77.9")
        self.start()
        self.assert_offered(network, 70)
        for xid, command in enumerate((b"noip\r", b"noip -l\r"), 71):
            with self.subTest(command=command):
                self.wait_probe_over()
                index = network.broker_link_index()
                network.recreate()
                self.assertNotEqual(network.broker_link_index(), index)
                self.assertTrue(self.shell.request(command).endswith(b"~"))
                self.assert_offered(network, xid)
                # The socket of the b0 that went is closed, not left beside the new one.
                self.assertEqual(responder_sockets(), ["0.0.0.0%b0", "0.0.0.0%lo"])

    def test_an_interface_added_after_start_is_served_after_noip_l_and_closed_when_gone(self):
        self.start()
        self.wait_probe_over()
        self.assertEqual(responder_sockets(), ["0.0.0.0%lo"])
        network = self.controller_network()
        network.add_address("192.168.77.9")
        self.assertEqual(self.shell.request(b"noip -l\r"), b"~")
        self.assert_offered(network, 80)
        # Nothing has changed since: the listing leaves the sockets as they are.
        self.assertIn((", %s, b0, %s, 192.168.77.50\r\n~" % (NEWER, BROKER)).encode(),
                      self.shell.request(b"noip\r"))
        self.assert_offered(network, 81)

        self.wait_probe_over()
        network.close()
        self.assertEqual(self.shell.request(b"noip -l\r"), b"~")
        self.assertEqual(responder_sockets(), ["0.0.0.0%lo"])


class Assignments(DhcpTestCase):

    def test_an_address_assigned_in_advance_waits_for_its_controller(self):
        network = self.controller_network()
        network.add_address("192.168.77.9")
        self.start_broker(xml=settings())
        with TlsClient() as shell:
            self.assertEqual(shell.request(("assign -m %s -a 192.168.77.50\r" % NEWER).encode()), b"~")
        with ControllerClient(network) as client:
            # Another controller asks first; the assignment stays where it was put.
            client.send(bootp_request(UNASSIGNED, DISCOVER, xid=60))
            client.send(bootp_request(NEWER, DISCOVER, xid=61))
            offer = client.first_reply(3, BROKER, NEWER)
            self.assert_dhcp_reply(offer, OFFER, "192.168.77.50", 61)

    def test_assignments_are_bounded(self):
        self.start_broker(xml=settings(timeout=0))
        bound = 1024
        with TlsClient() as shell:
            shell.send(b"".join(b"assign -m 02:6B:3D:58:%02X:%02X -a 192.168.77.50\r" % (i >> 8, i & 0xFF)
                                for i in range(bound)))
            replies = b""
            while replies.count(b"~") < bound:
                replies += shell.read_reply(10.0)
            self.assertEqual(replies, b"~" * bound)
            self.assertEqual(shell.request(b"assign -m 02:6B:3D:58:04:00 -a 192.168.77.50\r"), b"\\")
            self.assertEqual(shell.request(b"te\r"), b"too many assignments\r\n~")
            # One that holds an address may get another.
            self.assertEqual(shell.request(b"assign -m 02:6B:3D:58:00:07 -a 192.168.77.57\r"), b"~")
            self.assertEqual(shell.request(b"te\r"), b"~")


class Listing(DhcpTestCase):

    def test_a_listing_longer_than_a_datagram_reaches_tls_whole_and_udp_as_an_error(self):
        network = self.controller_network()
        network.add_address("192.168.77.9")
        self.start_broker(xml=settings())
        # Made-up controllers of the maker's prefix, as any host on the link may send.
        count = 950
        with ControllerClient(network) as client, TlsClient() as shell:
            listing = []

            def all_listed():
                listing[:] = [shell.request(b"noip\r", timeout=10.0)]
                return listing[0].count(b"\r\n") >= count

            # In small bursts, again until all are in: the responder's socket
            # holds only so many at once.
            def discover_all():
                for i in range(count):
                    client.send(bootp_request("02:6B:3D:01:%02X:%02X" % (i >> 8, i & 0xFF), DISCOVER, xid=i))
                    if i % 50 == 49:
                        time.sleep(0.02)
                return all_listed()

            wait_until(discover_all, 30, interval=0.5, message="the DISCOVERs were not all listed")
            self.assertGreater(len(listing[0]), 65507)
            self.assertTrue(listing[0].endswith(b"\r\n~"))
        with UdpClient() as udp:
            udp.send(b"noip\r")
            self.assertEqual(udp.recv(), b"\\")
            udp.send(b"te\r")
            self.assertEqual(udp.recv(), b"reply too long for a datagram: TLS carries it\r\n~")
            udp.send(b"noip --timeout\r")
            self.assertEqual(udp.recv(), b"-1\r\n~")


if __name__ == "__main__":
    run_tests()
