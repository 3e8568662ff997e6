"""Settings: the publish switch, taking over korvo.ini, and what korvo does with
a korvo.xml or korvo.ini that is damaged, hostile or cannot be read just now."""

import os
import resource
import stat
import subprocess
import unittest
import xml.etree.ElementTree as ElementTree

from korvo_harness import (SETTINGS as SETTINGS_FOLDER, BrokerTestCase, TlsClient, port_open,
                           read_settings_file, run_tests, scratch_dir, seed_settings, settings_path)

DECLARATION = '<?xml version="1.0" encoding="utf-8"?>'


def settings_xml(body):
    return DECLARATION + "\n" + body


def written_elements(test):
    """The elements line of korvo.xml, after checking the declaration line."""
    text = read_settings_file("korvo.xml", "r")
    declaration, _, rest = text.partition("\n")
    test.assertEqual(declaration, DECLARATION)
    body = rest.rstrip("\n")
    test.assertNotIn("\n", body, "elements are written on one line")
    return body


def setting(body, path):
    """Text at a dotted path in a settings body with several top-level elements."""
    node = ElementTree.fromstring("<root>" + body + "</root>").find(path.replace(".", "/"))
    return None if node is None else node.text


class PublishSwitch(BrokerTestCase):

    def test_publish_value_chooses_the_listen_address(self):
        cases = [("true", True), ("1", True), ("false", False), ("0", False),
                 ("yes", False), ("", False), ("TRUE", False)]
        for value, everywhere in cases:
            # A DHCP time-out of 0 leaves the responder idle, so it saves nothing at start.
            xml = settings_xml("<server><publish>%s</publish></server><dhcp><timeout>0</timeout></dhcp>" % value)
            with self.subTest(publish=value), self.running_broker(xml=xml):
                self.assertEqual(port_open("127.0.0.2"), everywhere)
                address = "127.0.0.2" if everywhere else "127.0.0.1"
                with TlsClient(address) as client:
                    self.assertEqual(client.request(b"\r"), b"~")
                # Only read: the file stays as it was.
                self.assertEqual(read_settings_file("korvo.xml", "r"), xml)


class IniMigration(BrokerTestCase):

    def test_name_and_publish_are_taken_over(self):
        self.start_broker(ini="[Server]\nName=lab\nPublish=1\n", wait=False).wait_listening("127.0.0.2")
        self.assertIn("<server><publish>true</publish><name>lab</name></server>",
                      written_elements(self))
        self.assertFalse(os.path.exists(settings_path("korvo.ini")))

    def test_migration_cases(self):
        # (korvo.xml body or None, korvo.ini, expected server.publish, server.name, on 0.0.0.0)
        cases = [
            (None, "[Server]\nName=lab\nPublish=0\n", "false", "lab", False),
            (None, "[Server]\nName=lab\n", "false", "lab", False),
            ("<server><publish>false</publish><name>old</name></server>",
             "[Server]\nName=new\nPublish=true\n", "true", "new", True),
            ("<dhcp><timeout>-1</timeout></dhcp>", "[Server]\nName=lab\nPublish=1\n",
             "true", "lab", True),
        ]
        for xml_body, ini, publish, name, everywhere in cases:
            xml = None if xml_body is None else settings_xml(xml_body)
            with self.subTest(xml=xml_body, ini=ini), \
                    self.running_broker(xml=xml, ini=ini, wait=False) as broker:
                broker.wait_listening("127.0.0.2" if everywhere else "127.0.0.1")
                self.assertEqual(port_open("127.0.0.2"), everywhere)
                self.assertFalse(os.path.exists(settings_path("korvo.ini")))
                body = written_elements(self)
                self.assertEqual(setting(body, "server.publish"), publish)
                self.assertEqual(setting(body, "server.name"), name)
                if xml_body and xml_body.startswith("<dhcp>"):
                    self.assertEqual(setting(body, "dhcp.timeout"), "-1")

    def test_ini_without_name_is_deleted_and_nothing_taken_over(self):
        for xml in (None, settings_xml("<server><name>kept</name></server>")):
            with self.subTest(xml=xml), self.running_broker(xml=xml, ini="[Server]\nPublish=1\n"):
                self.assertFalse(port_open("127.0.0.2"))
                self.assertFalse(os.path.exists(settings_path("korvo.ini")))
                # The DHCP responder saves its own keys at start; nothing of the ini may appear.
                written = written_elements(self)
                self.assertNotIn("<publish>", written)
                if xml is not None:
                    self.assertIn("<server><name>kept</name></server>", written)


