// The command table's lines. Each line of the input (split at line feeds,
// without escapes or carriage returns) is typed into one shell session,
// followed by ESC S and an empty line. Whatever the line, the table may throw
// nothing but the quit command's IError, each of its replies ends in "~" or a
// lone backslash, no line is answered more than twice ("noip --remember
// --remembered" is), a settings file that a line saves can be read back, and
// the session still answers the empty line with "~" afterwards.

#include "broker/ierror.hpp"
#include "fakes.hpp"
#include "fuzz_support.hpp"
#include "network_guard.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::RequireIsolatedNetwork();
    fuzz::UsePrivateSettingsFolder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string input(reinterpret_cast<const char*>(data), size);
    for (char& c : input)
        if (c == '\r' || c == '\x1b')
            c = ' ';

    const std::string settings = Locations::SettingsFile("korvo.xml");
    boost::filesystem::remove(settings);

    boost::asio::io_context io;
    {
        fakes::FakeServer server;
        server.ids = {1, 3};
        server.named = {{"127.0.0.1", "tcp", 1}, {"10.0.0.7", "udp", 3}, {"/dev/ttyUSB0", "ser", 3}};
        server.resource_list = "  1,        127.0.0.1, tcp, src(127.0.0.1:40000) dst(127.0.0.1:23)\r\n";
        server.device_lists = "/dev/ttyUSB0\r\n";
        server.dhcp_status = "VTR5810, 258, 02:6B:3D:00:01:02, eth0, 10.0.0.1, 10.0.0.50\r\n";
        server.zeroconf_servers = "lab\n";
        auto client = boost::make_shared<fakes::FakeRequestor>(io, server);

        std::size_t start = 0;
        while (start <= input.size())
        {
            std::size_t end = input.find('\n', start);
            if (end == std::string::npos)
                end = input.size();
            const std::string line = input.substr(start, end - start);
            start = end + 1;

            const std::size_t before = client->writes.size();
            try
            {
                client->Type(line + "\r");
            }
            catch (const IError& error)
            {
                fuzz::Check(error.Code() == 0, "only the quit command's IError may leave the table");
                break;
            }
            const std::size_t replies = client->writes.size() - before;
            fuzz::Check(replies <= 2, "a line was answered more than twice", fuzz::Printable(line));
            for (std::size_t i = before; i < client->writes.size(); ++i)
            {
                const std::string& reply = client->writes[i];
                fuzz::Check(!reply.empty() && (reply.back() == '~' || reply.back() == '\\'),
                            "a reply without its marker", fuzz::Printable(line) + " -> " + fuzz::Printable(reply));
            }

            // Whatever a line saved ("publish -s"), the broker can read it back at its next start.
            if (boost::filesystem::exists(settings))
            {
                boost::property_tree::ptree tree;
                try
                {
                    boost::property_tree::read_xml(settings, tree);
                }
                catch (const std::exception& error)
                {
                    fuzz::Fail("a line left a settings file that cannot be read back",
                               fuzz::Printable(line) + " -> " + error.what());
                }
            }

            // Bytes that "link --pass" lets through come first; then, back in the
            // shell (a link may have changed the mode), the session still answers.
            if (client->Session().Pass() > 4096)
                break;
            client->Type(std::string(client->Session().Pass(), '\x08'));
            const std::size_t answered = client->writes.size();
            client->Type("\x1bS\r");
            fuzz::Check(client->writes.size() == answered + 1 && client->writes.back() == "~",
                        "the session no longer answers an empty line", fuzz::Printable(line));
        }
        client->Close();
    }
    return 0;
}
