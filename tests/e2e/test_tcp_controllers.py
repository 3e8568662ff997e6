"""Clients and a simulated TCP controller: the line feeds, cooked and raw
pass-through, turn-taking, subscriptions, data records, closes, and opens by
name while the name server does not answer."""

import socket
import threading
import time

from controller_peers import (ESC, TcpController, data_record, default_reply, read_count,
                              read_quiet, read_until, resource_list, wait_listed)
from korvo_harness import (BrokerTestCase, TlsClient, client_context, expect_closed, resident_kib, run_tests,
                           sanitized, settled_resident_kib, tcp_table, wait_until)
from name_peers import ATTEMPTS, SilentNameServer

LINK_COOKED = b"link -a 127.0.0.1 -p tcp -m 2\r"
# The longest a controller is held for an answer that nobody will get
# (Resource::UnfinishedReplyLimit).
UNFINISHED_LIMIT = 5.0


class ControllerCase(BrokerTestCase):

    replies = {}

    def setUp(self):
        self.broker = self.start_broker()
        self.controller = TcpController(reply=self.reply)
        self.addCleanup(self.controller.close)
        with TlsClient() as opener:
            self.assertEqual(opener.request(b"open 127.0.0.1 -p tcp --port %d\r" % self.controller.port),
                             b"~")
            wait_listed(opener, "tcp")
        # Linked throughout: the resource is dropped when its last client leaves.
        self.keeper = self.connect(b"link -a 127.0.0.1 -p tcp\r", b"1\r\n~")

    def reply(self, command):
        return self.replies.get(command, default_reply(command))

    def connect(self, link=None, reply=b"~"):
        client = TlsClient()
        self.addCleanup(client.close)
        if link is not None:
            self.assertEqual(client.request(link), reply)
        return client

    def stalled_subscriber(self, source="127.0.0.1"):
        """A subscriber to unsolicited messages with a small receive window that
        never reads: what it is sent waits on the broker's side."""
        raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        raw.bind((source, 0))
        raw.settimeout(5)
        raw.connect(("127.0.0.1", 23))
        stalled = client_context().wrap_socket(raw)
        self.addCleanup(stalled.close)
        stalled.sendall(b"link -a 127.0.0.1 -p tcp\r" + ESC + b"M\r")
        self.assertEqual(read_until(_Wrapped(stalled), b"1\r\n~~"), b"1\r\n~~")
        return stalled

    def subscribe(self, client, letter=b"M"):
        # The toggle has no answer of its own: an empty line after it shows it was read.
        self.assertEqual(client.request(ESC + letter + b"\r"), b"~")


class LineFeeds(ControllerCase):

    def test_one_line_feed_when_connected_and_after_each_chunk(self):
        wait_until(lambda: self.controller.bytes_received() == b"\n", 5,
                   message="no line feed at connect: %r" % self.controller.bytes_received())
        for count in range(2, 5):
            self.controller.send(b"\xc1")       # unsolicited, nobody subscribed
            wait_until(lambda: self.controller.bytes_received() == b"\n" * count, 5,
                       message="got %r" % self.controller.bytes_received())
        time.sleep(0.3)
        self.assertEqual(self.controller.bytes_received(), b"\n" * 4)


