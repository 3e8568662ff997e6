#include "shell/command_session.hpp"

#include "shell/command_line.hpp"

#include <boost/program_options.hpp>

#include <algorithm>
#include <array>
#include <bitset>
#include <exception>
#include <iterator>

namespace po = boost::program_options;

namespace
{
    // Boost 1.74 fills an option error's message by replacing each placeholder
    // until none is left, so a client's value that holds its own placeholder
    // ("admin -t %value%") never stops growing and hangs the broker. The
    // client's words go in with their percent signs masked, put back after.
    struct OptionErrorText : po::error_with_option_name
    {
        static std::string Of(po::error_with_option_name& error)
        {
            auto& substitutions = error.*(&OptionErrorText::m_substitutions);
            const char masked = Unused(error);
            for (auto& entry : substitutions)
                std::replace(entry.second.begin(), entry.second.end(), '%', masked);
            error.what();
            // Read whole: what() would end the text at a client's NUL byte.
            std::string text = error.*(&OptionErrorText::m_message);
            std::replace(text.begin(), text.end(), masked, '%');
            return text;
        }

        // A byte that neither the client's words nor the library's text hold,
        // so that every byte the client sent comes back as it was. There is
        // always one: a shell line never holds a carriage return, which ends it.
        static char Unused(const po::error_with_option_name& error)
        {
            std::bitset<256> used;
            const auto note = [&used](const std::string& text) {
                for (const unsigned char byte : text)
                    used.set(byte);
            };
            note(error.m_error_template);
            for (const auto& entry : error.*(&OptionErrorText::m_substitutions))
                note(entry.second);
            for (const auto& entry : error.*(&OptionErrorText::m_substitution_defaults))
                note(entry.second.second);
            used.set('%');
            for (unsigned byte = 0; byte < used.size(); ++byte)
                if (!used.test(byte))
                    return static_cast<char>(byte);
            return '\r';
        }
    };
}

// One command: its words, how its words are read, what it lets through.
struct CommandSession::Command
{
    std::array<const char*, 3> words;  // unused places are null
    void (CommandSession::*run)(const CommandLine& line);
    Parsing parsing;
    const char* positional;  // the option that takes positional words; null: they are dropped
    bool caught;             // a standard exception becomes the error reply; otherwise it passes
    bool mdns_gated;         // refused where service discovery is not supported
};

// In the order the command word is looked up.
const CommandSession::Command CommandSession::commands[] = {
    // words                run                                   parsing                    positional caught mdns
    {{"l", "link"},         &CommandSession::LinkCommand,         Parsing::IgnoreUndeclared, nullptr,   true,  false},
    {{"o", "open"},         &CommandSession::OpenCommand,         Parsing::RejectUndeclared, "address", true,  false},
    {{"c", "close"},        &CommandSession::CloseCommand,        Parsing::IgnoreUndeclared, "close",   true,  false},
    {{"q", "quit", "exit"}, &CommandSession::QuitCommand,         Parsing::None,             nullptr,   false, false},
    {{"a", "admin"},        &CommandSession::AdminCommand,        Parsing::IgnoreUndeclared, nullptr,   true,  false},
    {{"noip"},              &CommandSession::NoipCommand,         Parsing::IgnoreUndeclared, nullptr,   true,  false},
    {{"assign"},            &CommandSession::AssignCommand,       Parsing::IgnoreUndeclared, nullptr,   true,  false},
    {{"r", "resources"},    &CommandSession::ResourcesCommand,    Parsing::IgnoreUndeclared, nullptr,   true,  false},
    {{"ping"},              &CommandSession::PingCommand,         Parsing::IgnoreUndeclared, "address", true,  false},
    {{"serverinfo"},        &CommandSession::ServerinfoCommand,   Parsing::IgnoreUndeclared, nullptr,   true,  true},
    {{"serverstatus"},      &CommandSession::ServerstatusCommand, Parsing::None,             nullptr,   false, true},
    {{"servers"},           &CommandSession::ServersCommand,      Parsing::None,             nullptr,   false, true},
    {{"publish"},           &CommandSession::PublishCommand,      Parsing::IgnoreUndeclared, nullptr,   true,  true},
    {{"connections"},       &CommandSession::ConnectionsCommand,  Parsing::None,             nullptr,   false, true},
    {{"te"},                &CommandSession::TeCommand,           Parsing::None,             nullptr,   false, false},
    // "request" is declared by no option: a positional word is an error.
    {{"ctrl"},              &CommandSession::CtrlCommand,         Parsing::IgnoreUndeclared, "request", true,  false},
};

void CommandSession::Dispatch(std::vector<std::string> words)
{
    const std::string word = words.front();
    words.erase(words.begin());

    const auto named = [&word](const Command& candidate) {
        return std::any_of(candidate.words.begin(), candidate.words.end(),
                           [&word](const char* name) { return name && word == name; });
    };
    const Command* const command = std::find_if(std::begin(commands), std::end(commands), named);
    if (command == std::end(commands))
    {
        Fail("invalid korvo command");
        return;
    }
    if (command->mdns_gated && !mdns)
    {
        Fail("mDNS not supported on this installation of KORVO");
        return;
    }

    CommandLine line(std::move(words), command->parsing, command->positional);
    if (!command->caught)
    {
        (this->*command->run)(line);
        return;
    }
    try
    {
        (this->*command->run)(line);
    }
    catch (po::error_with_option_name& error)
    {
        Fail(OptionErrorText::Of(error));
    }
    catch (const std::exception& error)
    {
        Fail(error.what());
    }
}

void CommandSession::Fail(const std::string& reason)
{
    // Kept for "te"; the reply itself is a lone backslash.
    last_error = reason;
    Respond(-1, "");
}
