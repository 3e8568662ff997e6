#include "discovery/publish_settings.hpp"

#include <cstdlib>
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
            folder = root + "/korvo";
            Locations::SetSettingsFolder(folder);
        }

        void TearDown() override
        {
            Locations::SetSettingsFolder("/usr/share/Tarvo/korvo");
            Locations::SetClientPort(23);
            boost::system::error_code ec;
            fs::remove_all(root, ec);
        }

        void Put(const std::string& name, const std::string& text) const
        {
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
        settings.publish = !c.publish;
        settings.name = "stale";
        LoadPublishSettings(&settings);
        EXPECT_EQ(settings.publish, c.publish);
        EXPECT_EQ(settings.name, c.name);
        EXPECT_EQ(settings.port, 23);

        std::ifstream in(folder + "/korvo.xml");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
    }
}

TEST_F(LoadPublishSettingsTest, IniTakenOverReachesTheRecordAndTheFile)
{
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
    Locations::SetClientPort(2323);
    PublishSettings settings;
    LoadPublishSettings(&settings);
    EXPECT_EQ(settings.port, 2323);
}
