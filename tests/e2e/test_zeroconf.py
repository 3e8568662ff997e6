"""Service discovery: the broker's DNS-SD publication seen through private Avahi daemons."""

import os
import time

from avahi_peers import AvahiNode, PeerNamespace
from korvo_harness import (BrokerTestCase, TlsClient, UdpClient, port_open, read_settings_file, run_tests,
                           settings_path, wait_until)

PUBLISH_LAB = ('<?xml version="1.0" encoding="utf-8"?>\n'
               "<server><publish>true</publish><name>lab</name></server>")

OURS = ("korvo-test.local", 23)


def hosts(services, name):
    return {host for host, _ in services.get(name, ())}


class Publication(BrokerTestCase):

    def setUp(self):
        self.node = AvahiNode("korvo-test").start()
        self.addCleanup(self.node.stop)
        self.browser = self.node.browse()

    def test_seen_with_name_type_host_and_port_then_withdrawn_on_sigterm(self):
        broker = self.start_broker(xml=PUBLISH_LAB)
        self.browser.wait_for(lambda s: OURS in s.get("lab", ()), message="lab not published")
        broker.stop()
        self.browser.wait_gone("lab")
        self.assertEqual(broker.stderr_text(), "")

    def test_restart_publishes_again_and_shutdown_withdraws(self):
        broker = self.start_broker(xml=PUBLISH_LAB, expect_exit=True)
        self.browser.wait_for(lambda s: OURS in s.get("lab", ()), message="lab not published")
        with TlsClient() as client:
            client.send(b"admin --restart\r")
            client.expect_closed()
        # The old run's manager goes on the server thread, the new run's
        # registers the service again. Browsers that were there all along do
        # not see it leave; one started after the old records' goodbye (their
        # last second of life) only finds the new registration.
        wait_until(lambda: port_open("127.0.0.2"), 10, message="not serving after the restart")
        time.sleep(2)
        fresh = self.node.browse()
        fresh.wait_for(lambda s: OURS in s.get("lab", ()), message="lab not published again")
        with TlsClient() as client:
            self.assertEqual(client.request(b"\r"), b"~")
            client.send(b"admin --shutdown\r")
            client.expect_closed()
        self.assertEqual(broker.wait_exit(10), 0)
        self.browser.wait_gone("lab")
        self.assertEqual(broker.stderr_text(), "")

    def test_name_held_on_the_same_daemon_gives_the_alternative_name(self):
        other = self.node.publish("lab", port=4000)
        self.assertEqual(other.name, "lab")
        self.start_broker(xml=PUBLISH_LAB)
        services = self.browser.wait_for(lambda s: OURS in s.get("lab #2", ()),
                                         message="broker not renamed to 'lab #2'")
        self.assertEqual(services["lab"], {("korvo-test.local", 4000)})


class Collision(BrokerTestCase):

    def test_name_held_by_another_host_gives_the_alternative_name(self):
        peer = PeerNamespace()
        self.addCleanup(peer.close)
        remote = AvahiNode("korvo-peer", peer=peer).start()
        self.addCleanup(remote.stop)
        local = AvahiNode("korvo-test").start()
        self.addCleanup(local.stop)
        browser = local.browse()

        remote.publish("lab", port=23)
        browser.wait_for(lambda s: "korvo-peer.local" in hosts(s, "lab"), message="peer's lab not seen")

        self.start_broker(xml=PUBLISH_LAB)
        services = browser.wait_for(lambda s: "korvo-test.local" in hosts(s, "lab #2"),
                                    message="broker not renamed to 'lab #2'")
        self.assertEqual(hosts(services, "lab"), {"korvo-peer.local"})
        # The other host sees both as well: neither hides the other.
        remote_browser = remote.browse()
        seen = remote_browser.wait_for(lambda s: "korvo-test.local" in hosts(s, "lab #2")
                                       and "korvo-peer.local" in hosts(s, "lab"),
                                       message="peer does not see both")
        self.assertEqual(hosts(seen, "lab"), {"korvo-peer.local"})