class DamagedSettings(BrokerTestCase):

    def test_unreadable_xml_is_moved_aside_and_defaults_used(self):
        for damaged in ("<server><publish>", "not xml at all"):
            with self.subTest(content=damaged), self.running_broker(xml=damaged) as broker:
                self.assertFalse(port_open("127.0.0.2"))
                with TlsClient() as client:
                    self.assertEqual(client.request(b"\r"), b"~")
                self.assertEqual(read_settings_file("korvo.xml.bad", "rb"), damaged.encode())
                lines = broker.stderr_text().strip().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertIn("korvo.xml", lines[0])


    def test_file_that_is_no_settings_file_is_moved_aside_and_the_broker_starts(self):
        deep = "<a>" * 60000 + "</a>" * 60000
        cases = [
            # (what, file, how to make it, what the line says)
            ("nested 60000 deep", "korvo.xml", deep, "nested deeper than 64 elements"),
            ("FIFO as korvo.xml", "korvo.xml", os.mkfifo, "not a regular file"),
            ("FIFO as korvo.ini", "korvo.ini", os.mkfifo, "not a regular file"),
            ("korvo.xml a link to /dev/zero", "korvo.xml",
             lambda path: os.symlink("/dev/zero", path), "not a regular file"),
        ]
        for what, name, make, reason in cases:
            with self.subTest(what):
                seed_settings()
                if callable(make):
                    make(settings_path(name))
                else:
                    with open(settings_path(name), "w") as f:
                        f.write(make)
                with self.running_broker(seed=False) as broker:
                    with TlsClient() as client:
                        self.assertEqual(client.request(b"\r"), b"~")
                    moved = settings_path(name + ".bad")
                    if callable(make):
                        self.assertFalse(stat.S_ISREG(os.lstat(moved).st_mode))
                    else:
                        self.assertEqual(read_settings_file(name + ".bad", "r"), make)
                    lines = broker.stderr_text().splitlines()
                    self.assertEqual(len(lines), 1, lines)
                    self.assertTrue(lines[0].startswith("korvo: cannot use " + settings_path(name)), lines)
                    self.assertIn(reason, lines[0])

    def test_a_second_unusable_file_never_replaces_the_first(self):
        broker = self.start_broker(xml="first damaged")
        broker.stop()
        with open(settings_path("korvo.xml"), "w") as f:
            f.write("second damaged")
        broker = self.start_broker(seed=False)
        self.assertEqual(read_settings_file("korvo.xml.bad", "r"), "first damaged")
        self.assertEqual(read_settings_file("korvo.xml.bad.1", "r"), "second damaged")
        self.assertIn("moved it to " + settings_path("korvo.xml.bad.1"), broker.stderr_text())


def sanitizer_build():
    """Whether the broker is built with the sanitizers, whose checks of an object's
    type take a descriptor of their own: such a broker cannot run out of them."""
    linked = subprocess.run(["ldd", os.environ["KORVO_BINARY"]], capture_output=True, text=True,
                            stdin=subprocess.DEVNULL, timeout=30).stdout
    return "libubsan" in linked


class SettingsThatCannotBeReadNow(BrokerTestCase):

    @unittest.skipIf(sanitizer_build(), "a sanitizer build needs descriptors of its own")
    def test_out_of_descriptors_the_file_stays_and_nothing_is_saved(self):
        # The DHCP responder stays idle, and "assign" makes it save (read, change, write).
        xml = settings_xml("<server><publish>false</publish><name>lab</name></server>"
                           "<dhcp><timeout>0</timeout></dhcp>")
        broker = self.start_broker(xml=xml)
        pid = broker.proc.pid
        with TlsClient() as client:
            soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
            # Descriptors already open stay usable; every new one fails with "Too many open files".
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (0, hard))
            try:
                # The save could not be made: an error reply, never "~".
                self.assertEqual(client.request(b"assign --clear all\r"), b"\\")
            finally:
                resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))

            self.assertEqual(read_settings_file("korvo.xml", "r"), xml)
            self.assertEqual(sorted(n for n in os.listdir(SETTINGS_FOLDER) if n.startswith("korvo")),
                             ["korvo.xml"])
            lines = broker.stderr_text().splitlines()
            self.assertEqual(len(lines), 1, lines)
            self.assertTrue(lines[0].startswith("korvo: cannot read " + settings_path("korvo.xml") +
                                                ": Too many open files"), lines)
            self.assertIn("not saved: dhcp.timeout=0", lines[0])

            # With descriptors again, the next save keeps every key.
            self.assertEqual(client.request(b"assign --clear all\r"), b"~")
            body = written_elements(self)
            self.assertEqual(setting(body, "server.name"), "lab")
            self.assertEqual(setting(body, "dhcp.timeout"), "0")


