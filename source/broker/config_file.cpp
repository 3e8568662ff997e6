#include "broker/config_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <iostream>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "broker/locations.hpp"
#include "broker/settings_files.hpp"
#include "broker/unique_fd.hpp"

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

namespace
{
    using SettingsFiles::Say;
    using SettingsFiles::SystemError;

    // Deeper than this is no file of ours, and the parser, which recurses once
    // per level, is not asked to read it.
    constexpr int DepthLimit = 64;

    std::string ReadError(const std::exception& error)
    {
        const auto* parser = dynamic_cast<const pt::file_parser_error*>(&error);
        if (parser == nullptr)
            return error.what();
        std::string text = parser->message();
        if (parser->line() > 0)
            text += " (line " + std::to_string(parser->line()) + ")";
        return text;
    }

    // The character classes of the XML parser (rapidxml, inside Property Tree).
    bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    bool IsNameChar(char c) { return c != '\0' && !IsBlank(c) && c != '/' && c != '>' && c != '?'; }
    bool IsAttributeNameChar(char c)
    {
        return IsNameChar(c) && c != '!' && c != '<' && c != '=';
    }

    // Walks a text as the XML parser reads it, step by step: what the parser
    // skips (comments, CDATA sections, processing instructions, the document
    // type, attribute values) is skipped here too. Each step returns false
    // where the parser would fail, which ends the walk: it goes no deeper.
    class ParserWalk
    {
    public:
        explicit ParserWalk(const char* text_) : text(text_) {}

        // How deeply the parser would nest elements, counted without recursion
        // and stopping once past `limit`.
        int Deepest(int limit)
        {
            int deepest = 0;
            while (ToNextTag())
            {
                if (*text == '/' || *text == '?' || *text == '!')
                {
                    if (!Markup())
                        break;
                    continue;
                }
                bool empty = false;
                if (!StartTag(empty))
                    break;
                // An empty element is one level deeper too, though the parser
                // does not recurse for it.
                deepest = std::max(deepest, depth + 1);
                if (deepest > limit)
                    break;
                if (!empty)
                    ++depth;
            }
            return deepest;
        }

    private:
        bool SkipPast(const char* end)
        {
            const char* found = std::strstr(text, end);
            if (found == nullptr)
                return false;
            text = found + std::strlen(end);
            return true;
        }

        void SkipWhile(bool (*in_class)(char))
        {
            while (in_class(*text))
                ++text;
        }

        void SkipBlanks() { SkipWhile(IsBlank); }

        // Moves past `c` when it comes next.
        bool Take(char c)
        {
            if (*text != c)
                return false;
            ++text;
            return true;
        }

        // Past the next '<': text between elements (only blanks at the top).
        bool ToNextTag()
        {
            if (depth == 0)
            {
                SkipBlanks();
                if (*text != '<')
                    return false;   // the end, or something the parser rejects
            }
            else
            {
                while (*text != '<' && *text != '\0')
                    ++text;
                if (*text == '\0')
                    return false;
            }
            ++text;
            return true;
        }

        // An end tag, a processing instruction or a "<!" construct.
        bool Markup()
        {
            if (*text == '/')
                return EndTag();
            if (*text == '?')
            {
                ++text;
                return SkipPast("?>");
            }
            if (std::strncmp(text, "!--", 3) == 0)
            {
                text += 3;
                return SkipPast("-->");
            }
            if (std::strncmp(text, "![CDATA[", 8) == 0)
            {
                text += 8;
                return SkipPast("]]>");
            }
            if (std::strncmp(text, "!DOCTYPE", 8) == 0 && IsBlank(text[8]))
            {
                text += 9;
                return DocumentType();
            }
            return SkipPast(">");
        }

        bool EndTag()
        {
            if (depth == 0)
                return false;
            ++text;
            SkipWhile(IsNameChar);
            SkipBlanks();
            if (!Take('>'))
                return false;
            --depth;
            return true;
        }