class Cooked(ControllerCase):

    replies = {
        b"Q1": b"?",
        b"Q2": b">",
        b"Q3": b"1.5\r\n>",
        b"Q4": b"x\x1a:",
        b"Q5": b"x\r:",
        b"Q6": b"\r\n?",
    }

    def test_conversations(self):
        # (what the client sends, commands the controller gets, what the client gets)
        cases = [
            ([b"MG 1\r"], [b"MG 1"], b" MG 1 ok\r\n:"),
            ([b"AA 1;BB\r"], [b"AA 1", b"BB"], b" AA 1 ok\r\n: BB ok\r\n:"),
            ([b"MG", b"_TIME\r"], [b"MG_TIME"], b" MG_TIME ok\r\n:"),
            ([b"Q1\rQ2\rQ3\rQ4\rQ5\rQ6\r"], [b"Q1", b"Q2", b"Q3", b"Q4", b"Q5", b"Q6"],
             b"?>1.5\r\n>x\x1a:x\r:\r\n?"),
        ]
        client = self.connect(LINK_COOKED)
        for sent, commands, received in cases:
            with self.subTest(sent=sent):
                before = len(self.controller.command_list())
                for chunk in sent:
                    client.send(chunk)
                self.assertEqual(read_count(client, len(received)), received)
                self.assertEqual(self.controller.wait_commands(before + len(commands))[before:], commands)
                self.assertEqual(read_quiet(client, 0.2), b"")
        # The bytes on the wire are the commands and carriage returns, and line feeds.
        self.assertEqual(self.controller.bytes_received().replace(b"\n", b""),
                         b"".join(c + b"\r" for c in self.controller.command_list()))

    def test_an_unfinished_reply_keeps_the_device_past_escape_c_for_its_bound(self):
        self.replies = {b"HALF": b"7\n:", b"NOCR": b"7\n?x"}
        for command in (b"HALF", b"NOCR"):
            with self.subTest(command=command):
                client = self.connect(LINK_COOKED)
                other = self.connect(LINK_COOKED)
                before = len(self.controller.command_list())
                client.send(command + b"\rNEXT\r")
                self.assertEqual(read_count(client, len(self.replies[command])), self.replies[command])
                other.send(b"OTHER\r")
                self.assertEqual(read_quiet(client, 0.4) + read_quiet(other, 0.1), b"")
                self.assertEqual(self.controller.command_list()[before:], [command])
                # ESC C lets go, but the rest of that answer is nobody's: the device
                # stays held for it up to its bound, then the commands waiting
                # behind go out in order.
                client.send(ESC + b"C")
                self.assertEqual(read_until(client, b" NEXT ok\r\n:", UNFINISHED_LIMIT + 5),
                                 b" NEXT ok\r\n:")
                self.assertEqual(read_until(other, b" OTHER ok\r\n:"), b" OTHER ok\r\n:")
                self.assertEqual(self.controller.command_list()[before:], [command, b"NEXT", b"OTHER"])
                client.close()
                other.close()

    def test_two_cooked_clients_take_turns(self):
        first = self.connect(LINK_COOKED)
        second = self.connect(LINK_COOKED)
        self.controller.pause()
        first.send(b"AA\r")
        self.assertEqual(self.controller.wait_commands(1), [b"AA"])
        second.send(b"BB\r")
        # The second command stays in the broker while the first reply is due.
        self.assertEqual(read_quiet(second, 0.4), b"")
        self.assertEqual(self.controller.command_list(), [b"AA"])
        self.controller.answer_held()
        self.assertEqual(read_until(first, b":"), b" AA ok\r\n:")
        self.assertEqual(read_until(second, b":"), b" BB ok\r\n:")
        self.assertEqual(self.controller.command_list(), [b"AA", b"BB"])
        self.assertEqual(read_quiet(first, 0.2) + read_quiet(second, 0.1), b"")

    def test_data_record_goes_to_the_holder_and_ends_its_reply(self):
        record = data_record(20) + b":"     # the broker takes one byte past the length
        self.replies = {b"QR": record + b"\r"}
        watcher = self.connect(b"link -a 127.0.0.1 -p tcp\r", b"1\r\n~")
        self.subscribe(watcher)
        client = self.connect(LINK_COOKED)
        client.send(b"QR\rMG\r")
        self.assertEqual(read_count(client, len(record)), record)
        # The carriage return after the record is reply text again; the record
        # already released the device, so the next command went out.
        self.assertEqual(read_until(client, b" MG ok\r\n:"), b"\r MG ok\r\n:")
        self.assertEqual(self.controller.wait_commands(2), [b"QR", b"MG"])
        self.assertEqual(read_quiet(watcher, 0.2), b"")


