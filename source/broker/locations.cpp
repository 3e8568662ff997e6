/*
 * Keeps the settings folder and the client port in file-level variables that tests can overwrite
 * before anything starts. Creates the settings folder on demand, reporting the first failure as a
 * path and a message.
 */
#include "broker/locations.hpp"

#include <boost/filesystem.hpp>

namespace
{
    std::string settings_folder = "/usr/share/Tarvo/korvo";
    unsigned short client_port = 23;

    bool EnsureDirectory(const boost::filesystem::path& dir, std::string& error)
    {
        boost::system::error_code ec;
        if (boost::filesystem::is_directory(dir, ec))
            return true;
        // Any error other than a missing path, such as a denied permission, is reported without
        // trying to create the directory.
        if (ec && ec != boost::system::errc::no_such_file_or_directory)
        {
            error = dir.string() + ": " + ec.message();
            return false;
        }
        boost::filesystem::create_directory(dir, ec);
        if (ec)
        {
            error = dir.string() + ": " + ec.message();
            return false;
        }
        return true;
    }
}

namespace Locations
{
    std::string SettingsFolder() { return settings_folder; }
    void SetSettingsFolder(const std::string& folder) { settings_folder = folder; }
    std::string SettingsFile(const std::string& name) { return settings_folder + "/" + name; }

    unsigned short ClientPort() { return client_port; }
    void SetClientPort(unsigned short port) { client_port = port; }

    bool EnsureSettingsFolder(std::string& error)
    {
        const boost::filesystem::path folder(settings_folder);
        // Only the folder and its direct parent are created. A missing grandparent makes
        // create_directory fail, and that reason is returned.
        if (folder.has_parent_path() && !EnsureDirectory(folder.parent_path(), error))
            return false;
        return EnsureDirectory(folder, error);
    }
}