        bool DocumentType()
        {
            while (*text != '>')
            {
                if (*text == '\0')
                    return false;
                if (*text != '[')
                {
                    ++text;
                    continue;
                }
                ++text;
                for (int brackets = 1; brackets > 0; ++text)
                {
                    if (*text == '\0')
                        return false;
                    if (*text == '[')
                        ++brackets;
                    else if (*text == ']')
                        --brackets;
                }
            }
            ++text;
            return true;
        }

        // A start tag: name, attributes, then '>' or "/>" (`empty`).
        bool StartTag(bool& empty)
        {
            const char* name = text;
            SkipWhile(IsNameChar);
            if (text == name)
                return false;
            SkipBlanks();
            if (!Attributes())
                return false;
            empty = text[0] == '/' && text[1] == '>';
            if (*text != '>' && !empty)
                return false;
            text += empty ? 2 : 1;
            return true;
        }

        bool Attributes()
        {
            while (IsAttributeNameChar(*text))
            {
                SkipWhile(IsAttributeNameChar);
                SkipBlanks();
                if (!Take('='))
                    return false;
                SkipBlanks();
                const char quote = *text;
                if (quote != '"' && quote != '\'')
                    return false;
                ++text;
                while (*text != quote && *text != '\0')
                    ++text;
                if (!Take(quote))
                    return false;
                SkipBlanks();
            }
            return true;
        }

        const char* text;
        int depth = 0;
    };

    int NestingDepth(const std::string& whole, int limit)
    {
        const char* text = whole.c_str();   // ends with a NUL, as the parser's copy does
        if (std::strncmp(text, "\xEF\xBB\xBF", 3) == 0)
            text += 3;   // a byte order mark
        return ParserWalk(text).Deepest(limit);
    }

    // Every leaf of a tree as "key.path=value", for saying what was not saved.
    void ListLeaves(const pt::ptree& tree, const std::string& prefix, std::vector<std::string>& leaves)
    {
        for (const auto& [key, child] : tree)
        {
            const std::string path = prefix.empty() ? key : prefix + "." + key;
            if (child.empty())
                leaves.push_back(path + "=" + child.data());
            else
                ListLeaves(child, path, leaves);
        }
    }

    std::string DescribeChange(const pt::ptree& tree)
    {
        constexpr std::size_t shown = 12;
        std::vector<std::string> leaves;
        ListLeaves(tree, "", leaves);
        if (leaves.empty())
            return "no keys";
        std::string text;
        for (std::size_t i = 0; i < leaves.size() && i < shown; ++i)
            text += (i == 0 ? "" : ", ") + leaves[i];
        if (leaves.size() > shown)
            text += " and " + std::to_string(leaves.size() - shown) + " more";
        return text;
    }

    // Puts a file that is not usable out of the way, so that the next start is clean.
    // Returns false when the file is still where it was.
    bool MoveAside(const std::string& path, const std::string& reason, std::string& problem)
    {
        std::vector<std::string> moved;
        std::string error;
        if (!SettingsFiles::MoveAside({path}, moved, error))
        {
            problem = "cannot use " + path + ": " + reason + "; " + error;
            return false;
        }
        Say("cannot use " + path + ": " + reason + "; moved it to " + moved.front() + ", using default settings");
        return true;
    }

    // A shortage is passing: the file may be fine and is left where it is.
    std::string LoadFailure(const std::exception_ptr& failure)
    {
        try
        {
            std::rethrow_exception(failure);
        }
        catch (const std::bad_alloc&)
        {
            return "cannot read the settings just now: out of memory; left as they are";
        }
        catch (const std::exception& error)
        {
            return std::string("cannot load the settings: ") + error.what();
        }
        catch (...)
        {
            return "cannot load the settings";
        }
    }

