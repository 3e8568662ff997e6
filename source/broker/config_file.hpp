#pragma once

#include <string>

#include <boost/property_tree/ptree.hpp>

// One use of korvo.xml: reads the file (and takes over an older korvo.ini) when
// made, writes it back when dropped after a change. Never throws: settings that
// cannot be read give the defaults, and every failure is one line on stderr.
// A file that was read whole but cannot be used is moved aside; one that could
// not be opened or read is left alone, and this object then writes nothing.
class ConfigFile
{
public:
    ConfigFile();
    ~ConfigFile();

    ConfigFile(const ConfigFile&) = delete;
    ConfigFile& operator=(const ConfigFile&) = delete;

    // For changing: the file is written when this object is dropped, or by Save.
    boost::property_tree::ptree& Tree();
    const boost::property_tree::ptree& TreeConst() const;
    // False when korvo.xml may hold settings that could not be read (most
    // likely for want of memory or descriptors): the tree then holds the
    // defaults, and nothing is saved through this object.
    bool WhollyRead() const { return !unread && problem.empty(); }
    // Writes a changed tree now, so that the caller can tell whether it was
    // saved: false when it was not (said on standard error), and then nothing
    // is written when this object is dropped either.
    bool Save();

private:
    void Load();
    void MigrateIni();
    bool Write();
    void RemoveIni();

    bool dirty = false;
    boost::property_tree::ptree tree;

    std::string xml_path;
    std::string ini_path;
    // Set when korvo.xml may hold settings that could not be read: the file is
    // then never replaced by this object, and this says why, once, when it goes.
    std::string problem;
    // Reading ended in an exception: nothing is saved, even when `problem`
    // could not be made.
    bool unread = false;
    // Exceptions already on their way when this object was made.
    int exceptions_at_start = 0;
    // korvo.ini goes only once its values are safely in korvo.xml.
    bool ini_taken_over = false;
};
