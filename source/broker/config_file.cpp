#include "broker/config_file.hpp"

#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "broker/locations.hpp"

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

namespace
{
    // Every settings problem is reported as exactly one line.
    void Say(std::string text) noexcept
    {
        try
        {
            for (char& c : text)
                if (c == '\n' || c == '\r')
                    c = ' ';
            std::cerr << ("korvo: " + text + "\n") << std::flush;
        }
        catch (...)
        {
        }
    }

    std::string SystemError(int error)
    {
        return std::strerror(error);
    }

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

    enum class Presence { absent, present, unknown };

    Presence Check(const std::string& path)
    {
        boost::system::error_code ec;
        const fs::file_status status = fs::status(path, ec);
        if (status.type() == fs::file_not_found)
            return Presence::absent;
        if (ec)
        {
            Say("cannot check " + path + ": " + ec.message() + "; using default settings");
            return Presence::unknown;
        }
        return Presence::present;
    }

    // Puts an unreadable file out of the way so that the next start is clean.
    // Returns false when the file is still where it was.
    bool MoveAside(const std::string& path, const std::string& reason)
    {
        const std::string bad = path + ".bad";
        boost::system::error_code ec;
        fs::rename(path, bad, ec);
        if (ec)
        {
            // rename() cannot replace a file with a folder or a folder that is not empty.
            fs::remove_all(bad, ec);
            fs::rename(path, bad, ec);
        }
        if (ec)
        {
            Say("cannot read " + path + ": " + reason + "; cannot move it aside: " + ec.message() +
                "; using default settings");
            return false;
        }
        Say("cannot read " + path + ": " + reason + "; moved it to " + bad + ", using default settings");
        return true;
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

ConfigFile::ConfigFile()
{
    try
    {
        xml_path = Locations::SettingsFile("korvo.xml");
        ini_path = Locations::SettingsFile("korvo.ini");
        Load();
    }
    catch (const std::exception& error)
    {
        tree.clear();
        keep_file = true;
        Say(std::string("cannot load the settings: ") + error.what() + "; using default settings");
    }
    catch (...)
    {
        tree.clear();
        keep_file = true;
        Say("cannot load the settings; using default settings");
    }
}

ConfigFile::~ConfigFile()
{
    try
    {
        if (!dirty)
            return;
        if (keep_file)
        {
            Say("settings not saved: " + xml_path + " could not be read and is left as it is");
            return;
        }
        if (Write() && ini_taken_over)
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

std::string ConfigFile::TemporaryFile()
{
    return Locations::SettingsFile("korvo.xml." + std::to_string(::getpid()) + ".tmp");
}

void ConfigFile::Load()
{
    std::string error;
    if (!Locations::EnsureSettingsFolder(error))
    {
        Say("cannot make the settings folder: " + error + "; using default settings");
        keep_file = true;
        return;
    }

    switch (Check(xml_path))
    {
    case Presence::absent:
        break;
    case Presence::unknown:
        keep_file = true;
        return;
    case Presence::present:
        try
        {
            pt::ptree read;
            pt::read_xml(xml_path, read, 0);
            tree.swap(read);
        }
        catch (const std::exception& failure)
        {
            keep_file = !MoveAside(xml_path, ReadError(failure));
        }
        break;
    }

    MigrateIni();
}

void ConfigFile::MigrateIni()
{
    if (Check(ini_path) != Presence::present)
        return;

    pt::ptree ini;
    try
    {
        pt::read_ini(ini_path, ini);
    }
    catch (const std::exception& failure)
    {
        MoveAside(ini_path, ReadError(failure));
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
    boost::system::error_code ec;
    fs::remove(ini_path, ec);
    if (ec)
        Say("cannot delete " + ini_path + ": " + ec.message());
}

// Whole file to a temporary beside it, synced, then renamed over korvo.xml:
// a crash or a full disk leaves either the old file or the new one, never half.
bool ConfigFile::Write()
{
    std::ostringstream text;
    try
    {
        pt::write_xml(text, tree, pt::xml_writer_settings<std::string>(' ', 0, "utf-8"));
    }
    catch (const std::exception& failure)
    {
        Say("cannot write " + xml_path + ": " + failure.what() + "; the old file is kept");
        return false;
    }

    const std::string temporary = TemporaryFile();
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
    {
        Say("cannot write " + xml_path + ": " + temporary + ": " + SystemError(errno) +
            "; the old file is kept");
        return false;
    }

    // A replaced file keeps the permissions it had.
    struct stat old_file;
    if (::stat(xml_path.c_str(), &old_file) == 0)
        ::fchmod(fd, old_file.st_mode & 07777);

    int failure = 0;
    if (!WriteAll(fd, text.str()) || ::fsync(fd) != 0)
        failure = errno;
    if (::close(fd) != 0 && failure == 0)
        failure = errno;
    if (failure == 0 && ::rename(temporary.c_str(), xml_path.c_str()) != 0)
        failure = errno;
    if (failure != 0)
    {
        ::unlink(temporary.c_str());
        Say("cannot write " + xml_path + ": " + SystemError(failure) + "; the old file is kept");
        return false;
    }

    // Makes the rename itself durable. The new file is in place either way.
    const std::string folder = fs::path(xml_path).parent_path().string();
    const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0 || ::fsync(folder_fd) != 0)
        Say("wrote " + xml_path + " but cannot sync " + folder + ": " + SystemError(errno));
    if (folder_fd >= 0)
        ::close(folder_fd);
    return true;
}
