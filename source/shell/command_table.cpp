#include "shell/command_session.hpp"

#include "broker/ierror.hpp"
#include "broker/open_request.hpp"
#include "broker/publish_settings.hpp"
#include "broker/request.hpp"
#include "broker/requestor.hpp"
#include "broker/resource.hpp"
#include "broker/resource_registry.hpp"
#include "broker/shell_services.hpp"
#include "broker/version.hpp"
#include "broker/config_file.hpp"
#include "netservices/bootp_packet.hpp"
#include "shell/pinger.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/make_shared.hpp>
#include <boost/program_options.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace po = boost::program_options;

namespace
{
    const char* const HelpText = "Print help, all other options ignored.";

    enum class Unregistered { Ignored, Rejected };

    // Parses the command's words, stores and notifies. Positional words go to
    // `positional_name` when one is given.
    po::variables_map Parse(const std::vector<std::string>& words, const po::options_description& description,
                            Unregistered unregistered, const char* positional_name = nullptr)
    {
        po::positional_options_description positional;
        auto parser = po::command_line_parser(words).options(description);
        if (positional_name)
        {
            positional.add(positional_name, -1);
            parser.positional(positional);
        }
        if (unregistered == Unregistered::Ignored)
            parser.allow_unregistered();
        po::variables_map vm;
        po::store(parser.run(), vm);
        po::notify(vm);
        return vm;
    }

    po::options_description Description(const std::string& caption)
    {
        return po::options_description(caption, 80, 40);
    }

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

    // Boost 1.74 fills an option error's message by replacing each placeholder
    // until none is left, so a client's value that holds its own placeholder
    // ("admin -t %value%") never stops growing and hangs the broker. The
    // client's words go in with their percent signs masked, put back after.
    struct OptionErrorText : po::error_with_option_name
    {
        static std::string Of(po::error_with_option_name& error)
        {
            constexpr char masked = '\x01';
            for (auto& entry : error.*(&OptionErrorText::m_substitutions))
                std::replace(entry.second.begin(), entry.second.end(), '%', masked);
            std::string text = error.what();
            std::replace(text.begin(), text.end(), masked, '%');
            return text;
        }
    };

    // The port of "open". Boost 1.74 converts a word to a 16-bit number with
    // int arithmetic that overflows on words such as "1.00000" (undefined
    // behaviour; a sanitizer build stops there). The word goes through the
    // 32-bit conversion instead, with the same rules and the same error.
    struct PortNumber
    {
        std::uint16_t value = 0;
    };

