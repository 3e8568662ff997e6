"""Clients with heavy but legitimate work: many commands in one write, and raw
uploads to a controller that reads slowly. They are slowed down, never closed,
and every byte reaches the controller whole and in order. One that hangs up
while it is slowed down is let go at once, and its commands never run."""


import time

from controller_peers import ESC, TcpController, read_until, wait_listed
from korvo_harness import BrokerTestCase, TlsClient, reset_on_close, run_tests, sockets_held, tcp_table, wait_until


def pattern(size):
    """Bytes whose every 450-byte chunk differs, without CR or LF."""
    out = bytearray()
    counter = 0
    while len(out) < size:
        out += b"%08d|" % counter
        counter += 1
    return bytes(out[:size])


class HeavyClients(BrokerTestCase):

    def setUp(self):
        self.broker = self.start_broker()

    def open_tcp(self, port):
        with TlsClient() as opener:
            self.assertEqual(opener.request(b"open 127.0.0.1 -p tcp --port %d\r" % port), b"~")
            wait_listed(opener, "tcp")

    def test_three_hundred_commands_in_one_write_are_all_answered_in_order(self):
        controller = TcpController()
        self.addCleanup(controller.close)
        self.open_tcp(controller.port)
        client = TlsClient(timeout=30)
        self.addCleanup(client.close)
        self.assertEqual(client.request(b"link -a 127.0.0.1 -p tcp -m 2\r"), b"~")

        commands = [b"MG %d" % i for i in range(300)]
        client.send(b"".join(command + (b";" if i % 2 else b"\r") for i, command in enumerate(commands)))
        expected = b"".join(b" " + command + b" ok\r\n:" for command in commands)
        received = read_until(client, expected[-20:], timeout=60)
        self.assertEqual(received, expected)
        self.assertEqual(controller.command_list(), commands)

    def test_raw_bytes_after_a_waiting_command_follow_its_grant_in_order(self):
        controller = TcpController()
        self.addCleanup(controller.close)
        self.open_tcp(controller.port)
        holder = TlsClient()
        self.addCleanup(holder.close)
        self.assertEqual(holder.request(b"link -a 127.0.0.1 -p tcp -m 1\r"), b"~")
        holder.send(b"B0")
        wait_until(lambda: b"B0" in controller.bytes_received(), 5, message="the holder was not served")

        client = TlsClient()
        self.addCleanup(client.close)
        self.assertEqual(client.request(b"link -a 127.0.0.1 -p tcp -m 2\r"), b"~")
        client.send(b"A1\r")
        client.send(ESC + b"R")
        for chunk in (b"a0", b"a1", b"a2"):
            client.send(chunk)
            time.sleep(0.1)
        # Nothing acknowledges raw bytes: give the broker time to take them
        # before the holder lets go.
        time.sleep(0.5)
        # The holder's raw bytes are still unanswered: the device stays held for
        # that answer up to its bound (5 s) before the client is granted.
        holder.send(ESC + b"C")
        wait_until(lambda: b"A1\r" in controller.bytes_received(), 10, message="the client was not granted")
        for chunk in (b"a3", b"a4", b"a5"):
            client.send(chunk)
        wait_until(lambda: b"a5" in controller.bytes_received(), 5,
                   message="got %r" % controller.bytes_received())
        self.assertEqual(controller.bytes_received().replace(b"\n", b""), b"B0A1\ra0a1a2a3a4a5")

    def upload(self, size, rate):
        # A device that only reads, slowly, and never answers.
        controller = TcpController(reply=lambda command: None, read_rate=rate, receive_buffer=4096)
        self.addCleanup(controller.close)
        self.open_tcp(controller.port)
        client = TlsClient(timeout=120)
        self.addCleanup(client.close)
        self.assertEqual(client.request(b"link -a 127.0.0.1 -p tcp -m 1\r"), b"~")

        data = pattern(size)
        client.send(data)
        # The session is read again once the upload has drained: the client is still there.
        client.send(ESC + b"Sadmin -v\r")
        self.assertEqual(client.read_reply(timeout=120), b"2.1.19\r\n~")
        # The broker's one line feed comes first, when the link is up.
        wait_until(lambda: len(controller.bytes_received()) >= size + 1, 120,
                   message="the controller got %d of %d bytes" % (len(controller.bytes_received()), size + 1))
        received = controller.bytes_received()
        self.assertEqual(received[:1], b"\n")
        body = received[1:]
        if body != data:
            first = next((i for i in range(min(len(body), len(data))) if body[i] != data[i]), None)
            self.fail("upload reached the controller out of order or incomplete: %d of %d bytes, "
                      "first difference at %r" % (len(body), len(data), first))

    def test_a_raw_upload_reaches_the_controller_whole_and_in_order(self):
        self.upload(200 * 1000, rate=None)

    def test_a_raw_upload_larger_than_the_bound_waits_for_a_slow_controller(self):
        self.upload(1600 * 1000, rate=400 * 1000)


    def test_clients_that_hang_up_while_not_read_are_let_go_and_their_commands_skipped(self):
        controller = TcpController()
        self.addCleanup(controller.close)
        checker = TlsClient(timeout=30)
        self.addCleanup(checker.close)
        self.assertEqual(checker.request(b"open 127.0.0.1 -p tcp --port %d\r" % controller.port), b"~")
        wait_listed(checker, "tcp")
        holder = TlsClient()
        self.addCleanup(holder.close)
        self.assertEqual(holder.request(b"link -a 127.0.0.1 -p tcp -m 1\r"), b"~")
        holder.send(b"HOLD\r")
        controller.wait_commands(1)
        self.assertEqual(checker.request(b"link -a 127.0.0.1 -p tcp -m 2\r"), b"~")
        held = len(sockets_held(self.broker.proc.pid))

        # Each sends far more than the bound of 256 waiting requests, more than
        # one TLS record: what the broker has not read stays in its socket.
        leavers = []
        for n in range(5):
            client = TlsClient()
            self.addCleanup(client.close)
            self.assertEqual(client.request(b"admin -t 1000\r"), b"1000\r\n~")
            self.assertEqual(client.request(b"link -a 127.0.0.1 -p tcp -m 2\r"), b"~")
            client.send(b";".join(b"C%d-%050d" % (n, i) for i in range(400)) + b"\r")
            leavers.append(client)
        wait_until(lambda: len(unread(self.broker.proc.pid)) == len(leavers), 10,
                   message="the broker read on: %r" % unread(self.broker.proc.pid))
        # Some end their stream, some reset the connection.
        for n, client in enumerate(leavers):
            if n % 2:
                reset_on_close(client.sock)
            client.close()
        wait_until(lambda: len(sockets_held(self.broker.proc.pid)) == held, 15,
                   message="the broker still holds %d sockets of clients that left (%d before they came)"
                   % (len(sockets_held(self.broker.proc.pid)), held))

        checker.send(b"MARK\r")
        holder.send(ESC + b"C")
        self.assertEqual(read_until(checker, b":", timeout=30), b" MARK ok\r\n:")
        self.assertEqual(controller.command_list(), [b"HOLD", b"MARK"])


def unread(pid):
    """The bytes waiting in each client socket of the broker's that it has not read."""
    held = sockets_held(pid)
    return {row.inode: row.receive_queue for row in tcp_table()
            if row.local[1] == 23 and row.state == "01" and row.inode in held and row.receive_queue > 0}


if __name__ == "__main__":
    run_tests()
