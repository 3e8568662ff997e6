// Inputs and orders of events that once hung the broker or kept what it had
// closed (found by the fuzz targets of tests/fuzz and by the soak test).

#include "broker/locations.hpp"
#include "fakes.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include <stdlib.h>

namespace
{
    // The option library built its message by replacing a placeholder until
    // none was left; a value holding its own placeholder never stopped growing.
    // Such a line must fail like any bad value, with the text the library gives
    // for the same line, percent signs and all.
    TEST(FaultRegression, OptionWordsHoldingPlaceholdersFailWithTheLibrarysText)
    {
        const std::string lines[] = {
            "admin -t x%value%y",
            "open --%canonical_option%",
            "noip --remember 1%value%",
            "link --id %value%%original_token%",
            "ping -c %prefix%",
            "close --close=%option%",
        };
        for (const std::string& line : lines)
        {
            SCOPED_TRACE(line);
            boost::asio::io_context io;
            fakes::FakeServer server;
            auto client = boost::make_shared<fakes::FakeRequestor>(io, server);

            // The same line with '#' for '%' gives the library's own text.
            std::string plain = line;
            std::replace(plain.begin(), plain.end(), '%', '#');
            client->Type(plain + "\r");
            client->Type("te\r");
            std::string expected = client->writes.back();
            std::replace(expected.begin(), expected.end(), '#', '%');
            ASSERT_NE(expected, "~");

            client->writes.clear();
            client->Type(line + "\r");
            client->Type("te\r");
            EXPECT_EQ(client->Output(), "\\" + expected);
        }
    }

    // "open"'s port went through a 16-bit conversion whose int arithmetic
    // overflowed on words such as "1.00000" (a sanitizer build stopped there).
    // Words without that danger still read as that conversion reads them.
    TEST(FaultRegression, OpenPortWordsReadLikeTheSixteenBitConversionWithoutOverflow)
    {
        const std::string words[] = {"5000", "0", "65535", "65536", "70000", "-1", "-65535", "-65536", "+7",
                                     "007", "x", "0x10", "5000x", "", "-", "+", "-+5", "--5", "4294967296"};
        for (const std::string& word : words)
        {
            SCOPED_TRACE("'" + word + "'");
            boost::asio::io_context io;
            fakes::FakeServer server;
            auto client = boost::make_shared<fakes::FakeRequestor>(io, server);
            client->Type("open 10.0.0.7 --port=" + word + "\r");
            std::uint16_t expected = 0;
            if (boost::conversion::try_lexical_convert(word, expected))
            {
                ASSERT_EQ(server.opened.size(), 1u);
                EXPECT_EQ(server.opened[0]->port, expected);
                EXPECT_EQ(client->Output(), "~");
            }
            else
            {
                EXPECT_TRUE(server.opened.empty());
                EXPECT_EQ(client->Output(), "\\");
            }
        }

        boost::asio::io_context io;
        fakes::FakeServer server;
        auto client = boost::make_shared<fakes::FakeRequestor>(io, server);
        client->Type("open 10.0.0.7 --port 1.00000\rte\ropen 10.0.0.7 --port\r");
        EXPECT_EQ(client->Output(), "\\the argument ('1.00000') for option '--port' is invalid\r\n~~");
        ASSERT_EQ(server.opened.size(), 1u);
        EXPECT_EQ(server.opened[0]->port, 23);
    }

    // A zero byte in a service name saved with "publish -s" left a settings file
    // that the next start could not read: every setting (remembered DHCP
    // assignments included) was dropped. Such a name is refused.
    TEST(FaultRegression, AServiceNameWithAZeroByteIsRefusedAndNothingSaved)
    {
        char folder[] = "/tmp/korvo-regression-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        Locations::SetSettingsFolder(folder);
        {
            boost::asio::io_context io;
            fakes::FakeServer server;
            auto client = boost::make_shared<fakes::FakeRequestor>(io, server);
            client->Type(std::string("publish -n lab") + '\0' + "host -p 23 -s\rte\r");
            EXPECT_EQ(client->Output(), "\\invalid service name\r\n~");
            EXPECT_TRUE(server.applied.empty());
            EXPECT_FALSE(boost::filesystem::exists(Locations::SettingsFile("korvo.xml")));
        }
        Locations::SetSettingsFolder("/usr/share/Tarvo/korvo");
        boost::filesystem::remove_all(folder);
    }

    // A read that completed just before the close (the idle timer, an overflow,
    // the server's tear-down) is not handled: the client is gone, and a handled
    // chunk would arm its idle timer again and keep the closed client alive.
    TEST(FaultRegression, AReadCompletedAfterTheCloseIsDropped)
    {
        boost::asio::io_context io;
        boost::weak_ptr<Requestor> gone;
        {
            fakes::FakeServer server;
            auto client = boost::make_shared<fakes::FakeRequestor>(io, server);
            gone = client;
            client->Close();
            client->Feed("admin -v\r");
            EXPECT_EQ(client->Output(), "");
            EXPECT_EQ(client->reads_started, 0);
            client.reset();
            server.closed.clear();
            fakes::Drain(io);
        }
        EXPECT_TRUE(gone.expired());
    }

    // A chunk read just before the registry closed a TCP resource still queues
    // the newline after it; that write must not arm the idle timer again, which
    // would keep the closed resource for a whole idle period (and hold a
    // restart's tear-down until its time bound).
    TEST(FaultRegression, AClosedResourceDoesNotArmItsIdleTimerAgain)
    {
        boost::asio::io_context io;
        boost::weak_ptr<Resource> gone;
        {
            fakes::FakeServer server;
            auto resource = boost::make_shared<fakes::TestResource>(io, server, 1, KindTcp);
            gone = resource;
            resource->Close();
            resource->Write(fakes::Bytes("\n"), 1);
            resource.reset();
            fakes::Drain(io);
        }
        EXPECT_TRUE(gone.expired());
    }
}
