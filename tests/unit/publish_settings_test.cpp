/*
 * Tests of LoadPublishSettings, each against a fresh temporary settings folder. A test writes
 * korvo.xml or korvo.ini through Put, loads into a PublishSettings record, and then checks the
 * record's publish flag, name and port, and what is left on disk. SetUp points Locations at the
 * folder before any load. TearDown resets the settings folder to a fixed path and the client port
 * to 23, so that a port set in one test does not reach the next.
 */
#include "discovery/publish_settings.hpp"

#include <cstdlib>
#include <iterator>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/ip/host_name.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "broker/locations.hpp"

namespace fs = boost::filesystem;

namespace
{
    class LoadPublishSettingsTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            char pattern[] = "/tmp/korvo-publish-XXXXXX";
            ASSERT_NE(::mkdtemp(pattern), nullptr);
            root = pattern;
            // The subfolder is not created here. The first test depends on it holding no file, and
            // Put creates it when needed.
            folder = root + "/korvo";
            Locations::SetSettingsFolder(folder);
        }

        void TearDown() override
        {
            Locations::SetSettingsFolder("/usr/share/Tarvo/korvo");
            Locations::SetClientPort(23);
            boost::system::error_code ec;
            // The error_code overload keeps a failed removal from throwing out of TearDown.
            // Removing root rather than folder also deletes the temporary directory itself.
            fs::remove_all(root, ec);
        }

        void Put(const std::string& name, const std::string& text) const
        {
            // create_directories also succeeds when the folder already exists, so StoredValues can
            // call Put once per case. The temporary ofstream is flushed and closed at the end of
            // the statement, before the caller loads.
            fs::create_directories(folder);
            std::ofstream(folder + "/" + name) << text;
        }

        std::string root;
        std::string folder;
    };
}

TEST_F(LoadPublishSettingsTest, NoFileGivesHostNameDefaultsAndWritesNothing)
{
    PublishSettings settings;
    LoadPublishSettings(&settings);
    EXPECT_FALSE(settings.publish);
    // With no file, the name is the host name followed by " korvo", and the port comes from the
    // client port.
    EXPECT_EQ(settings.name, boost::asio::ip::host_name() + " korvo");
    EXPECT_EQ(settings.port, 23);
    EXPECT_FALSE(fs::exists(folder + "/korvo.xml"));
}

TEST_F(LoadPublishSettingsTest, StoredValues)
{
    struct Case
    {
        std::string server;   // contents of the <server> element
        bool publish;
        std::string name;
    };
    const std::string host_default = boost::asio::ip::host_name() + " korvo";
    // Only the exact values "1" and "true" turn publish on, so "yes" and "TRUE" read as false. An
    // empty <name> gives an empty name rather than the default, and surrounding spaces are kept. A
    // missing <name> gives the host default.
    const std::vector<Case> cases = {
        {"<publish>1</publish><name>lab</name>", true, "lab"},
        {"<publish>true</publish>", true, host_default},
        {"<publish>0</publish>", false, host_default},
        {"<publish>false</publish>", false, host_default},
        {"<publish>yes</publish>", false, host_default},
        {"<publish>TRUE</publish>", false, host_default},
        {"<name></name>", false, ""},
        {"<name> two words </name>", false, " two words "},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.server);
        const std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<server>" + c.server + "</server>";
        Put("korvo.xml", text);

        PublishSettings settings;
        // The record starts with the opposite flag and a stale name, so each expectation proves
        // the loader wrote the field instead of leaving it as it was.
        settings.publish = !c.publish;
        settings.name = "stale";
        LoadPublishSettings(&settings);
        EXPECT_EQ(settings.publish, c.publish);
        EXPECT_EQ(settings.name, c.name);
        EXPECT_EQ(settings.port, 23);

        // Loading must leave the xml file byte for byte as written.
        std::ifstream in(folder + "/korvo.xml");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
    }
}

TEST_F(LoadPublishSettingsTest, IniTakenOverReachesTheRecordAndTheFile)
{
    // Loading an ini file takes it over: its values land in the record and the ini file is
    // deleted. The second load, with no ini left, still gives the same values, so they were kept
    // from the first load.
    Put("korvo.ini", "[Server]\nName=lab\nPublish=1\n");
    PublishSettings settings;
    LoadPublishSettings(&settings);
    EXPECT_TRUE(settings.publish);
    EXPECT_EQ(settings.name, "lab");
    EXPECT_FALSE(fs::exists(folder + "/korvo.ini"));

    PublishSettings again;
    LoadPublishSettings(&again);
    EXPECT_TRUE(again.publish);
    EXPECT_EQ(again.name, "lab");
}

TEST_F(LoadPublishSettingsTest, PortFollowsTheClientPort)
{
    // The port is never read from the file. It follows the client port set in Locations at load
    // time.
    Locations::SetClientPort(2323);
    PublishSettings settings;
    LoadPublishSettings(&settings);
    EXPECT_EQ(settings.port, 2323);
}

// A stored name that the bus cannot carry aborted the broker at every start:
// the default is used instead, said in one line, and the file stays as it is.
TEST_F(LoadPublishSettingsTest, StoredNameTheBusCannotCarryGivesTheDefault)
{
    const std::string host_default = boost::asio::ip::host_name() + " korvo";
    const std::vector<std::string> names = {
        "lab\xffhost",
        "\xc0\xaf",
        "\xed\xa0\x80",
        "lab\xe2\x82",
        std::string(64, 'x'),
    };
    // The last name is valid text, but at 64 bytes it is one byte over the 63-byte limit that the
    // warning names.
    for (const std::string& name : names)
    {
        SCOPED_TRACE(testing::PrintToString(name));
        const std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<server><publish>true</publish><name>" +
                                 name + "</name></server><dhcp><timeout>0</timeout></dhcp>";
        Put("korvo.xml", text);

        PublishSettings settings;
        // Capturing must start before the load so that its one warning line is caught. The
        // expected text gives the file's full path and quotes the name used instead.
        testing::internal::CaptureStderr();
        LoadPublishSettings(&settings);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(settings.publish);
        EXPECT_EQ(settings.name, host_default);
        EXPECT_EQ(said, "korvo: server.name in " + folder +
                            "/korvo.xml is no usable service name (not UTF-8, or longer than 63 bytes); using \"" +
                            host_default + "\"\n");

        std::ifstream in(folder + "/korvo.xml");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
        // Nothing moved aside, nothing written.
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    }
}
