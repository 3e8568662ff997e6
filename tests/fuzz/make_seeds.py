#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (tests/fuzz/corpus/<target>/).

Most targets read their input with libFuzzer's FuzzedDataProvider, which takes
numbers from the end of the input and strings from its front; Seed below
encodes a script the same way, so that each seed is a meaningful conversation
(a cooked command and its reply, a data record split over two reads, a BOOTP
DISCOVER from a controller and its assignment, ...). Inputs that once showed a
fault are kept beside these seeds under names starting with "crash-"; this
script leaves them alone. Run it again after changing a target's input layout.
"""

import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")
ESC = b"\x1b"


class Seed:
    """Builds an input as FuzzedDataProvider will read it."""

    def __init__(self):
        self.front = bytearray()
        self.back = []          # bytes in the order the provider takes them from the end

    def int_in_range(self, value, low, high):
        span = high - low
        value -= low
        count = 0
        while count < 8 and (span >> (8 * count)) > 0:
            count += 1
        # The first byte taken is the most significant one.
        for i in reversed(range(count)):
            self.back.append((value >> (8 * i)) & 0xFF)
        return self

    def boolean(self, value):
        return self.int_in_range(1 if value else 0, 0, 255)

    def u64(self, value):
        return self.int_in_range(value, 0, 2 ** 64 - 1)

    def string(self, data):
        """ConsumeRandomLengthString: backslashes doubled, ended by a backslash and one more byte."""
        self.front += data.replace(b"\\", b"\\\\") + b"\\x"
        return self

    def raw(self, data):
        """ConsumeBytes / ConsumeRemainingBytes."""
        self.front += data
        return self

    def bytes(self):
        return bytes(self.front) + bytes(reversed(self.back))


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# --- session_input: start mode, linked, long input, cut seed; then the bytes ---

def session(start_mode, linked, data, long_input=False, cut_seed=0x9E3779B97F4A7C15):
    s = Seed().int_in_range(start_mode, 0, 2).boolean(linked)
    s.int_in_range(0 if long_input else 1, 0, 31).u64(cut_seed)
    return s.raw(data).bytes()


SESSION = {
    "shell-version": session(0, False, b"admin -v\r"),
    "shell-lines": session(0, True, b"link\r\r   \rlink  --id 1\rte\rbogus\rte\rte x\r"),
    "shell-backspace": session(0, False, b"admiX\x08n -c\r\x08\x08\r"),
    "shell-open-close": session(0, False, b"open 10.0.0.7 -p tcp --port 5000\ropen\rclose 1 2 3\rclose -a\r"),
    "shell-quit-rest": session(0, True, b"quit now\rquit\radmin -v\r"),
    "shell-link-cooked": session(0, True, b"link -a 127.0.0.1 -p udp -m 2\rMG 1;BB\r\x1bS\rlink\r"),
    "shell-link-raw": session(0, True, b"link --id 1 -m 1\rraw bytes\x1b" b"C" b"MG\r"),
    "cooked-commands": session(2, True, b"AA 1;BB\rCC\r\nDD;"),
    "cooked-unlinked": session(2, False, b"MG 1\rMG 2;"),
    "cooked-long": session(2, True, b"X" * 300, long_input=True),
    "shell-long": session(0, False, b"admin " + b"y" * 200, long_input=True),
    "raw-bytes": session(1, True, bytes(range(0, 256)) * 2),
    "raw-escapes": session(1, True, b"abc\x1bSadmin -v\r\x1bRdef\x1b\x1bR"),
    "escape-split": session(0, True, b"\x1b", cut_seed=1) ,
    "subscriptions": session(0, True, b"\x1bM\x1bd\x1bI\x1bm\x1bx\r"),
    "pass-counter": session(0, True, b"link --pass 3 -m 1\r\x1bRx\x1bR\x1bC"),
    "modes-cycle": session(2, True, b"\x1bR\x1bR\x1bS\x1bS\x1b" b"c" b"\x1br\x1bs\r"),
    "ping-noaddr": session(0, False, b"ping\rping -c 2\rte\r"),
    "service-commands": session(0, False, b"noip\rnoip --remember 1 --remembered\rassign -m 02-6B-3D-20-01-02 -a 10.0.0.9\r"
                                          b"resources\rservers\rserverinfo -n lab host\rconnections\rctrl --help\r"),
}

# --- command_line: plain lines split at line feeds ---

COMMAND_LINE = {
    "link": b"link\nlink 3\nlink --id 3\nlink -m 2 --id 3\nlink -m 5\nlink --pass 4\nlink -a 10.0.0.7\nl -a 127.0.0.1 -p tcp",
    "open": b"open 192.168.1.20 -p tcp\nopen 192.168.1.20 -p tcp --port 5000\nopen 192.168.1.20 --port\n"
            b"open /dev/ttyUSB0 -b 9600 --handshake none\nopen /dev/tarvopci0\nopen a b\nopen x --bogus\nopen --help",
    "close": b"close 1 2 3\nclose -a 5\nclose 99\nclose --bogus\nc --close=4 -c 5",
    "admin": b"admin --shutdown --version\nadmin -t\nadmin -t 5000 -v\nadmin version\nadmin -c\na --restart\nadmin -t -1",
    "te-ctrl": b"LINK\nte\nte\nte x\nctrl --baud 9600\nctrl 9600\nctrl --help --baud 9600\nctrl\nctrl --stopbits 2 --baud=x",
    "quit": b"quit now\nexit please\nq",
    "noip": b"noip\nnoip --help\nnoip -l\nnoip -l 0\nnoip --timeout\nnoip --remember 1 --remembered\nnoip --remember maybe",
    "assign": b"assign -m 02-6B-3D-20-01-02 -a 192.168.1.50\nassign -m 02:6B:3D:20:01:02\nassign --clear all\n"
              b"assign --clear 02-6B-3D-20-01-02 -m x -a y\nassign -m 1:2 -a 1.2.3.4\nassign -m 02-6B-3D-20-01-02 -a 300.1.1.1",
    "service": b"resources\nresources -s\nr --search\nping\nping -c 192.168.1.50\nping a b\nserverinfo\n"
               b"serverinfo -n lab host\nserverstatus\nservers\npublish\npublish --help\npublish -n lab host\n"
               b"connections\npublish -n\nresources -x",
    "options": b"link --id=-1\nlink --mode 99999999999\nopen --port 70000 x\nopen --port=-1 x\nadmin --timeout=4294967296\n"
               b"link --pass=\nlink ---id 1\nlink - -\nlink -- --id 2\nclose -c\nopen -b x y\nnoip -l 2147483648",
}

# --- reply_stream: chunks, each with who holds the device ---

NOBODY, COOKED_HOLDER, RAW_HOLDER = 0, 1, 2


def stream(chunks):
    s = Seed()
    for holder, chunk in chunks:
        s.int_in_range(holder, 0, 2).string(chunk)
    return s.bytes()


def record(length, start=0x80, fill=b"A"):
    body = bytes([start, 0]) + struct.pack("<H", length)
    return body + fill * (length - len(body))


SPLIT = record(24) + b"s"
REPLY_STREAM = {
    "cooked-reply": stream([(COOKED_HOLDER, b" 1.0000\r\n:")]),
    "unsolicited": stream([(COOKED_HOLDER, b"1\xc8\xe92\r\n:"), (NOBODY, b"no holder\xc8")]),
    "record-then-text": stream([(COOKED_HOLDER, record(20) + b"X:\r")]),
    "record-split": stream([(COOKED_HOLDER, SPLIT[:10]), (COOKED_HOLDER, SPLIT[10:] + b"Z")]),
    "record-256": stream([(COOKED_HOLDER, record(0x100) + b"E")]),
    "record-short-length": stream([(NOBODY, b"\x80\x00\x01\x00abc:"), (COOKED_HOLDER, b"\x87\x00\x00\x00")]),
    "records-back-to-back": stream([(COOKED_HOLDER, b"a\x80\x00\x00\x00\x97\x00\x05\x00xy\x80\x01\x01\x00\xc8b")]),
    "marker": stream([(COOKED_HOLDER, b"\x50\x11\x01ab\x00zOK\xc8"), (COOKED_HOLDER, b":\x50\x11\x01ab\x00zOK"),
                      (NOBODY, b"\x80\x00\x00\x00\x50\x11\x01\x00zOK")]),
    "raw-holder": stream([(COOKED_HOLDER, SPLIT[:10]), (RAW_HOLDER, b"\xc8\x80\x00\x05\x00text"),
                          (COOKED_HOLDER, SPLIT[10:])]),
    "holder-changes": stream([(COOKED_HOLDER, SPLIT[:10]), (NOBODY, SPLIT[10:15]), (COOKED_HOLDER, SPLIT[15:] + b":")]),
    "datagram-like": stream([(COOKED_HOLDER, record(40)), (COOKED_HOLDER, b"\x01\xa5\xb6\x0d"), (COOKED_HOLDER, b""),
                             (COOKED_HOLDER, b"\x80\x00\x12\x00" + b"q" * 14)]),
}

# --- pci_routing: steps ---


def pci(steps):
    s = Seed()
    for step in steps:
        kind = step[0]
        if kind == "reply":           # a FIFO status from the usual three
            s.int_in_range(0, 0, 5).boolean(True).int_in_range([0x00, 0xBA, 0xBB].index(step[1]), 0, 2).string(step[2])
        elif kind == "status":        # any status byte
            s.int_in_range(1, 0, 5).boolean(False).int_in_range(step[1], 0, 255).string(step[2])
        elif kind == "block":
            s.int_in_range(2, 0, 5).string(step[1])
        elif kind == "fifo":
            s.int_in_range(3, 0, 5).string(step[1])
        elif kind == "command":
            s.int_in_range(4, 0, 5).string(step[1])
        elif kind == "fail-writes":
            s.int_in_range(5, 0, 5).boolean(step[1])
    return s.bytes()


PCI_ROUTING = {
    "reply": pci([("reply", 0x00, b" 1.0\r\n:")]),
    "replies-ba-bb": pci([("reply", 0xBA, b"12:"), ("command", b"BB"), ("reply", 0xBB, b"x\r\n:")]),
    "interrupts": pci([("status", 0x01, b""), ("status", 0xF0, b"ignored"), ("status", 0xBD, b"")]),
    "block": pci([("block", record(40)), ("status", 0xBC, b"short block")]),
    "fifo-only": pci([("fifo", b"unannounced:"), ("reply", 0x00, b"then:")]),
    "records-in-fifo": pci([("reply", 0x00, record(20) + b":\r"), ("reply", 0xBA, b"\xc8\xe9")]),
    "write-failures": pci([("fail-writes", True), ("command", b"lost"), ("fail-writes", False), ("command", b"kept"),
                           ("reply", 0x00, b":")]),
}

# --- bootp: steps ---

CONTROLLER = bytes([0x02, 0x6B, 0x3D, 0x58, 0x01, 0x02])
BOOTP_MODEL = bytes([0x02, 0x6B, 0x3D, 0x00, 0x01, 0x02])
STRANGER = bytes([0x52, 0x54, 0x00, 0x12, 0x34, 0x56])


def bootp_packet(mac, message_type=None, xid=0x11223344, op=1, length=326):
    p = bytearray(326)
    p[0] = op
    p[1], p[2] = 1, 6
    p[4:8] = struct.pack(">I", xid)
    p[28:34] = mac
    p[236:240] = bytes([99, 130, 83, 99])
    if message_type is not None:
        p[240:243] = bytes([53, 1, message_type])
    return bytes(p[:length])


def bootp(steps):
    s = Seed()
    for step in steps:
        kind = step[0]
        if kind == "datagram":        # (packet, interface index, probe socket)
            packet, interface, probe = step[1], step[2], step[3]
            s.int_in_range(0, 0, 9).boolean(False).int_in_range(len(packet), 0, 400).raw(packet)
            s.int_in_range(interface, 0, 3).boolean(probe)
        elif kind == "assign":        # (mac text, address text)
            s.int_in_range(4, 0, 9).string(step[1]).boolean(False).boolean(True).string(step[2])
        elif kind == "list":
            s.int_in_range(5, 0, 9)
        elif kind == "remember":
            s.int_in_range(6, 0, 9).boolean(step[1])
        elif kind == "time":
            s.int_in_range(7, 0, 9).int_in_range(step[1], 0, 120)
        elif kind == "listen":
            s.int_in_range(8, 0, 9).int_in_range([-1, 0, 5000].index(step[1]), 0, 2)
        elif kind == "stop":
            s.int_in_range(9, 0, 9)
    return s.bytes()


BOOTP = {
    "discover-assign": bootp([("listen", -1), ("datagram", bootp_packet(CONTROLLER, 1), 0, False),
                              ("assign", b"02:6B:3D:58:01:02", b"127.0.0.50"),
                              ("datagram", bootp_packet(CONTROLLER, 3), 0, False), ("list",)]),
    "bootp-model": bootp([("listen", -1), ("remember", True), ("datagram", bootp_packet(BOOTP_MODEL), 0, False),
                          ("assign", b"02-6B-3D-00-01-02", b"127.0.0.9"), ("datagram", bootp_packet(BOOTP_MODEL), 0, False),
                          ("time", 100), ("list",), ("remember", False)]),
    "probe-offer": bootp([("listen", 5000), ("datagram", bootp_packet(STRANGER, 2, xid=0x6B3D5A17, op=2), 0, True),
                          ("datagram", bootp_packet(bytes([0x02, 0x6B, 0x3D, 0x20, 0x01, 0x02]), 1), 0, False),
                          ("list",), ("stop",)]),
    "short-datagrams": bootp([("listen", -1), ("datagram", bootp_packet(CONTROLLER, 1, length=242), 0, False),
                              ("datagram", bootp_packet(CONTROLLER, 1, length=243), 1, False),
                              ("datagram", b"", 3, False), ("assign", b"", b"")]),
    "clear-and-age": bootp([("listen", -1), ("datagram", bootp_packet(CONTROLLER, 1), 2, False),
                            ("assign", b"02:6B:3D:58:01:02", b"192.168.77.40"), ("time", 70), ("list",),
                            ("assign", b"02:6B:3D:58:01:02", b""), ("assign", b"zz:zz", b"1.2.3.4")]),
}

# --- icmp_reply: identifier, sequence, the address pinged, aim; then the packet ---


def icmp(identifier, sequence, packet, aim=False, pinged=0x7F000001):
    return (Seed().int_in_range(identifier, 0, 65535).int_in_range(sequence, 0, 65535)
            .int_in_range(pinged, 0, 0xFFFFFFFF).boolean(aim).raw(packet).bytes())


def ipv4(payload, header_words=5, ttl=64, source=b"\x7f\x00\x00\x01"):
    header = bytearray(header_words * 4)
    header[0] = 0x40 | header_words
    header[8] = ttl
    header[9] = 1
    header[12:16] = source
    return bytes(header) + payload


def echo(type_, identifier, sequence, body=b"Tarvo Motion Control"):
    return bytes([type_, 0, 0, 0]) + struct.pack(">HH", identifier, sequence) + body


ICMP_REPLY = {
    "echo-reply": icmp(0x1234, 7, ipv4(echo(0, 0x1234, 7))),
    "other-source": icmp(0x1234, 7, ipv4(echo(0, 0x1234, 7), source=b"\x0a\x01\x02\x03")),
    "with-options": icmp(0x1234, 8, ipv4(echo(0, 0x1234, 8), header_words=15)),
    "other-sequence": icmp(0x1234, 9, ipv4(echo(0, 0x1234, 8))),
    "echo-request": icmp(0x1234, 9, ipv4(echo(8, 0x1234, 9))),
    "unreachable": icmp(0x1234, 9, ipv4(bytes([3, 1, 0, 0, 0, 0, 0, 0]) + ipv4(echo(8, 0x1234, 9)))),
    "truncated": icmp(0x1234, 9, ipv4(echo(0, 0x1234, 9))[:26]),
    "bad-header-length": icmp(0x1234, 9, ipv4(echo(0, 0x1234, 9), header_words=3)),
    "version-6": icmp(1, 1, b"\x60" + ipv4(echo(0, 1, 1))[1:]),
}


def main():
    for target, seeds in (("session_input", SESSION), ("command_line", COMMAND_LINE),
                          ("reply_stream", REPLY_STREAM), ("pci_routing", PCI_ROUTING),
                          ("bootp", BOOTP), ("icmp_reply", ICMP_REPLY)):
        for name, data in seeds.items():
            write(target, name, data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
