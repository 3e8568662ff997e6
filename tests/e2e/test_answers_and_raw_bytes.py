"""Every answer goes to the client that asked, and every raw byte to the
controller: a controller whose holder let go before its answer came (the
client hung up, quit, idled out or was closed by the bound on unsent bytes,
reset with ESC C, or was granted at another controller meanwhile) keeps that
answer from the next client, and one that never answers holds the others up
for a while only; raw bytes before an escape in the same read still reach the
controller."""

import socket

from controller_peers import (ESC, TcpController, UdpController, default_reply, resource_list, wait_listed,
                              wait_udp_ready)
from korvo_harness import (BrokerTestCase, TlsClient, UdpClient, datagram_receiver, receive_expected,
                           receive_until, never, run_tests, wait_until)

LINK_COOKED = b"link -a 127.0.0.1 -p %s -m 2\r"
LINK_RAW = b"link -a 127.0.0.1 -p %s -m 1\r"
# The longest a controller is held for an answer that nobody will get
# (Resource::UnfinishedReplyLimit), with room to spare.
UNFINISHED_LIMIT = 5.0
# Enough for the broker to hold more than its 1 MiB of unsent bytes for a
# client that reads nothing, with what the sockets take in between.
FLOOD = 16 << 20


class Client:
    """A TLS or UDP client with the same few operations. Each comes from an
    address of its own, by which the broker's client list shows it."""

    def __init__(self, kind, source):
        self.kind = kind
        self.source = source
        if kind == "tls":
            self.conn = TlsClient(source=source)
            self.receive = lambda seconds: self._stream(seconds)
        else:
            self.conn = UdpClient(bind_address=source)
            datagrams = datagram_receiver(self.conn.sock)

            def receive(seconds):
                got = datagrams(seconds)
                return None if got is None else b"".join(data for data, _ in got)
            self.receive = receive

    def _stream(self, seconds):
        self.conn.sock.settimeout(seconds)
        try:
            return self.conn.sock.recv(4096)
        except socket.timeout:
            return None

    def send(self, data):
        self.conn.send(data)

    def read_until(self, ending, timeout=5.0):
        try:
            return receive_expected(self.receive, lambda got: got.endswith(ending), timeout, repr(ending))
        except AssertionError as failure:
            # What came may be a whole flood: its start says enough.
            raise type(failure)(str(failure)[:400]) from None

    def request(self, data):
        self.send(data)
        return self.read_until((b"~", b"\\"))

    def quiet(self, seconds=0.3):
        return receive_until(self.receive, never, seconds)[0]

    def close(self):
        self.conn.close()


class AnswersCase(BrokerTestCase):

    def setUp(self):
        self.broker = self.start_broker()
        wait_udp_ready()
        self.keeper = TlsClient()
        self.addCleanup(self.keeper.close)
        self.controllers = {}

    def controller(self, kind):
        """A controller of this kind ("tcp" or "udp") on 127.0.0.1, opened; a
        client of its own stays linked to it, so that it stays open when the
        others leave."""
        controller = (TcpController if kind == "tcp" else UdpController)(reply=self.reply)
        self.addCleanup(controller.close)
        if kind == "tcp":
            opened = self.keeper.request(b"open 127.0.0.1 -p tcp --port %d\r" % controller.port)
        else:
            opened = self.keeper.request(b"open 127.0.0.1 --port %d\r" % controller.port)
        self.assertEqual(opened, b"~")
        wait_listed(self.keeper, kind)
        linked = self.client()
        self.assertTrue(linked.request(b"link -a 127.0.0.1 -p %s\r" % kind.encode()).endswith(b"~"))
        self.controllers[kind] = controller
        return controller

    def reply(self, command):
        return default_reply(command)

    def client(self, kind="tls", source="127.0.0.1", link=None):
        client = Client(kind, source)
        self.addCleanup(client.close)
        if link is not None:
            self.assertEqual(client.request(link), b"~")
        return client

    def listed(self, source):
        listing = self.keeper.request(b"connections\r")
        return source in listing[:-1].decode().split("\n")

    def wait_gone(self, client):
        """Until the broker has let the client go."""
        wait_until(lambda: not self.listed(client.source), 10.0,
                   message="the broker still lists %s" % client.source)


