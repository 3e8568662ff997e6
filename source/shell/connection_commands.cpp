// The commands that manage the client's link and the broker itself.

#include "shell/command_session.hpp"

#include "broker/ierror.hpp"
#include "broker/open_request.hpp"
#include "broker/request.hpp"
#include "broker/requestor.hpp"
#include "broker/resource.hpp"
#include "broker/resource_registry.hpp"
#include "broker/shell_services.hpp"
#include "broker/version.hpp"
#include "shell/command_line.hpp"

#include <boost/lexical_cast.hpp>
#include <boost/make_shared.hpp>
#include <boost/program_options.hpp>

#include <cstdint>
#include <memory>
#include <sstream>
#include <tuple>

namespace po = boost::program_options;

namespace
{
    // The port of "open". Boost 1.74 converts a word to a 16-bit number with
    // int arithmetic that overflows on words such as "1.00000" (undefined
    // behaviour; a sanitizer build stops there). The word goes through the
    // 32-bit conversion instead, with the same rules and the same error.
    struct PortNumber
    {
        // Zero until a word converts; OpenCommand copies it only when --port was given, so an
        // absent option leaves the request's own port.
        std::uint16_t value = 0;
    };

    // Boost.Program_options finds this overload by argument-dependent lookup when parsing a
    // PortNumber; the pointer argument only selects it.
    void validate(boost::any& result, const std::vector<std::string>& values, PortNumber*, int)
    {
        // A second --port throws a multiple_occurrences error instead of overwriting the first.
        po::validators::check_first_occurrence(result);
        const std::string& text = po::validators::get_single_string(values);
        // Like the 16-bit conversion, a minus sign counts modulo 2^16.
        const bool minus = !text.empty() && text[0] == '-';
        // The minus sign is removed here, so the unsigned conversion below sees only digits. A
        // second sign after it is refused, so "--5" or "-+5" fails.
        const std::string digits = minus ? text.substr(1) : text;
        std::uint32_t number = 0;
        // Words with a fraction, such as "1.00000", fail the 32-bit conversion, and words such as
        // "70000" fail the range check. Both throw invalid_option_value with the full word.
        if ((minus && !digits.empty() && (digits[0] == '+' || digits[0] == '-')) ||
            !boost::conversion::try_lexical_convert(digits, number) || number > 0xFFFF)
            throw po::invalid_option_value(text);
        // For example, "-1" gives 0x10000 - 1 = 65535. "-0" gives 0x10000, which the cast to 16
        // bits turns into 0.
        result = PortNumber{static_cast<std::uint16_t>(minus ? 0x10000 - number : number)};
    }
}

void CommandSession::LinkCommand(const CommandLine& line)
{
    std::string address;
    // Starts at the current link, so Link is called only when --id or --address names a different
    // resource.
    unsigned id = link;
    int new_mode = 0;
    std::string protocol;
    auto options = CommandLine::Options("Configures link. No args returns link number. Allows specifying "
                                        "a resource and getting a connection all in one shell command.");
    // --pass writes the session's pass member directly. Its default of 0 means every link command
    // without --pass stores 0 there.
    options.add_options()
        ("address,a", po::value<std::string>(&address), "Specify link by simple address, e.g. 192.168.42.200.")
        ("id", po::value<unsigned>(&id), "Number of resource to set, see \"open\".")
        ("mode,m", po::value<int>(&new_mode), "Switch to mode (1=raw, 2=cooked).")
        ("pass", po::value<unsigned>(&pass)->default_value(0), "Bytes to pass unescaped.")
        ("protocol,p", po::value<std::string>(&protocol), "Use to narrow Ethernet choice (udp, tcp).");
    line.Parse(options);

    // Any other mode value, including 0 when --mode is absent, puts the session back in Shell
    // mode.
    mode = new_mode == Raw ? Raw : new_mode == Cooked ? Cooked : Shell;
    // The pass count is handed on only to a held resource that still exists and is of the TCP
    // kind. Otherwise it is only stored.
    if (pass != 0)
        if (const auto resource = held.lock(); resource && resource->Type() == KindTcp)
            resource->SetPass(pass);
    // --address takes precedence over --id. The registry's lookup, narrowed by --protocol,
    // supplies the id.
    if (!address.empty())
        id = static_cast<unsigned>(registry.FindResource(address, protocol));
    if (id != link)
        Link(id);
    // Only Shell mode gets the link number back, for example "3\r\n". Raw and Cooked modes get an
    // empty reply.
    Respond(0, mode == Shell ? std::to_string(link) + "\r\n" : std::string());
}