    bool WriteAll(int fd, const std::string& text)
    {
        const char* data = text.data();
        std::size_t left = text.size();
        while (left > 0)
        {
            const ssize_t written = ::write(fd, data, left);
            if (written < 0)
            {
                if (errno == EINTR)
                    continue;
                return false;
            }
            data += written;
            left -= static_cast<std::size_t>(written);
        }
        return true;
    }
}

ConfigFile::ConfigFile() : exceptions_at_start(std::uncaught_exceptions())
{
    try
    {
        xml_path = Locations::SettingsFile("korvo.xml");
        ini_path = Locations::SettingsFile("korvo.ini");
        Load();
    }
    catch (...)
    {
        tree.clear();
        unread = true;
        try
        {
            problem = LoadFailure(std::current_exception());
        }
        catch (...)
        {
            // Even the line could not be made: a fixed one is said instead.
        }
    }
}

ConfigFile::~ConfigFile()
{
    try
    {
        // One line for this use of the file: what could not be read, and what
        // is therefore not saved. A save built on the defaults would drop every
        // key that could not be read.
        if (unread && problem.empty())
        {
            Say("cannot read the settings just now: out of memory; using default settings; nothing saved");
            return;
        }
        if (!problem.empty())
        {
            std::string text = problem + "; using default settings";
            if (dirty)
                text += "; not saved: " + DescribeChange(tree);
            Say(text);
            return;
        }
        // A change cut short by an exception (a failed allocation halfway
        // through a save) is not the tree its maker meant to write.
        if (dirty && std::uncaught_exceptions() > exceptions_at_start)
        {
            Say("cannot save " + xml_path + ": the change was not completed; the old file is kept");
            return;
        }
        if (dirty && Write() && ini_taken_over)
            RemoveIni();
    }
    catch (...)
    {
        // Dropping settings must never end the broker.
    }
}

pt::ptree& ConfigFile::Tree()
{
    dirty = true;
    return tree;
}

const pt::ptree& ConfigFile::TreeConst() const
{
    return tree;
}

bool ConfigFile::Save()
{
    if (!dirty)
        return true;
    // Not written from a read that failed: dropping this object says what was not saved.
    if (!WhollyRead())
        return false;
    dirty = false;
    try
    {
        if (!Write())
            return false;
        if (ini_taken_over)
            RemoveIni();
        return true;
    }
    catch (const std::exception&)
    {
        Say("cannot write the settings just now: out of memory; the old file is kept");
        return false;
    }
}

void ConfigFile::Load()
{
    std::string error;
    if (!Locations::EnsureSettingsFolder(error))
    {
        problem = "cannot make the settings folder: " + error;
        return;
    }

    std::string text;
    const SettingsFiles::ReadResult read = SettingsFiles::ReadWhole(xml_path, text);
    switch (read.outcome)
    {
    case SettingsFiles::Outcome::Missing:
        break;
    case SettingsFiles::Outcome::Unreadable:
        // Most likely passing (no descriptor or memory left): the file stays,
        // and korvo.ini waits for a use that can read it.
        problem = "cannot read " + xml_path + ": " + read.reason + "; left as it is";
        return;
    case SettingsFiles::Outcome::Unusable:
        if (!MoveAside(xml_path, read.reason, problem))
            return;
        break;
    case SettingsFiles::Outcome::Read:
        if (NestingDepth(text, DepthLimit) > DepthLimit)
        {
            if (!MoveAside(xml_path, "nested deeper than " + std::to_string(DepthLimit) + " elements", problem))
                return;
            break;
        }
        try
        {
            std::istringstream in(text);
            pt::ptree parsed;
            pt::read_xml(in, parsed, 0);
            tree.swap(parsed);
        }
        catch (const std::bad_alloc&)
        {
            // The parser lets a failed allocation through as it is: the file may
            // be fine, and it holds keys a save from the defaults would drop.
            tree.clear();
            problem = "cannot read " + xml_path + " just now: out of memory; left as it is";
            return;
        }
        catch (const std::exception& failure)
        {
            tree.clear();
            if (!MoveAside(xml_path, ReadError(failure), problem))
                return;
        }
        break;
    }

    MigrateIni();
}