class PlantedLinks(BrokerTestCase):

    def outside_file(self, text, mode):
        path = os.path.join(scratch_dir(), "outside")
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def assert_untouched(self, path, text, mode):
        with open(path) as f:
            self.assertEqual(f.read(), text)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), mode)

    def test_save_never_writes_through_a_link_at_a_temporary_name(self):
        broker = self.start_broker(xml=settings_xml("<server><name>lab</name></server>"
                                                    "<dhcp><timeout>0</timeout></dhcp>"))
        outside = self.outside_file("not the broker's", 0o600)
        # Where a broker of this PID once wrote; its names are drawn anew for each save now.
        planted = settings_path("korvo.xml.%d.tmp" % broker.proc.pid)
        os.symlink(outside, planted)
        with TlsClient() as client:
            self.assertEqual(client.request(b"assign --clear all\r"), b"~")
        self.assert_untouched(outside, "not the broker's", 0o600)
        self.assertFalse(os.path.lexists(planted))
        self.assertEqual(setting(written_elements(self), "server.name"), "lab")
        self.assertEqual(broker.stderr_text(), "korvo: removed %s, left by a writer that is gone\n" % planted)

    def test_settings_file_that_is_a_link_is_read_and_replaced_by_a_file(self):
        text = settings_xml("<server><name>linked</name></server><dhcp><timeout>0</timeout></dhcp>")
        outside = self.outside_file(text, 0o644)
        seed_settings()
        os.symlink(outside, settings_path("korvo.xml"))
        self.start_broker(seed=False)
        with TlsClient() as client:
            self.assertEqual(client.request(b"assign --clear all\r"), b"~")
        self.assert_untouched(outside, text, 0o644)
        self.assertFalse(os.path.islink(settings_path("korvo.xml")))
        self.assertEqual(setting(written_elements(self), "server.name"), "linked")


class Leftovers(BrokerTestCase):

    def test_the_next_write_removes_leftovers_of_processes_that_no_longer_run(self):
        def dead_pid():
            process = subprocess.Popen(["true"])
            process.wait(10)
            return process.pid

        sleeper = subprocess.Popen(["sleep", "60"])
        self.addCleanup(sleeper.wait, 10)
        self.addCleanup(sleeper.kill)
        kept = ["korvo.xml.%d.tmp" % pid for pid in (sleeper.pid, os.getpid())]
        killed_before = "korvo.xml.%d.tmp" % dead_pid()
        seed_settings(settings_xml("<server><name>lab</name></server><dhcp><timeout>0</timeout></dhcp>"))
        for name in kept + [killed_before]:
            with open(settings_path(name), "w") as f:
                f.write('<?xml version="1.0"')
        broker = self.start_broker(seed=False)

        killed_meanwhile = "korvo.xml.%d.tmp" % dead_pid()
        with open(settings_path(killed_meanwhile), "w") as f:
            f.write('<?xml version="1.0"')
        with TlsClient() as client:
            self.assertEqual(client.request(b"assign --clear all\r"), b"~")
        self.assertEqual(sorted(os.listdir(SETTINGS_FOLDER)),
                         sorted(["korvo.xml", "cert.pem", "key.pem"] + kept))
        self.assertEqual(setting(written_elements(self), "server.name"), "lab")
        for line in broker.stderr_text().splitlines():
            self.assertTrue(line.startswith("korvo: removed "), line)


if __name__ == "__main__":
    run_tests()