class Raw(ControllerCase):

    replies = {b"RAW 1": b"\xc1raw\x85\r\n:"}

    def test_raw_holder_keeps_the_device_until_escape_c(self):
        # (how the client gets to raw mode: line, reply)
        for line, answer in [(b"link -a 127.0.0.1 -p tcp -m 1\r", b"~"),
                             (b"link -a 127.0.0.1 -p tcp\r" + ESC + b"R", b"1\r\n~")]:
            with self.subTest(line=line):
                raw = self.connect(line, answer)
                cooked = self.connect(LINK_COOKED)
                before = len(self.controller.command_list())
                raw.send(b"RAW 1\r")
                # Raw: the controller's bytes arrive unparsed, the top bit kept.
                self.assertEqual(read_count(raw, 8), self.replies[b"RAW 1"])
                cooked.send(b"MG\r")
                self.assertEqual(read_quiet(cooked, 0.4), b"")
                self.assertEqual(self.controller.command_list()[before:], [b"RAW 1"])
                raw.send(b"RAW ")
                raw.send(b"1\r")
                self.assertEqual(read_count(raw, 8), self.replies[b"RAW 1"])
                raw.send(ESC + b"C")
                self.assertEqual(read_until(cooked, b":"), b" MG ok\r\n:")
                self.assertEqual(self.controller.command_list()[before:], [b"RAW 1", b"RAW 1", b"MG"])
                self.assertEqual(read_quiet(raw, 0.2), b"")
                raw.close()
                cooked.close()


class Subscriptions(ControllerCase):

    replies = {b"MIX": b" 5\xc8\xe9\r\n:"}

    def test_unsolicited_bytes_go_to_message_subscribers(self):
        subscriber = self.connect(b"link -a 127.0.0.1 -p tcp\r", b"1\r\n~")
        self.subscribe(subscriber)
        # (bytes the controller pushes, what the subscriber gets: top bit cleared;
        # with nobody holding the device, reply text goes to the subscribers too)
        for pushed, received in [(b"\xc8\xe9", b"Hi"), (b"text\r\n", b"text\r\n"),
                                 (b"\xd3ab\xd4", b"abST")]:
            with self.subTest(pushed=pushed):
                self.controller.send(pushed)
                self.assertEqual(read_count(subscriber, len(received)), received)
        # Held: the holder gets the reply text, the subscriber the top-bit characters.
        holder = self.connect(LINK_COOKED)
        holder.send(b"MIX\r")
        self.assertEqual(read_until(holder, b":"), b" 5\r\n:")
        self.assertEqual(read_count(subscriber, 2), b"Hi")
        self.assertEqual(read_quiet(self.keeper, 0.2), b"")
        # Off again: nothing more.
        self.subscribe(subscriber)
        self.controller.send(b"\xc8\xe9")
        self.assertEqual(read_quiet(subscriber, 0.4), b"")


class Closes(ControllerCase):

    def test_controller_closing_disconnects_the_linked_clients(self):
        cooked = self.connect(LINK_COOKED)
        subscriber = self.connect(b"link -a 127.0.0.1 -p tcp\r", b"1\r\n~")
        self.subscribe(subscriber)
        unlinked = self.connect()
        self.controller.wait_connections(1)
        self.controller.drop_connection()
        for client in (cooked, subscriber, self.keeper):
            client.expect_closed(timeout=5)
        self.assertEqual(resource_list(unlinked), "")