class DaemonComingAndGoing(BrokerTestCase):

    def test_absent_at_start_then_published_and_back_after_each_restart(self):
        broker = self.start_broker(xml=PUBLISH_LAB)
        with TlsClient() as client:
            self.assertEqual(client.request(b"\r"), b"~")

        node = AvahiNode("korvo-test")
        self.addCleanup(node.stop)

        def restart_daemon():
            node.stop_avahi()
            node.start_avahi()

        def restart_bus_and_daemon():
            node.stop()
            node.start()

        stages = [
            ("bus and daemon started late", node.start),
            ("daemon restarted", restart_daemon),
            ("bus and daemon restarted", restart_bus_and_daemon),
        ]
        for stage, action in stages:
            with self.subTest(stage=stage):
                action()
                browser = node.browse()
                browser.wait_for(lambda s: OURS in s.get("lab", ()), message="lab not published")
                self.assertTrue(broker.running())
                with TlsClient() as client:
                    self.assertEqual(client.request(b"\r"), b"~")
                browser.close()
        self.assertEqual(broker.stderr_text(), "")



def publishing(name):
    return ('<?xml version="1.0" encoding="utf-8"?>\n'
            "<server><publish>true</publish><name>").encode() + name + b"</name></server>"


class NamesTheBusCannotCarry(BrokerTestCase):
    """The bus library aborts the process on a text that is not UTF-8."""

    def setUp(self):
        self.node = AvahiNode("korvo-test").start()
        self.addCleanup(self.node.stop)
        self.browser = self.node.browse()

    def test_publish_refuses_them_and_the_broker_keeps_publishing(self):
        broker = self.start_broker(xml=PUBLISH_LAB)
        self.browser.wait_for(lambda s: OURS in s.get("lab", ()), message="lab not published")
        saved = read_settings_file("korvo.xml")
        with TlsClient() as client:
            for name in (b"lab\xffhost", b"\xed\xa0\x80", b"x" * 64):
                with self.subTest(name=name):
                    self.assertEqual(client.request(b"publish -n " + name + b" -p 23 -s\r"), b"\\")
                    self.assertEqual(client.request(b"te\r"), b"invalid service name\r\n~")
            self.assertEqual(client.request(b"serverstatus\r"), b"lab, true~")
        self.assertEqual(read_settings_file("korvo.xml"), saved)

        # Nothing was restarted or handed to the bus: the broker still runs,
        # and the next good name is published.
        with TlsClient() as client:
            client.send("publish -n lab \u2603 -p 23 -s\r".encode())
            client.expect_closed()
        self.browser.wait_for(lambda s: OURS in s.get("lab \u2603", ()), message="new name not published")
        self.assertTrue(broker.running())
        with UdpClient(source_port=40123) as udp:
            udp.send(b"serverstatus\r")
            self.assertEqual(udp.recv(), "lab \u2603, true~".encode())
        self.assertIn("<name>lab \u2603</name>".encode(), read_settings_file("korvo.xml"))
        self.assertEqual(broker.stderr_text(), "")

    def test_stored_one_gives_the_default_name_with_one_line(self):
        for name in (b"lab\xffhost", b"x" * 64):
            with self.subTest(name=name):
                xml = publishing(name)
                with self.running_broker(xml=xml) as broker:
                    self.browser.wait_for(lambda s: OURS in s.get("brokerhost korvo", ()),
                                          message="default name not published")
                    with TlsClient() as client:
                        # The daemon's report reaches the broker on its own time.
                        wait_until(lambda: client.request(b"serverstatus\r") == b"brokerhost korvo, true~", 10,
                                   interval=0.2, message="status not established")
                    lines = broker.stderr_text().splitlines()
                    self.assertEqual(len(lines), 1, lines)
                    self.assertTrue(lines[0].startswith("korvo: server.name in "), lines)
                    self.assertIn('using "brokerhost korvo"', lines[0])
                    # The file keeps what it held (the responder adds its timeout),
                    # nothing is moved aside.
                    kept = read_settings_file("korvo.xml")
                    self.assertTrue(kept.startswith(xml), kept)
                    self.assertEqual(sorted(os.listdir(os.path.dirname(settings_path("korvo.xml")))),
                                     ["cert.pem", "key.pem", "korvo.xml"])
                self.browser.wait_gone("brokerhost korvo")


if __name__ == "__main__":
    run_tests()
