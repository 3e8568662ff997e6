"""Controllers on serial lines: a pty's other end plays the controller, and sees
the settings the broker gives the line."""

import os
import termios
import time

from korvo_harness import BrokerTestCase, HarnessTimeout, TlsClient, run_tests, scratch_dir, wait_until
from serial_peers import PtyLine, descriptors_on

# Longer than the whole retry series of a failing open (240 ms of waits).
PAST_RETRIES = 0.6


class SerialLines(BrokerTestCase):

    def setUp(self):
        self.broker = self.start_broker()
        self.folder = scratch_dir()
        self.shell = TlsClient()
        self.addCleanup(self.shell.close)

    def line(self, name="ttySIM0", link=True):
        pty = PtyLine(self.folder, name, link)
        self.addCleanup(pty.close)
        return pty

    def command(self, text, client=None):
        reply = (client or self.shell).request(text.encode() + b"\r")
        self.assertEqual(reply[-1:], b"~", "%r answered %r" % (text, reply))
        return reply[:-1].decode()

    def entries(self):
        return [line for line in self.command("open").split("\r\n") if line]

    def entry(self, path):
        found = [line for line in self.entries() if ", %s, " % path in line]
        return found[0] if found else None

    def wait_entry(self, path, info):
        """The resource list's line for `path` once it ends in `info`."""
        return wait_until(lambda: (self.entry(path) or "").endswith(", ser, " + info) and self.entry(path),
                          5, message="%s never listed with %s; list %r" % (path, info, self.entries()))

    def held(self, pty):
        return descriptors_on(self.broker.proc.pid, pty.device)

    def wait_line(self, pty, speed, two_stop_bits=False, handshake=True):
        def matches():
            _, _, cflag, _, ispeed, ospeed, _ = pty.settings()
            return ((ispeed, ospeed) == (speed, speed) and bool(cflag & termios.CSTOPB) == two_stop_bits
                    and bool(cflag & termios.CRTSCTS) == handshake)
        wait_until(matches, 5, message="line settings %r" % (pty.settings(),))

    def test_open_sets_the_line_and_cooked_commands_reach_it(self):
        pty = self.line()
        self.command("open %s -b 9600" % pty.path)
        self.assertEqual(self.wait_entry(pty.path, "baud(9600) fc(hw)"),
                         "  1, %s, ser, baud(9600) fc(hw)" % pty.path)

        iflag, oflag, cflag, lflag, ispeed, ospeed, _ = pty.settings()
        self.assertEqual((ispeed, ospeed), (termios.B9600, termios.B9600))
        self.assertEqual(cflag & termios.CSIZE, termios.CS8)
        self.assertEqual(cflag & (termios.PARENB | termios.CSTOPB), 0)
        self.assertTrue(cflag & termios.CRTSCTS)
        self.assertEqual(cflag & (termios.CREAD | termios.CLOCAL), termios.CREAD | termios.CLOCAL)
        self.assertEqual(lflag & (termios.ICANON | termios.ECHO | termios.ISIG | termios.IEXTEN), 0)
        self.assertEqual(oflag & termios.OPOST, 0)
        self.assertEqual(iflag & (termios.ICRNL | termios.INLCR | termios.IGNCR | termios.IXON
                                  | termios.ISTRIP), 0)

        with TlsClient() as client:
            self.command("link -a %s -m 2" % pty.path, client)
            # (what the client sends, what the line gets, the controller's answer in chunks)
            conversation = [
                (b"MG 1\r", b"MG 1\r", [b" 1.0000\r\n:"]),
                (b"TP", None, []),
                (b"A\r", b"TPA\r", [b" 0,", b" 12\r\n", b":"]),
            ]
            for sent, on_line, answer in conversation:
                client.send(sent)
                if on_line is None:
                    continue
                self.assertEqual(pty.read_exactly(len(on_line)), on_line)
                for chunk in answer:
                    pty.write(chunk)
                self.assertEqual(client.read_until(b":"), b"".join(answer))
            # Nothing else ever goes to the line: no line feeds, no keep-alives.
            self.assertEqual(pty.read_available(wait=0.3), b"")

    def test_ctrl_changes_baud_rate_and_stop_bits(self):
        pty = self.line()
        self.command("open %s -b 9600" % pty.path)
        self.wait_entry(pty.path, "baud(9600) fc(hw)")
        self.assertEqual(self.command("link -a %s" % pty.path), "1\r\n")
        steps = [
            ("ctrl --baud 19200", termios.B19200, False),
            ("ctrl --stopbits 2", termios.B19200, True),
            ("ctrl --stopbits 1", termios.B19200, False),
            ("ctrl --baud 38400 --stopbits 2", termios.B38400, True),
            ("ctrl --stopbits 3", termios.B38400, False),
        ]
        for text, speed, two_stop_bits in steps:
            with self.subTest(text):
                self.command(text)
                self.wait_line(pty, speed, two_stop_bits)
        self.wait_entry(pty.path, "baud(38400) fc(hw)")

    def test_second_open_of_the_line_changes_its_baud_rate(self):
        pty = self.line()
        self.command("open %s -b 9600 --handshake none" % pty.path)
        self.wait_entry(pty.path, "baud(9600) fc(none)")
        self.wait_line(pty, termios.B9600, handshake=False)
        # A linked client keeps the resource once the option request is done.
        self.command("link -a %s" % pty.path)

        self.command("open %s -b 57600" % pty.path)
        self.wait_entry(pty.path, "baud(57600) fc(none)")
        self.wait_line(pty, termios.B57600, handshake=False)
        self.assertEqual(len(self.entries()), 1)
        self.assertEqual(self.held(pty), 1)

    def test_line_that_appears_during_the_retries_is_opened(self):
        pty = self.line("ttyLATE", link=False)
        # The answer comes after the first attempt has failed; the link is
        # there before the retries end.
        self.command("open %s -b 9600" % pty.path)
        pty.make_link()
        self.wait_entry(pty.path, "baud(9600) fc(hw)")
        self.wait_line(pty, termios.B9600)

    def test_lines_that_cannot_be_opened_leave_nothing_behind(self):
        refused_rate = self.line("ttyBAUD")
        regular = os.path.join(self.folder, "ttyFILE")
        with open(regular, "wb") as f:
            f.write(b"not a line\n")
        folder = os.path.join(self.folder, "ttyDIR")
        os.mkdir(folder)
        cases = [
            ("never appears", os.path.join(self.folder, "ttyNONE"), "-b 9600"),
            ("regular file", regular, "-b 9600"),
            ("directory", folder, "-b 9600"),
            # The line opens, then refuses the rate at every attempt.
            ("rate the line refuses", refused_rate.path, "-b 12345"),
        ]
        for _, path, options in cases:
            self.command("open %s %s" % (path, options))
        time.sleep(PAST_RETRIES)
        self.assertEqual(self.entries(), [])
        self.assertEqual(self.held(refused_rate), 0)
        self.assertEqual(descriptors_on(self.broker.proc.pid, regular), 0)
        with open(regular, "rb") as f:
            self.assertEqual(f.read(), b"not a line\n")

        # The refused attempts left the line as good as new.
        self.command("open %s -b 9600" % refused_rate.path)
        self.wait_entry(refused_rate.path, "baud(9600) fc(hw)")
        self.assertEqual(self.held(refused_rate), 1)

    def test_hang_up_disconnects_the_linked_client(self):
        pty = self.line()
        self.command("open %s" % pty.path)
        self.wait_entry(pty.path, "baud(115200) fc(hw)")
        linked = TlsClient()
        self.addCleanup(linked.close)
        self.command("link -a %s -m 2" % pty.path, linked)

        pty.hang_up()
        linked.expect_closed(timeout=5)
        wait_until(lambda: self.entries() == [], 5, message="resource still listed")
        wait_until(lambda: self.held(pty) == 0, 5, message="broker still holds the line")
        # Clients that were not linked go on as before.
        self.assertEqual(self.command(""), "")

    def test_close_lets_the_line_go(self):
        pty = self.line()
        self.command("open %s -b 9600" % pty.path)
        number = int(self.wait_entry(pty.path, "baud(9600) fc(hw)").split(",")[0])
        self.assertEqual(self.held(pty), 1)

        self.command("close %d" % number)
        wait_until(lambda: self.held(pty) == 0, 5, message="broker still holds the line")
        self.assertEqual(self.entries(), [])
        self.assertTrue(pty.closed_by_broker())
        self.assertEqual(self.held(pty), 0)

        self.command("open %s -b 19200" % pty.path)
        self.wait_entry(pty.path, "baud(19200) fc(hw)")
        self.assertEqual(self.held(pty), 1)


    def test_other_spellings_of_an_open_line_reuse_it(self):
        pty = self.line("ttyA")
        alias = os.path.join(self.folder, "ttyAlias")
        os.symlink(pty.device, alias)
        self.addCleanup(os.remove, alias)
        doubled = pty.path.replace("/ttyA", "//ttyA")
        cases = [
            # (what, the opens, sent in one read or one after the other)
            ("one after the other", ["%s -b 9600" % pty.path, "%s -b 19200" % doubled,
                                     "%s -b 38400" % alias], False),
            # The first is still opening when the others arrive.
            ("in one read", ["%s -b 9600" % alias, "%s -b 9600" % pty.path, "%s -b 9600" % doubled], True),
        ]
        for what, opens, one_read in cases:
            with self.subTest(what), TlsClient() as client:
                first = opens[0].split()[0]
                if one_read:
                    self.shell.send("".join("open %s\r" % o for o in opens).encode())
                    replies = b""
                    while len(replies) < len(opens):
                        replies += self.shell.read_until(b"~")
                    self.assertEqual(replies, b"~" * len(opens))
                    self.wait_entry(first, "baud(9600) fc(hw)")
                    self.command("link -a %s -m 2" % first, client)
                else:
                    self.command("open %s" % opens[0])
                    self.wait_entry(first, "baud(9600) fc(hw)")
                    # A linked client keeps the line open through the changes of rate.
                    self.command("link -a %s -m 2" % first, client)
                    for other in opens[1:]:
                        self.command("open %s" % other)
                    # The other spellings reached the open line: its rate changed.
                    self.wait_entry(first, "baud(38400) fc(hw)")
                self.assertEqual(len(self.entries()), 1, self.entries())
                self.assertEqual(self.held(pty), 1)

                # Every reply reaches the one client that holds the line.
                for number in range(20):
                    command = b"MG %d\r" % number
                    client.send(command)
                    self.assertEqual(pty.read_exactly(len(command)), command)
                    pty.write(b" %d\r\n:" % number)
                    self.assertEqual(client.read_until(b":"), b" %d\r\n:" % number)

                self.command("close -a")
                wait_until(lambda: self.held(pty) == 0, 5, message="broker still holds the line")

if __name__ == "__main__":
    run_tests()
