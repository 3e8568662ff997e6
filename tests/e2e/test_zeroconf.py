"""Service discovery: the broker's DNS-SD publication seen through private Avahi daemons."""

import time

from avahi_peers import AvahiNode, PeerNamespace
from korvo_harness import BrokerTestCase, TlsClient, port_open, run_tests, wait_until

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


if __name__ == "__main__":
    run_tests()