class LeftHolders(AnswersCase):

    def reply(self, command):
        if command == b"NEVER":
            return None
        if command == b"FLOOD":
            # An answer longer than a client that does not read may have waiting.
            self.controllers["tcp"].send(b"x" * FLOOD)
            self.flooded = True
            return None
        return default_reply(command)

    def departure(self, kind, source, setup, leave):
        """A asks, B asks behind it, A leaves before its answer comes; the
        answer then comes, and B gets its own."""
        controller = self.controllers.get("tcp") or self.controller("tcp")
        before = len(controller.command_list())
        controller.pause()
        a = self.client(kind, source)
        for line, answer in setup:
            self.assertEqual(a.request(line), answer)
        self.assertEqual(a.request(LINK_COOKED % b"tcp"), b"~")
        b = self.client(link=LINK_COOKED % b"tcp")
        a.send(b"A1\r")
        controller.wait_commands(before + 1)
        b.send(b"B1\r")
        leave(a)
        controller.answer_held()
        self.assertEqual(b.read_until(b":"), b" B1 ok\r\n:")
        self.assertEqual(controller.wait_commands(before + 2)[before:], [b"A1", b"B1"])
        self.assertEqual(b.quiet(), b"")
        return a

    def test_the_answer_of_a_client_that_left_goes_to_nobody(self):
        def hang_up(a):
            a.close()
            self.wait_gone(a)

        def quit(a):
            a.send(ESC + b"Squit\r")
            self.wait_gone(a)

        def idle_out(a):
            self.wait_gone(a)

        idle_soon = [(b"admin -t 2000\r", b"2000\r\n~")]
        # (way of going, client, source address, (line, answer) before the link)
        ways = [
            ("hang-up", "tls", "127.0.0.3", [], hang_up),
            ("quit", "udp", "127.0.0.4", [], quit),
            ("idle close", "tls", "127.0.0.5", idle_soon, idle_out),
            ("idle close", "udp", "127.0.0.6", idle_soon, idle_out),
        ]
        for way, kind, source, setup, leave in ways:
            with self.subTest(way=way, client=kind):
                self.departure(kind, source, setup, leave)

    def test_escape_c_sends_the_answer_due_to_nobody(self):
        def reset(a):
            # The shell's answer shows that the reset has been read.
            self.assertEqual(a.request(ESC + b"C" + ESC + b"S\r"), b"~")

        for kind, source in [("tls", "127.0.0.7"), ("udp", "127.0.0.8")]:
            with self.subTest(client=kind):
                a = self.departure(kind, source, [], reset)
                self.assertEqual(a.quiet(), b"", "the answer came after the reset")

    def test_the_rest_of_the_answer_of_a_client_closed_by_the_bound_goes_to_nobody(self):
        controller = self.controller("tcp")
        self.flooded = False
        a = self.client("tls", "127.0.0.9", link=LINK_COOKED % b"tcp")
        # Reads nothing from here on, and takes little meanwhile.
        a.conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        b = self.client(link=LINK_COOKED % b"tcp")
        a.send(b"FLOOD\r")
        controller.wait_commands(1)
        b.send(b"B1\r")
        self.wait_gone(a)
        wait_until(lambda: self.flooded, 30.0, message="the controller could not send its flood")
        # The end of the answer that went on without its client.
        controller.send(b"\r\n:")
        got = b.read_until(b":", timeout=30.0)
        self.assertTrue(got == b" B1 ok\r\n:", "B got %d bytes: %r" % (len(got), got[:100]))
        self.assertEqual(controller.wait_commands(2), [b"FLOOD", b"B1"])

    def test_a_controller_that_never_answers_holds_the_next_client_up_for_a_while_only(self):
        controller = self.controller("tcp")
        a = self.client(link=LINK_COOKED % b"tcp")
        b = self.client(link=LINK_COOKED % b"tcp")
        a.send(b"NEVER\r")
        controller.wait_commands(1)
        b.send(b"B1\r")
        a.close()
        self.assertEqual(b.read_until(b":", timeout=UNFINISHED_LIMIT + 20.0), b" B1 ok\r\n:")
        self.assertEqual(controller.command_list(), [b"NEVER", b"B1"])


class GrantedElsewhere(AnswersCase):

    def test_a_client_granted_at_one_controller_gets_the_answer_due_at_the_other(self):
        # (client X, the controller where X waits, the one where its answer is due)
        cases = [("tls", "udp", "tcp", "127.0.0.10"), ("udp", "tcp", "udp", "127.0.0.11")]
        for kind, first, second, source in cases:
            with self.subTest(client=kind, first=first, second=second):
                self.controllers = {}
                one = self.controller(first)
                two = self.controller(second)
                one.pause()
                h = self.client(link=LINK_COOKED % first.encode())
                x = self.client(kind, source, link=LINK_COOKED % first.encode())
                h.send(b"H1\r")
                one.wait_commands(1)
                x.send(b"X1\r")
                # X goes to the other controller and asks there; W asks behind it.
                self.assertEqual(x.request(ESC + b"S" + LINK_COOKED % second.encode()), b"~")
                two.pause()
                x.send(b"X2\r")
                two.wait_commands(1)
                w = self.client(link=LINK_COOKED % second.encode())
                w.send(b"W2\r")
                # H's answer makes it X's turn at the first controller.
                one.answer_held()
                self.assertEqual(h.read_until(b":"), b" H1 ok\r\n:")
                self.assertEqual(x.read_until(b":"), b" X1 ok\r\n:")
                self.assertEqual(one.wait_commands(2), [b"H1", b"X1"])
                two.answer_held()
                self.assertEqual(x.read_until(b":"), b" X2 ok\r\n:")
                self.assertEqual(w.read_until(b":"), b" W2 ok\r\n:")
                self.assertEqual(two.wait_commands(2), [b"X2", b"W2"])
                self.assertEqual(x.quiet() + w.quiet(0.1), b"")
                # The next case opens controllers at the same address: these go first.
                self.assertEqual(self.keeper.request(b"close --all\r"), b"~")
                wait_until(lambda: resource_list(self.keeper) == "", 5.0, message="controllers still open")


class RawBeforeEscapes(AnswersCase):

    def test_raw_bytes_before_an_escape_in_the_same_read_reach_the_controller(self):
        controller = self.controller("tcp")
        for kind, source in [("tls", "127.0.0.12"), ("udp", "127.0.0.13")]:
            for escape in (b"C", b"S"):
                with self.subTest(client=kind, escape=escape):
                    before = len(controller.command_list())
                    client = self.client(kind, source, link=LINK_RAW % b"tcp")
                    # Raw, and holding the controller from its first read on.
                    client.send(b"MG 1\r")
                    self.assertEqual(client.read_until(b":"), b" MG 1 ok\r\n:")
                    client.send(b"PA 5\r" + ESC + escape)
                    self.assertEqual(controller.wait_commands(before + 2)[before:], [b"MG 1", b"PA 5"])
                    # Lets go of the controller (from the shell too) for the next case.
                    client.send(ESC + b"C")


if __name__ == "__main__":
    run_tests()
