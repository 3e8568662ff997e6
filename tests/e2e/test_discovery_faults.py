"""Service discovery under a hung Avahi daemon: no client waits for it, and
publishing and browsing come back once it answers again, without a restart of
the broker."""

import time

from avahi_peers import AvahiNode
from korvo_harness import BrokerTestCase, TlsClient, UdpClient, port_open, run_tests, wait_until

PUBLISH_LAB = ('<?xml version="1.0" encoding="utf-8"?>\n'
               "<server><publish>true</publish><name>lab</name></server>"
               "<dhcp><timeout>0</timeout></dhcp>")
OURS = ("korvo-test.local", 23)
VERSION = b"2.1.19\r\n~"
# Longer than the bus's reply time-out (25 s): every call the broker had under
# way has failed by then, and its Avahi clients with them.
LONG_HANG = 32
# How long a client may wait for the broker while the daemon is hung; the
# daemon stays hung at least that long, so an answer within it came before
# the daemon ran again.
PATIENCE = 20


def stopped(process):
    """True while the process is stopped by a signal."""
    with open("/proc/%d/stat" % process.pid) as stat:
        return stat.read().rpartition(")")[2].split()[0] == "T"


class HungDaemon(BrokerTestCase):

    def setUp(self):
        self.node = AvahiNode("korvo-test").start()
        self.addCleanup(self.node.stop)

    def answer(self, line, expected, timeout=30.0):
        """Ask again on a fresh connection until the answer is the expected one."""
        last = []

        def answered():
            with TlsClient() as client:
                last[:] = [client.request(line)]
                return last[0] == expected
        try:
            wait_until(answered, timeout, interval=0.2)
        except AssertionError:
            self.fail("no %r to %r within %.1f s (last %r)" % (expected, line, timeout, last))

    def served_while_hung(self):
        """A new TLS and a new UDP client are answered while the daemon is hung."""
        wait_until(port_open, PATIENCE, message="no TLS client accepted while the daemon is hung")
        with TlsClient(timeout=PATIENCE) as client:
            self.assertEqual(client.request(b"admin -v\r", timeout=PATIENCE), VERSION)
        with UdpClient() as client:
            client.send(b"admin -v\r")
            self.assertEqual(client.recv(timeout=PATIENCE), VERSION)
        self.assertTrue(stopped(self.node.avahi), "answered only once the daemon ran again")

    def test_hung_daemon_stalls_no_client_and_discovery_comes_back(self):
        self.node.publish("bench peer", port=4000)
        broker = self.start_broker(xml=PUBLISH_LAB)
        browser = self.node.browse()
        browser.wait_for(lambda s: OURS in s.get("lab", ()), message="lab not published")
        self.answer(b"serverstatus\r", b"lab, true~")
        self.answer(b"servers\r", b"bench peer\n~")
        browser.close()

        self.node.freeze()
        self.addCleanup(self.node.thaw)
        hung_at = time.monotonic()

        # "publish" answers before its restart, and the next run serves at once.
        with TlsClient(timeout=PATIENCE) as client:
            client.send(b"publish -n lab two -p 23\r")
            self.assertEqual(client.expect_closed(timeout=PATIENCE), b"~")
        self.served_while_hung()
        with TlsClient(timeout=PATIENCE) as client:
            # The name, not yet established; nobody found yet.
            self.assertEqual(client.request(b"serverstatus\r", timeout=PATIENCE), b"lab two, false~")
            self.assertEqual(client.request(b"servers\r", timeout=PATIENCE), b"~")
            self.assertEqual(client.request(b"serverinfo -n bench peer\r", timeout=PATIENCE), b"none~")
            client.send(b"admin --restart\r")
            client.expect_closed(timeout=PATIENCE)
        self.served_while_hung()

        # Long enough for every call under way to time out.
        time.sleep(max(0.0, hung_at + LONG_HANG - time.monotonic()))
        self.served_while_hung()
        self.node.thaw()

        browser = self.node.browse()
        browser.wait_for(lambda s: OURS in s.get("lab two", ()), timeout=30,
                         message="lab two not published after the daemon came back")
        self.answer(b"serverstatus\r", b"lab two, true~")
        self.answer(b"servers\r", b"bench peer\n~")
        self.answer(b"serverinfo -n bench peer\r", b"korvo-test.local, 4000~")
        self.assertTrue(broker.running())
        self.assertEqual(broker.stderr_text(), "")

    def test_shutdown_while_the_daemon_hangs(self):
        broker = self.start_broker(xml=PUBLISH_LAB, expect_exit=True)
        self.answer(b"serverstatus\r", b"lab, true~")
        self.node.freeze()
        self.addCleanup(self.node.thaw)
        with TlsClient(timeout=PATIENCE) as client:
            client.send(b"admin --shutdown\r")
            client.expect_closed(timeout=PATIENCE)
        # The withdrawal that cannot finish is given up, not waited for.
        self.assertEqual(broker.wait_exit(PATIENCE), 0)
        self.assertTrue(stopped(self.node.avahi), "ended only once the daemon ran again")
        self.assertEqual(broker.stderr_text(), "")


if __name__ == "__main__":
    run_tests()
