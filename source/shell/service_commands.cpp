// The commands that drive the broker's services: the DHCP/BOOTP responder,
// the hardware search, the pinger, service discovery and the client list.

#include "shell/command_session.hpp"

#include "broker/config_file.hpp"
#include "broker/publish_settings.hpp"
#include "broker/requestor.hpp"
#include "broker/shell_services.hpp"
#include "netservices/bootp_packet.hpp"
#include "shell/command_line.hpp"
#include "broker/ping_counter.hpp"
#include "shell/pinger.hpp"
#include "service_name.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/make_shared.hpp>
#include <boost/program_options.hpp>

#include <stdexcept>

namespace po = boost::program_options;

namespace
{
    // The words of a multitoken name, joined by single blanks.
    std::string JoinName(const std::vector<std::string>& words)
    {
        std::string name;
        for (const std::string& word : words)
            name += word + " ";
        if (!name.empty())
            name.pop_back();
        return name;
    }

    // The whole word: the parser reads only up to a NUL byte, and what follows
    // it would pass unseen.
    bool IsDottedIpv4(const std::string& text)
    {
        if (text.find('\0') != std::string::npos)
            return false;
        boost::system::error_code ec;
        boost::asio::ip::make_address_v4(text, ec);
        return !ec;
    }

    void CheckMac(const std::string& text)
    {
        MacAddress parsed;
        if (!ParseMac(text, parsed))
            throw std::invalid_argument("invalid MAC address '" + Printable(text) + "'");
    }
}

void CommandSession::NoipCommand(const CommandLine& line)
{
    int listen = 0;
    bool remember = false;
    auto options = CommandLine::Options(
        "Listen for controllers requesting IP addresses. No args lists current requests and remembered.");
    options.add_options()
        ("listen,l", po::value<int>(&listen)->implicit_value(-1),
         "Listen for controllers requesting IP addresses. (<0 listen indef. ==0 stop listen. >0 listen "
         "with timeout in ms.")
        ("timeout", "Return timeout of DHCP server.")
        ("remember", po::value<bool>(&remember)->implicit_value(false), "Remember assignments")
        ("remembered", "Get if remember assignments is set");
    const po::variables_map given = line.Parse(options);

    if (given.empty())
        Respond(0, services.DhcpStatus());
    else if (given.count("listen"))
    {
        services.DhcpListen(listen);
        Respond(0, "");
    }
    else if (given.count("timeout"))
        Respond(0, std::to_string(services.DhcpTimeout()) + "\r\n");
    else
    {
        if (given.count("remember"))
        {
            services.SetDhcpRemember(remember);
            Respond(0, "");
        }
        if (given.count("remembered"))
            Respond(0, services.DhcpRemember() ? "1" : "0");
    }
}

void CommandSession::AssignCommand(const CommandLine& line)
{
    std::string mac;
    std::string address;
    std::string clear;
    auto options = CommandLine::Options("Assign IP address to a controller. Adds an entry to remembered assignments.");
    options.add_options()
        ("mac,m", po::value<std::string>(&mac), "MAC Address of hardware, dash or colon delimited.")
        ("address,a", po::value<std::string>(&address), "IP Address to assign.")
        ("clear", po::value<std::string>(&clear), "Remove a MAC address from memory. Specify \"all\" to remove all.");
    const po::variables_map given = line.Parse(options);

    // Checked here: the responder would take what it cannot read silently,
    // and the client would believe in an address that never comes.
    if (given.count("clear"))
    {
        if (clear == "all")
            services.DhcpAssign("", "");
        else
        {
            CheckMac(clear);
            services.DhcpAssign(clear, "");
        }
    }
    else if (given.count("mac") && given.count("address"))
    {
        CheckMac(mac);
        if (!IsDottedIpv4(address))
            throw std::invalid_argument("invalid IPv4 address '" + Printable(address) + "'");
        services.DhcpAssign(mac, address);
    }
    Respond(0, "");
}

void CommandSession::ResourcesCommand(const CommandLine& line)
{
    auto options = CommandLine::Options("Search for available resources. No args lists last found.");
    options.add_options()("search,s", "Search for hardware resources.");
    const po::variables_map given = line.Parse(options);
    if (given.count("search"))
    {
        services.SearchResources();
        Respond(0, "");
    }
    else
        Respond(0, services.DeviceLists());
}

void CommandSession::PingCommand(const CommandLine& line)
{
    std::string address;
    int count = 1;
    auto options = CommandLine::Options("Ping a controller.");
    options.add_options()
        ("address,a", po::value<std::string>(&address), "Address to ping.")
        ("count,c", po::value<int>(&count)->implicit_value(1), "Ping count.");
    line.Parse(options);
    if (address.empty())
    {
        Fail("ping requires an address");
        return;
    }
    // Each ping holds a raw socket and a 64 KiB buffer: bounded per client,
    // per client address and in all.
    if (requestor.PingRunning())
        throw std::runtime_error("ping already running");
    PingSlot slot = services.Pings().Take(requestor.Address());
    // Lives on through its own pending operations; answers later.
    const auto pinger = boost::make_shared<Pinger>(requestor.Io());
    pinger->Ping(address, count, requestor.GetShared(), std::move(slot));
    requestor.SetPing(pinger);
}

void CommandSession::ServerinfoCommand(const CommandLine& line)
{
    std::vector<std::string> name;
    auto options = CommandLine::Options("");
    options.add_options()("name,n", po::value<std::vector<std::string>>(&name)->multitoken(), "Name of Service.");
    const po::variables_map given = line.Parse(options);
    if (given.count("name"))
        Respond(0, services.ZeroconfServerInfo(JoinName(name)));
}

void CommandSession::ServerstatusCommand(const CommandLine&)
{
    Respond(0, services.ZeroconfStatus());
}

void CommandSession::ServersCommand(const CommandLine&)
{
    Respond(0, services.ZeroconfServers());
}

void CommandSession::PublishCommand(const CommandLine& line)
{
    std::vector<std::string> name;
    int port = 23;
    auto options = CommandLine::Options("");
    options.add_options()
        ("name,n", po::value<std::vector<std::string>>(&name)->multitoken(), "Name of Service.")
        ("port,p", po::value<int>(&port), "Port Number.")
        ("remove,r", "Remove Server.")
        ("save,s", "Save Configuration.");
    const po::variables_map given = line.Parse(options);

    PublishSettings settings;
    settings.name = JoinName(name);
    settings.port = port;
    // No service name holds a zero byte, and the settings file could not be
    // read back with one: every setting would be lost at the next start. A
    // name that is not UTF-8 would abort the broker in the bus library, at
    // this and every later start once saved; one past 63 bytes fits no DNS
    // label and would never be published.
    if (!Zeroconf::ValidServiceName(settings.name))
        throw std::invalid_argument("invalid service name");
    bool apply = false;
    if (given.count("remove"))
    {
        settings.publish = false;
        apply = true;
    }
    else if (given.count("name") && given.count("port"))
    {
        settings.publish = true;
        apply = true;
    }
    if (apply)
    {
        if (given.count("save"))
        {
            ConfigFile config;
            config.Tree().put("server.publish", settings.publish);
            config.Tree().put("server.name", settings.name);
            // Said on standard error; the client hears of it too.
            if (!config.Save())
                throw std::runtime_error("korvo.xml could not be saved");
        }
        services.ApplySettings(settings);
    }
    Respond(0, "");
}

void CommandSession::ConnectionsCommand(const CommandLine&)
{
    Respond(0, services.ClientAddresses());
}