    void validate(boost::any& result, const std::vector<std::string>& values, PortNumber*, int)
    {
        po::validators::check_first_occurrence(result);
        const std::string& text = po::validators::get_single_string(values);
        // Like the 16-bit conversion, a minus sign counts modulo 2^16.
        const bool minus = !text.empty() && text[0] == '-';
        const std::string digits = minus ? text.substr(1) : text;
        std::uint32_t number = 0;
        if ((minus && !digits.empty() && (digits[0] == '+' || digits[0] == '-')) ||
            !boost::conversion::try_lexical_convert(digits, number) || number > 0xFFFF)
            throw po::invalid_option_value(text);
        result = PortNumber{static_cast<std::uint16_t>(minus ? 0x10000 - number : number)};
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

    // A client's bytes quoted in an error come back as text (an exception's
    // message would end at a NUL byte, and a control byte in a reply could pass
    // for a line end or act on the client's terminal).
    std::string Printable(const std::string& text)
    {
        static const char digits[] = "0123456789ABCDEF";
        std::string shown;
        for (const char c : text)
        {
            const auto byte = static_cast<unsigned char>(c);
            if (byte >= 0x20 && byte < 0x7F)
                shown += c;
            else
                shown += std::string("\\x") + digits[byte >> 4] + digits[byte & 0x0F];
        }
        return shown;
    }
}

void CommandSession::Dispatch(std::vector<std::string> words)
{
    const std::string command = words.front();
    words.erase(words.begin());

    // A command that fails keeps its reason for "te" and answers a lone backslash.
    const auto guarded = [this](auto&& action) {
        try
        {
            action();
        }
        catch (po::error_with_option_name& error)
        {
            last_error = OptionErrorText::Of(error);
            Respond(-1, "");
        }
        catch (const std::exception& error)
        {
            last_error = error.what();
            Respond(-1, "");
        }
    };

    if (command == "l" || command == "link")
    {
        guarded([&] {
            std::string address;
            unsigned id = link;
            int new_mode = 0;
            std::string protocol;
            auto description = Description("Configures link. No args returns link number. Allows specifying "
                                           "a resource and getting a connection all in one shell command.");
            description.add_options()
                ("address,a", po::value<std::string>(&address), "Specify link by simple address, e.g. 192.168.42.200.")
                ("id", po::value<unsigned>(&id), "Number of resource to set, see \"open\".")
                ("mode,m", po::value<int>(&new_mode), "Switch to mode (1=raw, 2=cooked).")
                ("pass", po::value<unsigned>(&pass)->default_value(0), "Bytes to pass unescaped.")
                ("protocol,p", po::value<std::string>(&protocol), "Use to narrow Ethernet choice (udp, tcp).")
                ("help", HelpText);
            Parse(words, description, Unregistered::Ignored);

            mode = new_mode == Raw ? Raw : new_mode == Cooked ? Cooked : Shell;
            if (pass != 0)
                if (const auto resource = held.lock(); resource && resource->Type() == 0)
                    resource->SetPass(pass);
            if (!address.empty())
                id = static_cast<unsigned>(registry.FindResource(address, protocol));
            if (id != link)
                Link(id);
            Respond(0, mode == Shell ? std::to_string(link) + "\r\n" : std::string());
        });
        return;
    }

    if (command == "o" || command == "open")
    {
        guarded([&] {
            auto request = std::make_unique<OpenRequest>();
            PortNumber port;
            std::string protocol;
            std::string handshake;
            auto description = Description("Opens a resource to an address. No args lists current resources.");
            description.add_options()
                ("address,a", po::value<std::string>(&request->address), "Simple address to hardware.")
                ("port", po::value<PortNumber>(&port)->implicit_value(PortNumber{23}, "23"), "Socket port.")
                ("protocol,p", po::value<std::string>(&protocol)->implicit_value("udp"),
                 "Protocol for Ethernet connection (udp, tcp).")
                ("baud,b", po::value<std::uint32_t>(&request->baud)->implicit_value(115200), "Baud rate.")
                ("handshake", po::value<std::string>(&handshake)->implicit_value("hardware"),
                 "Hardware handshaking (hardware, none).")
                ("help", HelpText);
            const po::variables_map vm = Parse(words, description, Unregistered::Rejected, "address");
            if (vm.count("port"))
                request->port = port.value;

            if (protocol == tcp_text)
            {
                request->type = KindTcp;
                if (!vm.count("port"))
                    request->port = 23;
            }
            else if (request->address.find(tty_text) != std::string::npos)
                request->type = KindSerial;
            else if (request->address.find(pci_text) != std::string::npos)
                request->type = KindPci;
            if (handshake == "none")
                request->handshake = false;

            if (request->address.empty())
            {
                Respond(0, registry.ResourceList(false));
                return;
            }
            registry.OpenResource(request.release());
            Respond(0, "");
        });
        return;
    }

    if (command == "c" || command == "close")
    {
        guarded([&] {
            std::vector<unsigned> ids;
            auto description = Description("Close resource.");
            description.add_options()
                ("close,c", po::value<std::vector<unsigned>>(&ids), "ID(s) of resource(s) to close.")
                ("all,a", "Close all resources.")
                ("help", HelpText);
            const po::variables_map vm = Parse(words, description, Unregistered::Ignored, "close");
            if (vm.count("all"))
                registry.CloseAllResources();
            else
                for (const unsigned id : ids)
                    registry.CloseResource(static_cast<int>(id));
            Respond(0, "");
        });
        return;
    }

    if (command == "q" || command == "quit" || command == "exit")
    {
        if (!words.empty())
        {
            Respond(0, "Delete requestor in korvo, disconnects client.\n");
            return;
        }
        Unlink();
        throw IError(0);
    }

    if (command == "a" || command == "admin")
    {
        guarded([&] {
            std::uint32_t timeout = requestor.IdleTimeout();
            auto description = Description("Administrative settings and options.");
            description.add_options()
                ("timeout,t", po::value<std::uint32_t>(&timeout)->implicit_value(timeout),
                 "Set timeout for requestor in ms.")
                ("version,v", "Version of korvo.")
                ("compatibility,c", "Compatibility number for pairing with wambo.")
                ("shutdown", "Shut down server.")
                ("restart", "Restart the server.")
                ("help", HelpText);
            const po::variables_map vm = Parse(words, description, Unregistered::Ignored);
            // The parse itself stores a given timeout, whichever reply follows.
            requestor.SetIdleTimeout(timeout);

            if (vm.count("shutdown"))
                services.Stop();
            else if (vm.count("restart"))
                services.Restart();
            else if (vm.count("version"))
                Respond(0, std::string(ServerVersion) + "\r\n");
            else if (vm.count("compatibility"))
                Respond(0, std::to_string(CompatibilityNumber) + "\r\n");
            else if (vm.count("timeout"))
                Respond(0, std::to_string(requestor.IdleTimeout()) + "\r\n");
            else
                Respond(0, "");
        });
        return;
    }

    if (command == "noip")
    {
        guarded([&] {
            int listen = 0;
            bool remember = false;
            auto description = Description(
                "Listen for controllers requesting IP addresses. No args lists current requests and remembered.");
            description.add_options()
                ("listen,l", po::value<int>(&listen)->implicit_value(-1),
                 "Listen for controllers requesting IP addresses. (<0 listen indef. ==0 stop listen. >0 listen "
                 "with timeout in ms.")
                ("timeout", "Return timeout of DHCP server.")
                ("remember", po::value<bool>(&remember)->implicit_value(false), "Remember assignments")
                ("remembered", "Get if remember assignments is set")
                ("help", HelpText);
            const po::variables_map vm = Parse(words, description, Unregistered::Ignored);

            if (vm.empty())
                Respond(0, services.DhcpStatus());
            else if (vm.count("listen"))
            {
                services.DhcpListen(listen);
                Respond(0, "");
            }
            else if (vm.count("timeout"))
                Respond(0, std::to_string(services.DhcpTimeout()) + "\r\n");
            else
            {
                if (vm.count("remember"))
                {
                    services.SetDhcpRemember(remember);
                    Respond(0, "");
                }
                if (vm.count("remembered"))
                    Respond(0, services.DhcpRemember() ? "1" : "0");
            }
        });
        return;
    }

    if (command == "assign")
    {
        guarded([&] {
            std::string mac;
            std::string address;
            std::string clear;
            auto description =
                Description("Assign IP address to a controller. Adds an entry to remembered assignments.");
            description.add_options()
                ("mac,m", po::value<std::string>(&mac), "MAC Address of hardware, dash or colon delimited.")
                ("address,a", po::value<std::string>(&address), "IP Address to assign.")
                ("clear", po::value<std::string>(&clear),
                 "Remove a MAC address from memory. Specify \"all\" to remove all.")
                ("help", HelpText);
            const po::variables_map vm = Parse(words, description, Unregistered::Ignored);

            // Checked here: the responder would take what it cannot read silently,
            // and the client would believe in an address that never comes.
            MacAddress parsed;
            if (vm.count("clear"))
            {
                if (clear == "all")
                    services.DhcpAssign("", "");
                else if (!ParseMac(clear, parsed))
                    throw std::invalid_argument("invalid MAC address '" + Printable(clear) + "'");
                else
                    services.DhcpAssign(clear, "");
            }
            else if (vm.count("mac") && vm.count("address"))
            {
                if (!ParseMac(mac, parsed))
                    throw std::invalid_argument("invalid MAC address '" + Printable(mac) + "'");
                if (!IsDottedIpv4(address))
                    throw std::invalid_argument("invalid IPv4 address '" + Printable(address) + "'");
                services.DhcpAssign(mac, address);
            }
            Respond(0, "");
        });
        return;
    }

    if (command == "r" || command == "resources")
    {
        guarded([&] {
            auto description = Description("Search for available resources. No args lists last found.");
            description.add_options()
                ("search,s", "Search for hardware resources.")
                ("help", HelpText);
            const po::variables_map vm = Parse(words, description, Unregistered::Ignored);
            if (vm.count("search"))
            {
                services.SearchResources();
                Respond(0, "");
            }
            else
                Respond(0, services.DeviceLists());
        });
        return;
    }

    if (command == "ping")
    {
        guarded([&] {
            std::string address;
            int count = 1;
            auto description = Description("Ping a controller.");
            description.add_options()
                ("address,a", po::value<std::string>(&address), "Address to ping.")
                ("count,c", po::value<int>(&count)->implicit_value(1), "Ping count.")
                ("help", HelpText);
            Parse(words, description, Unregistered::Ignored, "address");
            if (address.empty())
            {
                last_error = "ping requires an address";
                Respond(-1, "");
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
        });
        return;
    }

    const bool gated = command == "serverinfo" || command == "serverstatus" || command == "servers" ||
                       command == "publish" || command == "connections";
    if (gated && !mdns)
    {
        last_error = "mDNS not supported on this installation of KORVO";
        Respond(-1, "");
        return;
    }

    if (command == "serverinfo")
    {
        guarded([&] {
            std::vector<std::string> name;
            auto description = Description("");
            description.add_options()
                ("name,n", po::value<std::vector<std::string>>(&name)->multitoken(), "Name of Service.")
                ("help", HelpText);
            const po::variables_map vm = Parse(words, description, Unregistered::Ignored);
            if (vm.count("name"))
                Respond(0, services.ZeroconfServerInfo(JoinName(name)));
        });
        return;
    }

    if (command == "serverstatus")
    {
        Respond(0, services.ZeroconfStatus());
        return;
    }

    if (command == "servers")
    {
        Respond(0, services.ZeroconfServers());
        return;
    }

    if (command == "publish")
    {
        guarded([&] {
            std::vector<std::string> name;
            int port = 23;
            auto description = Description("");
            description.add_options()
                ("name,n", po::value<std::vector<std::string>>(&name)->multitoken(), "Name of Service.")
                ("port,p", po::value<int>(&port), "Port Number.")
                ("remove,r", "Remove Server.")
                ("save,s", "Save Configuration.")
                ("help", HelpText);
            const po::variables_map vm = Parse(words, description, Unregistered::Ignored);

            PublishSettings settings;
            settings.name = JoinName(name);
            settings.port = port;
            // No service name holds a zero byte, and the settings file could not be
            // read back with one: every setting would be lost at the next start.
            if (settings.name.find('\0') != std::string::npos)
                throw std::invalid_argument("invalid service name");
            bool apply = false;
            if (vm.count("remove"))
            {
                settings.publish = false;
                apply = true;
            }
            else if (vm.count("name") && vm.count("port"))
            {
                settings.publish = true;
                apply = true;
            }
            if (apply)
            {
                if (vm.count("save"))
                {
                    ConfigFile config;
                    config.Tree().put("server.publish", settings.publish);
                    config.Tree().put("server.name", settings.name);
                }
                services.ApplySettings(settings);
            }
            Respond(0, "");
        });
        return;
    }

    if (command == "connections")
    {
        Respond(0, services.ClientAddresses());
        return;
    }

    if (command == "te")
    {
        if (!words.empty())
        {
            Respond(0, "Report error text from last error.\n");
            return;
        }
        if (last_error.empty())
        {
            Respond(0, "");
            return;
        }
        const std::string text = Printable(last_error) + "\r\n";
        last_error.clear();
        Respond(0, text);
        return;
    }

    if (command == "ctrl")
    {
        guarded([&] {
            int baud = 0;
            int stopbits = 0;
            auto description = Description("");
            description.add_options()
                ("baud", po::value<int>(&baud), "Change baud rate of linked resource.")
                ("stopbits", po::value<int>(&stopbits), "Stop bits (1, 2).")
                ("help", HelpText);
            const po::variables_map vm = Parse(words, description, Unregistered::Ignored, "request");

            if (vm.count("help"))
            {
                std::ostringstream text;
                text << description;
                Respond(0, text.str());
                return;
            }
            const std::pair<const char*, int> options[] = {{"baud", Request::BaudRate},
                                                           {"stopbits", Request::StopBits}};
            for (const auto& [option, code] : options)
            {
                if (!vm.count(option))
                    continue;
                const auto request = boost::make_shared<Request>(code, code == Request::BaudRate ? baud : stopbits,
                                                                 requestor.GetShared());
                const int result = registry.SendRequest(static_cast<int>(link), request);
                if (result != 0)
                {
                    Respond(result, "");
                    return;
                }
            }
            Respond(0, "");
        });
        return;
    }

    last_error = "invalid korvo command";
    Respond(-1, "");
}