void CommandSession::OpenCommand(const CommandLine& line)
{
    // Owned here until OpenResource takes it through release. A call that only lists resources
    // frees it on return.
    auto request = std::make_unique<OpenRequest>();
    PortNumber port;
    std::string protocol;
    std::string handshake;
    auto options = CommandLine::Options("Opens a resource to an address. No args lists current resources.");
    options.add_options()
        ("address,a", po::value<std::string>(&request->address), "Simple address to hardware.")
        ("port", po::value<PortNumber>(&port)->implicit_value(PortNumber{23}, "23"), "Socket port.")
        ("protocol,p", po::value<std::string>(&protocol)->implicit_value("udp"),
         "Protocol for Ethernet connection (udp, tcp).")
        ("baud,b", po::value<std::uint32_t>(&request->baud)->implicit_value(115200), "Baud rate.")
        ("handshake", po::value<std::string>(&handshake)->implicit_value("hardware"),
         "Hardware handshaking (hardware, none).");
    const po::variables_map given = line.Parse(options);
    if (given.count("port"))
        request->port = port.value;

    // --protocol tcp picks the TCP kind and, without --port, port 23. Otherwise the address is
    // checked for tty_text, then pci_text. With neither, the request keeps its own type.
    if (protocol == tcp_text)
    {
        request->type = KindTcp;
        if (!given.count("port"))
            request->port = 23;
    }
    else if (request->address.find(tty_text) != std::string::npos)
        request->type = KindSerial;
    else if (request->address.find(pci_text) != std::string::npos)
        request->type = KindPci;
    // Only the word "none" turns handshaking off; any other word leaves the request's default.
    if (handshake == "none")
        request->handshake = false;

    // With no address, nothing is opened and the reply lists the registry's resources.
    if (request->address.empty())
    {
        Respond(0, registry.ResourceList(false));
        return;
    }
    registry.OpenResource(request.release());
    Respond(0, "");
}

void CommandSession::CloseCommand(const CommandLine& line)
{
    // The table makes "close" the positional option, so "c 2 5" fills ids with 2 and 5, which are
    // closed in that order.
    std::vector<unsigned> ids;
    auto options = CommandLine::Options("Close resource.");
    options.add_options()
        ("close,c", po::value<std::vector<unsigned>>(&ids), "ID(s) of resource(s) to close.")
        ("all,a", "Close all resources.");
    const po::variables_map given = line.Parse(options);
    // --all wins over any ids given with it.
    if (given.count("all"))
        registry.CloseAllResources();
    else
        for (const unsigned id : ids)
            registry.CloseResource(static_cast<int>(id));
    Respond(0, "");
}

void CommandSession::QuitCommand(const CommandLine& line)
{
    // A word after the command only asks for help text; quitting needs a bare command.
    if (!line.Words().empty())
    {
        Respond(0, "Delete requestor in korvo, disconnects client.\n");
        return;
    }
    Unlink();
    // The table marks quit as not caught, so this throw passes out of Dispatch to its caller once
    // the link is dropped.
    throw IError(0);
}

void CommandSession::AdminCommand(const CommandLine& line)
{
    // Starting from the current timeout means that a parse without --timeout, or with -t alone,
    // stores the same value back.
    std::uint32_t timeout = requestor.IdleTimeout();
    auto options = CommandLine::Options("Administrative settings and options.");
    options.add_options()
        ("timeout,t", po::value<std::uint32_t>(&timeout)->implicit_value(timeout), "Set timeout for requestor in ms.")
        ("version,v", "Version of korvo.")
        ("compatibility,c", "Compatibility number for pairing with wambo.")
        ("shutdown", "Shut down server.")
        ("restart", "Restart the server.");
    const po::variables_map given = line.Parse(options);
    // The parse itself stores a given timeout, whichever reply follows.
    requestor.SetIdleTimeout(timeout);

    // Only the first given flag in this order acts. For example, --version --shutdown stops the
    // services and sends no version.
    if (given.count("shutdown"))
        services.Stop();
    else if (given.count("restart"))
        services.Restart();
    else if (given.count("version"))
        Respond(0, std::string(ServerVersion) + "\r\n");
    else if (given.count("compatibility"))
        Respond(0, std::to_string(CompatibilityNumber) + "\r\n");
    else if (given.count("timeout"))
        Respond(0, std::to_string(requestor.IdleTimeout()) + "\r\n");
    else
        Respond(0, "");
}

void CommandSession::TeCommand(const CommandLine& line)
{
    if (!line.Words().empty())
    {
        Respond(0, "Report error text from last error.\n");
        return;
    }
    // With nothing recorded since the last read, the reply is empty.
    if (last_error.empty())
    {
        Respond(0, "");
        return;
    }
    const std::string text = Printable(last_error) + "\r\n";
    // Cleared on reading, so a second te answers empty until Fail records a new reason.
    last_error.clear();
    Respond(0, text);
}

void CommandSession::CtrlCommand(const CommandLine& line)
{
    int baud = 0;
    int stopbits = 0;
    auto options = CommandLine::Options("");
    options.add_options()
        ("baud", po::value<int>(&baud), "Change baud rate of linked resource.")
        ("stopbits", po::value<int>(&stopbits), "Stop bits (1, 2).");
    const po::variables_map given = line.Parse(options);

    // The help reply lists the option descriptions and sends no request.
    if (given.count("help"))
    {
        std::ostringstream text;
        text << options;
        Respond(0, text.str());
        return;
    }
    // Each option given becomes a separate request to the linked resource, baud first. The first
    // non-zero result is replied at once, and the remaining settings are not sent.
    const std::tuple<const char*, Request::Option, int> settings[] = {{"baud", Request::BaudRate, baud},
                                                                      {"stopbits", Request::StopBits, stopbits}};
    for (const auto& [option, code, value] : settings)
    {
        if (!given.count(option))
            continue;
        const auto request = boost::make_shared<Request>(code, value, requestor.GetShared());
        const int result = registry.SendRequest(static_cast<int>(link), request);
        if (result != 0)
        {
            Respond(result, "");
            return;
        }
    }
    Respond(0, "");
}