void ConfigFile::MigrateIni()
{
    std::string text;
    const SettingsFiles::ReadResult read = SettingsFiles::ReadWhole(ini_path, text);
    std::string unusable;
    pt::ptree ini;
    switch (read.outcome)
    {
    case SettingsFiles::Outcome::Missing:
        return;
    case SettingsFiles::Outcome::Unreadable:
        Say("cannot read " + ini_path + ": " + read.reason + "; left as it is, to be taken over later");
        return;
    case SettingsFiles::Outcome::Unusable:
        unusable = read.reason;
        break;
    case SettingsFiles::Outcome::Read:
        try
        {
            std::istringstream in(text);
            pt::read_ini(in, ini);
        }
        catch (const std::bad_alloc&)
        {
            Say("cannot read " + ini_path + " just now: out of memory; left as it is, to be taken over later");
            return;
        }
        catch (const std::exception& failure)
        {
            unusable = ReadError(failure);
        }
        break;
    }
    if (!unusable.empty())
    {
        std::string not_moved;
        if (!MoveAside(ini_path, unusable, not_moved))
            Say(not_moved);
        return;
    }

    const std::string name = ini.get("Server.Name", std::string());
    if (name.empty())
    {
        RemoveIni();
        return;
    }
    tree.put("server.publish", ini.get("Server.Publish", false));
    tree.put("server.name", name);
    dirty = true;
    ini_taken_over = true;
}

void ConfigFile::RemoveIni()
{
    if (::unlink(ini_path.c_str()) != 0 && errno != ENOENT)
        Say("cannot delete " + ini_path + ": " + SystemError(errno));
}

// Whole file to a temporary beside it, synced, then renamed over korvo.xml:
// a crash or a full disk leaves either the old file or the new one, never half.
bool ConfigFile::Write()
{
    std::ostringstream out;
    std::string text;
    try
    {
        pt::write_xml(out, tree, pt::xml_writer_settings<std::string>(' ', 0, "utf-8"));
        // Whole before the temporary file exists: nothing can fail halfway and leave it behind.
        text = out.str();
    }
    catch (const std::exception& failure)
    {
        Say("cannot write " + xml_path + ": " + failure.what() + "; the old file is kept");
        return false;
    }

    const std::string folder = fs::path(xml_path).parent_path().string();
    SettingsFiles::RemoveLeftovers(folder, fs::path(xml_path).filename().string());
    std::string temporary;
    const int fd = SettingsFiles::CreateTemporary(xml_path, 0666, temporary);
    if (fd < 0)
    {
        Say("cannot write " + xml_path + ": no temporary file beside it: " + SystemError(errno) +
            "; the old file is kept");
        return false;
    }

    // A replaced file keeps the permissions it had.
    struct stat old_file;
    if (::stat(xml_path.c_str(), &old_file) == 0)
        ::fchmod(fd, old_file.st_mode & 07777);

    // Closed only once renamed: until then another writer sees it held and
    // leaves it alone.
    int failure = 0;
    if (!WriteAll(fd, text) || SettingsFiles::Sync(fd) != 0)
        failure = errno;
    if (failure == 0 && ::rename(temporary.c_str(), xml_path.c_str()) != 0)
        failure = errno;
    if (failure != 0)
        ::unlink(temporary.c_str());
    // Synced already: a close that fails now loses nothing.
    ::close(fd);
    if (failure != 0)
    {
        Say("cannot write " + xml_path + ": " + SystemError(failure) + "; the old file is kept");
        return false;
    }

    // Makes the rename itself durable. The new file is in place either way.
    const UniqueFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_fd || SettingsFiles::Sync(folder_fd.Get()) != 0)
        Say("wrote " + xml_path + " but cannot sync " + folder + ": " + SystemError(errno));
    return true;
}
