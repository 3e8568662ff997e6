#include "shell/command_session.hpp"

#include "broker/ierror.hpp"
#include "broker/requestor.hpp"
#include "broker/server_interface.hpp"
#include "broker/version.hpp"

#include <boost/program_options.hpp>

#include <algorithm>
#include <array>
#include <exception>

namespace po = boost::program_options;

namespace
{
    const char* const HelpText = "Print help, all other options ignored.";

    // Parses `words` against `description` into `vm` and notifies it.
    void Parse(const std::vector<std::string>& words, const po::options_description& description,
               po::variables_map& vm, bool allow_unregistered)
    {
        auto parser = po::command_line_parser(words).options(description);
        if (allow_unregistered)
            parser.allow_unregistered();
        po::store(parser.run(), vm);
        po::notify(vm);
    }
}

void CommandSession::Dispatch(std::vector<std::string> words)
{
    const std::string command = words.front();
    words.erase(words.begin());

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
        try
        {
            std::uint32_t timeout = requestor.IdleTimeout();
            po::options_description description("Administrative settings and options.");
            description.add_options()
                ("timeout,t", po::value<std::uint32_t>(&timeout)->implicit_value(timeout),
                 "Set timeout for requestor in ms.")
                ("version,v", "Version of korvo.")
                ("compatibility,c", "Compatibility number for pairing with wambo.")
                ("shutdown", "Shut down server.")
                ("restart", "Restart the server.")
                ("help", HelpText);
            po::variables_map vm;
            Parse(words, description, vm, true);
            // The parse itself stores a given timeout, whichever reply follows.
            requestor.SetIdleTimeout(timeout);

            if (vm.count("shutdown"))
                server.Stop();
            else if (vm.count("restart"))
                server.Restart();
            else if (vm.count("version"))
                Respond(0, std::string(ServerVersion) + "\r\n");
            else if (vm.count("compatibility"))
                Respond(0, std::to_string(CompatibilityNumber) + "\r\n");
            else if (vm.count("timeout"))
                Respond(0, std::to_string(requestor.IdleTimeout()) + "\r\n");
            else
                Respond(0, "");
        }
        catch (const std::exception& error)
        {
            last_error = error.what();
            Respond(-1, "");
        }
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
        const std::string text = last_error + "\r\n";
        last_error.clear();
        Respond(0, text);
        return;
    }

    last_error = "invalid korvo command";
    Respond(-1, "");
}
