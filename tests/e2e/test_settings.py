"""Settings at start-up: the publish switch, taking over korvo.ini, a damaged korvo.xml."""

import os
import xml.etree.ElementTree as ElementTree

from korvo_harness import (BrokerTestCase, TlsClient, port_open, read_settings_file,
                           run_tests, settings_path)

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


if __name__ == "__main__":
    run_tests()
