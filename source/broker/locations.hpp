#pragma once

#include <string>

// Where the broker keeps its files and on which port it serves clients.
// Production uses the defaults; tests point them elsewhere before starting anything.
namespace Locations
{
    std::string SettingsFolder();   // "/usr/share/Tarvo/korvo"
    void SetSettingsFolder(const std::string& folder);
    std::string SettingsFile(const std::string& name);   // SettingsFolder() + "/" + name

    unsigned short ClientPort();    // 23
    void SetClientPort(unsigned short port);

    // Creates the settings folder and its parent, one level at a time, as needed.
    // Returns false (with a reason in `error`) when that cannot be done.
    bool EnsureSettingsFolder(std::string& error);
}
