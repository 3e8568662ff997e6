#pragma once

#include "utility/printable.hpp"

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/variables_map.hpp>

#include <string>
#include <vector>

// How a command's words are read.
enum class Parsing
{
    None,              // no options: the command looks at the words itself
    IgnoreUndeclared,  // options, and any the command does not declare are dropped
    RejectUndeclared,  // options, and any the command does not declare is an error
};

// The words of one shell command after its command word, parsed the way every
// command with options shares: the command builds its options, the line adds
// the "help" switch and parses by the command's row of the table.
class CommandLine
{
public:
    // Positional words go to the option named `positional`; none: they are dropped.
    CommandLine(std::vector<std::string> words, Parsing parsing, const char* positional);

    const std::vector<std::string>& Words() const { return words; }

    // An empty description under the command's caption, 80 columns wide.
    static boost::program_options::options_description Options(const std::string& caption);
    // Adds "help" last, parses the words, stores and notifies. Throws the
    // option library's errors.
    boost::program_options::variables_map Parse(boost::program_options::options_description& options) const;

private:
    std::vector<std::string> words;
    Parsing parsing;
    const char* positional;
};
