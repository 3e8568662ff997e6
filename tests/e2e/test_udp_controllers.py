"""Clients and a simulated UDP controller: silence before the first write, one
datagram per command, data-record and interrupt datagrams, the close text,
and which senders the resource listens to."""

import socket

from controller_peers import (ESC, UdpController, data_record, interrupt, read_count, read_quiet,
                              read_until, resource_list, wait_listed)
from korvo_harness import BrokerTestCase, TlsClient, run_tests

LINK_COOKED = b"link -a 127.0.0.1 -p udp -m 2\r"


class UdpControllerCase(BrokerTestCase):

    def setUp(self):
        self.broker = self.start_broker()
        self.controller = UdpController()
        self.addCleanup(self.controller.close)
        self.admin = self.connect()
        self.assertEqual(self.admin.request(b"open 127.0.0.1 --port %d\r" % self.controller.port), b"~")
        wait_listed(self.admin, "udp")

    def connect(self, link=None, reply=b"~"):
        client = TlsClient()
        self.addCleanup(client.close)
        if link is not None:
            self.assertEqual(client.request(link), reply)
        return client

    def subscribe(self, client, letter):
        self.assertEqual(client.request(ESC + letter + b"\r"), b"~")

    def texts(self):
        return [data for data, _, _ in self.controller.datagram_list()]


class Commands(UdpControllerCase):

    def test_silent_until_written_then_one_datagram_per_command(self):
        client = self.connect(LINK_COOKED)
        self.assertEqual(read_quiet(client, 0.3), b"")
        self.assertEqual(self.texts(), [], "resource spoke before its first write")
        # (what the client sends, datagrams the controller gets, what the client gets)
        cases = [
            (b"MG 1\r", [b"MG 1\r"], b" MG 1 ok\r\n:"),
            (b"AA;BB\r", [b"AA\r", b"BB\r"], b" AA ok\r\n: BB ok\r\n:"),
        ]
        for sent, datagrams, received in cases:
            with self.subTest(sent=sent):
                before = len(self.texts())
                client.send(sent)
                self.assertEqual(read_count(client, len(received)), received)
                self.assertEqual(self.texts()[before:], datagrams)
        # Every datagram came from the one socket of the resource.
        self.assertEqual(len({source for _, source, _ in self.controller.datagram_list()}), 1)

        self.assertEqual(self.admin.request(b"close 1\r"), b"~")
        self.assertEqual(self.controller.wait_datagrams(4)[3][0], b"IHS=>-1\r")
        # Written to, the resource had a receive outstanding: its clients go with it.
        client.expect_closed(timeout=5)
        self.assertEqual(resource_list(self.admin), "")
        self.assertEqual(len(self.texts()), 4)

    def test_answers_from_another_port_are_followed(self):
        client = self.connect(LINK_COOKED)
        other_port = self.controller.answer_from_new_port()
        client.send(b"MG\r")
        self.assertEqual(read_until(client, b":"), b" MG ok\r\n:")
        client.send(b"NX\r")
        self.assertEqual(read_until(client, b":"), b" NX ok\r\n:")
        # (datagram, port of the controller it reached)
        self.assertEqual([(data, port) for data, _, port in self.controller.datagram_list()],
                         [(b"MG\r", self.controller.port), (b"NX\r", other_port)])
        self.assertEqual(wait_listed(self.admin, "udp"),
                         "  1,        127.0.0.1, udp, dst(127.0.0.1:%d)" % other_port)

    def test_datagrams_from_another_address_are_ignored(self):
        client = self.connect(LINK_COOKED)
        self.controller.pause()
        client.send(b"MG\r")
        self.controller.wait_commands(1)
        stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(stranger.close)
        stranger.bind(("127.0.0.2", 0))
        stranger.sendto(b" forged\r\n:", self.controller.broker)
        stranger.sendto(data_record(40), self.controller.broker)
        self.assertEqual(read_quiet(client, 0.4), b"")
        self.controller.answer_held()
        self.assertEqual(read_until(client, b":"), b" MG ok\r\n:")
        client.send(b"NX\r")
        self.assertEqual(read_until(client, b":"), b" NX ok\r\n:")
        self.assertEqual(self.controller.command_list(), [b"MG", b"NX"])
        self.assertEqual(wait_listed(self.admin, "udp"),
                         "  1,        127.0.0.1, udp, dst(127.0.0.1:%d)" % self.controller.port)
        # The forged data record did not count: the close text is the plain one.
        self.assertEqual(self.admin.request(b"close 1\r"), b"~")
        self.assertEqual(self.controller.wait_datagrams(3)[2][0], b"IHS=>-1\r")


class Subscriptions(UdpControllerCase):

    def test_data_records_and_interrupts_reach_their_subscribers(self):
        records = self.connect(b"link -a 127.0.0.1 -p udp\r", b"1\r\n~")
        self.subscribe(records, b"D")
        interrupts = self.connect(b"link -a 127.0.0.1 -p udp\r", b"1\r\n~")
        self.subscribe(interrupts, b"I")
        cooked = self.connect(LINK_COOKED)
        cooked.send(b"MG\r")        # the first write: from now on the resource listens
        self.assertEqual(read_until(cooked, b":"), b" MG ok\r\n:")

        # (datagram the controller pushes, what the D subscriber gets, what the I subscriber gets)
        record = data_record(40)
        long_record = data_record(300, fill=0xC1)
        cases = [
            (interrupt(0xA5, 0xB6), b"", b"\xa5\xb6"),
            (record, record, b""),
            (interrupt(*range(2, 18)), b"", bytes(range(2, 18))),
            (long_record, long_record, b""),
        ]
        for pushed, to_records, to_interrupts in cases:
            with self.subTest(pushed=pushed[:6]):
                self.controller.send(pushed)
                for client, expected in ((records, to_records), (interrupts, to_interrupts)):
                    if expected:
                        self.assertEqual(read_count(client, len(expected)), expected)
                self.assertEqual(read_quiet(records, 0.2) + read_quiet(interrupts, 0.05)
                                 + read_quiet(cooked, 0.05), b"")

        # Once a data record has arrived, the close text says so.
        self.assertEqual(self.admin.request(b"close 1\r"), b"~")
        self.assertEqual(self.controller.wait_datagrams(2)[1][0], b"DR0;IHS=>-1\r")
        for client in (records, interrupts, cooked):
            client.expect_closed(timeout=5)


if __name__ == "__main__":
    run_tests()