class SlowReader(ControllerCase):

    def test_client_that_stops_reading_is_closed_and_others_go_on(self):
        stalled = self.stalled_subscriber()

        cooked = self.connect(LINK_COOKED)
        total = 12 * 1024 * 1024            # well past 1 MiB plus every kernel buffer
        block = b"\xc1" * 65536
        failures = []

        def push():
            try:
                for _ in range(total // len(block)):
                    self.controller.send(block)
            except Exception as error:      # reported by the test thread
                failures.append(error)

        pusher = threading.Thread(target=push, daemon=True)
        pusher.start()
        self.addCleanup(pusher.join, 30)
        # Replies still reach the other client while the stream runs.
        for number in range(3):
            cooked.send(b"MG %d\r" % number)
            self.assertEqual(read_until(cooked, b":", timeout=10), b" MG %d ok\r\n:" % number)
        pusher.join(30)
        self.assertFalse(pusher.is_alive(), "controller could not push its stream")
        self.assertEqual(failures, [])
        # What the stalled client can still read ends in a close, far short of the stream.
        received = expect_closed(stalled, timeout=30)
        self.assertLess(len(received), total // 2)
        cooked.send(b"MG end\r")
        self.assertEqual(read_until(cooked, b":"), b" MG end ok\r\n:")


class SubscribersThatNeverRead(ControllerCase):

    SILENT, READERS = 6, 2
    # What the kernel may hold unsent for one client, its bookkeeping included.
    KERNEL_SEND_BUFFER = 256 * 1024
    STREAM, RATE = 2 * 1024 * 1024, 1024 * 1024

    def test_the_kernel_queues_little_for_each_and_readers_get_every_byte(self):
        silent = {self.stalled_subscriber("127.0.12.%d" % (1 + n % 3)).getsockname() for n in range(self.SILENT)}
        readers = []
        for _ in range(self.READERS):
            reader = self.connect(b"link -a 127.0.0.1 -p tcp\r", b"1\r\n~")
            self.subscribe(reader)
            readers.append(reader)

        # Unsolicited characters only (no record starts), which the subscribers get with the top bit cleared.
        stream = bytes(0x98 + n % 0x68 for n in range(self.STREAM))
        received = [bytearray() for _ in readers]
        failures = []

        def push():
            try:
                block = 32 * 1024
                for offset in range(0, len(stream), block):
                    self.controller.send(stream[offset:offset + block])
                    time.sleep(block / self.RATE)
            except Exception as error:      # reported by the test thread
                failures.append(error)

        def read(reader, into):
            # As fast as it comes: a reader that falls a megabyte behind is closed.
            reader.sock.settimeout(30)
            try:
                while len(into) < len(stream):
                    chunk = reader.sock.recv(65536)
                    if not chunk:
                        raise AssertionError("a reader was closed after %d bytes" % len(into))
                    into += chunk
            except Exception as error:
                failures.append(error)

        threads = [threading.Thread(target=push, daemon=True)]
        threads += [threading.Thread(target=read, args=(reader, into), daemon=True)
                    for reader, into in zip(readers, received)]
        for thread in threads:
            thread.start()
        # What the kernel holds unsent for each silent subscriber, as long as the stream runs.
        most = dict.fromkeys(silent, 0)
        while threads[0].is_alive():
            for row in tcp_table():
                if row.local[1] == 23 and row.remote in most:
                    most[row.remote] = max(most[row.remote], row.send_queue)
            time.sleep(0.02)
        for thread in threads:
            thread.join(60)
        self.assertEqual(failures, [])

        print("\nunsent bytes in the kernel, at most, for each silent subscriber: %r" % sorted(most.values()))
        for client, queued in most.items():
            self.assertLessEqual(queued, self.KERNEL_SEND_BUFFER, "unsent for %s:%d" % client)
        expected = bytes(byte & 0x7F for byte in stream)
        for into in received:
            self.assertTrue(into == expected, "a reader got %d of %d bytes, first difference at %r" % (
                len(into), len(expected), next((i for i, (a, b) in enumerate(zip(into, expected)) if a != b), None)))


class _Flooder:
    """A controller that sends without pause and never reads."""

    def __init__(self, address):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind((address, 0))
        self.listener.listen(1)
        self.listener.settimeout(10)
        self.port = self.listener.getsockname()[1]
        self.connection = None
        self.sent = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            connection, _ = self.listener.accept()
        except OSError:
            return
        # A small window: the broker's line feeds stall at once.
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        connection.settimeout(0.2)
        self.connection = connection
        # The broker reads at most 512 bytes at a time, whatever each send holds.
        chunk = b"\xc1" * 65536
        while not self.stop.is_set():
            try:
                self.sent += connection.send(chunk)
            except socket.timeout:
                continue
            except OSError:
                return

    def close(self):
        self.stop.set()
        self.thread.join(10)
        if self.connection is not None:
            self.connection.close()
        self.listener.close()


class ControllerThatNeverReads(BrokerTestCase):

    COUNT = 3
    FLOOD_SECONDS = 8

    def test_flooding_controllers_cost_at_most_their_queue_bound_and_give_it_back(self):
        broker = self.start_broker()
        pid = broker.proc.pid
        with TlsClient() as client:
            self.assertEqual(client.request(b"admin -v\r")[-1:], b"~")
            time.sleep(0.5)
            before = resident_kib(pid)
            flooders = []
            for number in range(self.COUNT):
                flooder = _Flooder("127.0.0.%d" % (10 + number))
                self.addCleanup(flooder.close)
                flooders.append(flooder)
                self.assertEqual(client.request(b"open 127.0.0.%d -p tcp --port %d\r"
                                                % (10 + number, flooder.port)), b"~")
            wait_until(lambda: all(f.sent > 0 for f in flooders), 10, message="a controller was never connected")

            peak = before
            end = time.monotonic() + self.FLOOD_SECONDS
            while time.monotonic() < end:
                time.sleep(0.25)
                peak = max(peak, resident_kib(pid))
            sent = [f.sent for f in flooders]
            # The broker serves on meanwhile.
            self.assertEqual(client.request(b"admin -v\r")[-1:], b"~")

            # Line feeds owed go out when a controller reads: nothing else was sent to it.
            reader = flooders[0]
            reader.stop.set()
            reader.thread.join(10)
            reader.connection.settimeout(2)
            received = reader.connection.recv(65536)
            self.assertTrue(received and received == b"\n" * len(received), received[:40])

            self.assertEqual(client.request(b"close -a\r"), b"~")
            for flooder in flooders[1:]:
                flooder.stop.set()
                flooder.thread.join(10)
            after = resident_kib(pid) if sanitized(pid) else settled_resident_kib(pid, before + 4096)
            self.assertEqual(client.request(b"admin -v\r")[-1:], b"~")

        print("\nresident KiB before %d, at the peak of the flood %d, after close -a %d; bytes sent %r"
              % (before, peak, after, sent))
        self.assertTrue(all(count > 1 << 20 for count in sent), "the controllers could not flood: %r" % sent)
        # The sanitizer's allocator keeps what is freed; its figures say nothing here.
        if not sanitized(pid):
            bound = 4096 * (self.COUNT + 1)
            self.assertLessEqual(peak - before, bound, "grew by %d KiB" % (peak - before))
            self.assertLessEqual(after - before, 4096, "kept %d KiB after close -a" % (after - before))


class HungNameServer(BrokerTestCase):
    """A name server that never answers holds up only the opens of names: an
    open of a number is served meanwhile, and a restart does not wait for the
    lookups."""

    def assert_lookup_pending(self, names, name, what):
        self.assertLess(names.count(name), ATTEMPTS, "%s only once the lookup of %s had ended" % (what, name))

    def test_an_open_by_number_and_a_restart_do_not_wait_for_a_hung_lookup(self):
        names = SilentNameServer()
        self.addCleanup(names.close)
        self.start_broker()
        controller = TcpController()
        self.addCleanup(controller.close)
        opener = TlsClient()
        self.addCleanup(opener.close)

        for command, name in ((b"open hung.example -p tcp\r", "hung.example"),
                              (b"open hung-udp.example\r", "hung-udp.example")):
            self.assertEqual(opener.request(command), b"~")
            # Longer than a whole lookup: an open that waited for it shows as such below.
            wait_until(lambda: names.count(name) > 0, 60, message="no query for " + name)

        numeric = b"open 127.0.0.1 -p tcp --port %d\r" % controller.port
        self.assertEqual(opener.request(numeric), b"~")
        controller.wait_connections(1, timeout=60)
        line = wait_listed(opener, "tcp", timeout=60)
        self.assert_lookup_pending(names, "hung.example", "the numeric open was served")
        self.assertIn("127.0.0.1, tcp, src(127.0.0.1:", line)
        self.assertNotIn("hung", resource_list(opener))

        # The restart closes every client and every controller, and does not wait.
        with TlsClient() as admin:
            admin.send(b"admin --restart\r")
            opener.expect_closed(60)
        controller.wait_disconnects(1, timeout=60)

        def reopened():
            try:
                with TlsClient() as client:
                    if client.request(numeric, timeout=10.0) != b"~":
                        return None
                    return wait_listed(client, "tcp", timeout=10)
            except (ConnectionError, OSError):
                return None
        line = wait_until(reopened, 60, interval=0.1, message="no open served after the restart")
        # Ids start again at 1 in the new run.
        self.assertTrue(line.startswith("  1,"), line)
        controller.wait_connections(2, timeout=10)
        self.assert_lookup_pending(names, "hung.example", "the restarted broker served an open")
        self.assert_lookup_pending(names, "hung-udp.example", "the restarted broker served an open")


class _Wrapped(TlsClient):
    """Lets the reading helpers use a bare TLS socket."""

    def __init__(self, sock):
        self.sock = sock
        self.timeout = 5.0


if __name__ == "__main__":
    run_tests()
