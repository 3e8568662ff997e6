"""UDP clients on port 23: one session per sender, replies as datagrams."""

import time

from controller_peers import TcpController, default_reply, wait_listed, wait_udp_ready
from korvo_harness import BrokerTestCase, TlsClient, UdpClient, run_tests


def free_udp_port():
    with UdpClient() as probe:
        return probe.sock.getsockname()[1]


class UdpClients(BrokerTestCase):

    def setUp(self):
        self.broker = self.start_broker()
        wait_udp_ready()

    def client(self, **kwargs):
        client = UdpClient(**kwargs)
        self.addCleanup(client.close)
        return client

    def test_reply_is_one_datagram_from_port_23(self):
        client = self.client()
        client.send(b"admin -v\r")
        client.sock.settimeout(5)
        data, source = client.sock.recvfrom(65536)
        self.assertEqual(data, b"2.1.19\r\n~")
        self.assertEqual(source, ("127.0.0.1", 23))
        # A line split over datagrams is one line; an empty datagram is an empty chunk.
        for chunk in (b"adm", b"", b"in -c"):
            client.send(chunk)
        self.assertIsNone(client.try_recv(0.3))
        client.send(b"\r")
        self.assertEqual(client.recv(), b"2\r\n~")

    def test_a_datagram_from_port_23_gets_no_reply_and_makes_no_client(self):
        # Every broker serves from port 23: answering another broker (or a
        # datagram forged to look like one) would start an endless exchange.
        forged = self.client(bind_address="127.0.0.2", source_port=23)
        for datagram in (b"bogus\r", b"admin -v\r", b"\x1bR", b"raw and unlinked"):
            forged.send(datagram)
        # Datagrams are handled in arrival order: once this one is answered, those were too.
        probe = self.client()
        probe.send(b"admin -v\r")
        self.assertEqual(probe.recv(), b"2.1.19\r\n~")
        self.assertIsNone(forged.try_recv(0.3))
        with TlsClient() as tls:
            # The list leaves out 127.0.0.1 only: a client of 127.0.0.2 would show.
            self.assertEqual(tls.request(b"connections\r"), b"~")

    def test_senders_are_kept_apart_by_address_and_port(self):
        port = free_udp_port()
        # (name, bind address, source port); the last two share a port on two addresses.
        senders = [("a", "127.0.0.1", 0), ("b", "127.0.0.1", port), ("c", "127.0.0.2", port)]
        clients = {name: self.client(bind_address=address, source_port=source)
                   for name, address, source in senders}
        for failing in clients:
            with self.subTest(failing=failing):
                clients[failing].send(b"bogus\r")
                self.assertEqual(clients[failing].recv(), b"\\")
                for name, client in clients.items():
                    if name != failing:
                        client.send(b"te\r")
                        self.assertEqual(client.recv(), b"~", "%s saw %s's error" % (name, failing))
                clients[failing].send(b"te\r")
                self.assertEqual(clients[failing].recv(), b"invalid korvo command\r\n~")

    def test_modes_are_per_sender(self):
        port = free_udp_port()
        cooked = self.client(source_port=port)
        shell = self.client(bind_address="127.0.0.2", source_port=port)
        cooked.send(b"link -m 2\r")
        self.assertEqual(cooked.recv(), b"~")
        # Cooked and unlinked: the command cannot be sent.
        cooked.send(b"admin -v\r")
        self.assertEqual(cooked.recv(), b"\\")
        shell.send(b"admin -v\r")
        self.assertEqual(shell.recv(), b"2.1.19\r\n~")

    def test_quit_ends_the_session(self):
        client = self.client()
        client.send(b"admin -t 123456\r")
        self.assertEqual(client.recv(), b"123456\r\n~")
        client.send(b"bogus\r")
        self.assertEqual(client.recv(), b"\\")
        client.send(b"quit\radmin -v\r")
        # No reply to quit, and the rest of its datagram is dropped.
        self.assertIsNone(client.try_recv(0.4))
        # The next datagram starts a fresh session: default timeout, no last error.
        client.send(b"admin -t\r")
        self.assertEqual(client.recv(), b"600000\r\n~")
        client.send(b"te\r")
        self.assertEqual(client.recv(), b"~")

    def test_quit_with_words_keeps_the_session(self):
        client = self.client()
        client.send(b"bogus\r")
        self.assertEqual(client.recv(), b"\\")
        client.send(b"quit now\r")
        self.assertEqual(client.recv(), b"Delete requestor in korvo, disconnects client.\n~")
        client.send(b"te\r")
        self.assertEqual(client.recv(), b"invalid korvo command\r\n~")

    def test_a_long_datagram_reaches_the_session_whole(self):
        client = self.client()
        # One byte past a TLS read: the carriage return comes in a chunk of its own.
        client.send(b"admin -v".rjust(450) + b"\r")
        self.assertEqual(client.recv(), b"2.1.19\r\n~")
        # Nothing of it is left over to join the next line.
        client.send(b"te\r")
        self.assertEqual(client.recv(), b"~")

    def test_a_long_raw_datagram_reaches_the_controller_whole(self):
        controller = TcpController()
        self.addCleanup(controller.close)
        client = self.client()
        client.send(b"open 127.0.0.1 -p tcp --port %d\r" % controller.port)
        self.assertEqual(client.recv(), b"~")
        # The open is answered before the connection is made; link once it is listed.
        with TlsClient() as lister:
            wait_listed(lister, "tcp")
        client.send(b"link -a 127.0.0.1 -p tcp -m 1\r")
        self.assertEqual(client.recv(), b"~")
        command = bytes(0x20 + i % 95 for i in range(3000))
        client.send(command + b"\r")
        self.assertEqual(controller.wait_commands(1), [command])
        # The answer comes back as the broker reads it, a datagram per read;
        # the command holds colons, so a read may end in one before the last.
        expected = default_reply(command)
        answer = b""
        while len(answer) < len(expected):
            answer += client.recv()
        self.assertEqual(answer, expected)

    def test_idle_timeout_resets_the_session(self):
        client = self.client()
        client.send(b"admin -t 500\r")
        self.assertEqual(client.recv(), b"500\r\n~")
        # This datagram arms the half-second timer; the wait leaves it ample
        # time to fire on a busy machine.
        client.send(b"bogus\r")
        self.assertEqual(client.recv(), b"\\")
        time.sleep(1.8)
        client.send(b"te\r")
        self.assertEqual(client.recv(), b"~", "session survived its idle timeout")

    def test_every_datagram_restarts_the_timeout(self):
        client = self.client()
        client.send(b"admin -t 2000\r")
        self.assertEqual(client.recv(), b"2000\r\n~")
        client.send(b"bogus\r")
        self.assertEqual(client.recv(), b"\\")
        # Well past two seconds in all, each silence far shorter than two, so
        # that a busy machine cannot make one of them look like the timeout.
        for _ in range(6):
            time.sleep(0.5)
            client.send(b"\r")
            self.assertEqual(client.recv(), b"~")
        client.send(b"te\r")
        self.assertEqual(client.recv(), b"invalid korvo command\r\n~")

    def test_a_table_full_of_clients_that_only_switched_mode_still_serves_newcomers(self):
        # The table keeps 4096 clients. Each of these senders is answered, then
        # leaves its session in cooked or raw mode, holding nothing.
        table, batch = 4096, 64
        for first in range(0, table, batch):
            senders = [self.client(source_port=20000 + first + n) for n in range(batch)]
            for n, sender in enumerate(senders):
                sender.send(b"admin -v\r" + (b"\x1bC" if n % 2 else b"\x1bR"))
            for sender in senders:
                self.assertEqual(sender.recv(), b"2.1.19\r\n~")
                sender.close()
        for n in range(5):
            newcomer = self.client()
            newcomer.send(b"admin -v\r")
            self.assertEqual(newcomer.recv(), b"2.1.19\r\n~", "newcomer %d" % n)


if __name__ == "__main__":
    run_tests()
