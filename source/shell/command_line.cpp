#include "shell/command_line.hpp"

#include <boost/program_options/parsers.hpp>
#include <boost/program_options/positional_options.hpp>

namespace po = boost::program_options;

CommandLine::CommandLine(std::vector<std::string> words_, Parsing parsing_, const char* positional_)
    : words(std::move(words_)), parsing(parsing_), positional(positional_)
{
}

po::options_description CommandLine::Options(const std::string& caption)
{
    return po::options_description(caption, 80, 40);
}

po::variables_map CommandLine::Parse(po::options_description& options) const
{
    options.add_options()("help", "Print help, all other options ignored.");
    po::positional_options_description positionals;
    auto parser = po::command_line_parser(words).options(options);
    if (positional)
    {
        positionals.add(positional, -1);
        parser.positional(positionals);
    }
    if (parsing == Parsing::IgnoreUndeclared)
        parser.allow_unregistered();
    po::variables_map given;
    po::store(parser.run(), given);
    po::notify(given);
    return given;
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
