/*
 * Holds one shell command's words and parses them with Boost.Program_options into a variables_map.
 */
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
    // Line length 80; option names take at least 40 columns before descriptions.
    return po::options_description(caption, 80, 40);
}

po::variables_map CommandLine::Parse(po::options_description& options) const
{
    options.add_options()("help", "Print help, all other options ignored.");
    po::positional_options_description positionals;
    auto parser = po::command_line_parser(words).options(options);
    if (positional)
    {
        // A count of -1 means any number of positional words go to that option.
        positionals.add(positional, -1);
        parser.positional(positionals);
    }
    if (parsing == Parsing::IgnoreUndeclared)
        parser.allow_unregistered();
    po::variables_map given;
    po::store(parser.run(), given);
    // Runs each option's notifier after storing, so that defaults and checks take effect.
    po::notify(given);
    return given;
}
