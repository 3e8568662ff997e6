"""A name server in the test's namespace that never answers."""

import select
import socket
import subprocess
import threading

from korvo_harness import scratch_dir

# A lookup asks the silent name server 3 times, 10 s apart, and ends 30 s after
# its first query: it has not ended while fewer than 3 queries have come.
SILENT_NAME_SERVER = "127.0.0.53"
ATTEMPTS = 3


def _run(*command):
    subprocess.run(command, check=True, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)


class SilentNameServer:
    """Reads every query sent to 127.0.0.53:53 (UDP, and TCP connections) and
    never answers; counts the queries for each name. While it serves, the
    namespace's resolv.conf points at it."""

    def __init__(self):
        self.queries = {}
        self.lock = threading.Lock()
        self.stopping = False
        self.connections = []
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind((SILENT_NAME_SERVER, 53))
        self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp.bind((SILENT_NAME_SERVER, 53))
        self.tcp.listen(8)
        resolv = scratch_dir() + "/resolv.conf"
        with open(resolv, "w") as f:
            f.write("nameserver %s\noptions timeout:10 attempts:%d\n" % (SILENT_NAME_SERVER, ATTEMPTS))
        _run("mount", "--bind", resolv, "/etc/resolv.conf")
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping:
            ready, _, _ = select.select([self.udp, self.tcp], [], [], 0.1)
            if self.udp in ready:
                query, _ = self.udp.recvfrom(4096)
                name = self._name(query)
                with self.lock:
                    self.queries[name] = self.queries.get(name, 0) + 1
            if self.tcp in ready:
                self.connections.append(self.tcp.accept()[0])

    @staticmethod
    def _name(query):
        labels, at = [], 12
        while at < len(query) and query[at] != 0:
            labels.append(query[at + 1:at + 1 + query[at]].decode(errors="replace"))
            at += 1 + query[at]
        return ".".join(labels)

    def count(self, name):
        with self.lock:
            return self.queries.get(name, 0)

    def close(self):
        self.stopping = True
        self.thread.join(5)
        _run("umount", "/etc/resolv.conf")
        for sock in [self.udp, self.tcp] + self.connections:
            sock.close()
