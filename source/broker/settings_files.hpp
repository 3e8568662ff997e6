#pragma once

#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

// Careful access to the files of the settings folder. Whoever can write to the
// folder can plant links, FIFOs, devices or huge files there: reading never
// blocks and takes only a regular file under the size limit, writing never
// follows a link, and nothing an operator may want to look at is deleted.
namespace SettingsFiles
{
    // A settings or identity file of this size or more is not one of ours.
    constexpr long long SizeLimit = 1024 * 1024;

    enum class Outcome
    {
        Read,         // the whole file is in `content`
        Missing,      // nothing there (or a link to nothing)
        Unusable,     // something there that is no regular file under the limit: set it aside
        Unreadable,   // could not be opened or read just now (descriptors, memory, rights): leave it
    };

    struct ReadResult
    {
        Outcome outcome;
        std::string reason;   // for Unusable and Unreadable
    };

    ReadResult ReadWhole(const std::string& path, std::string& content);

    // Renames each of `paths` that exists to NAME.bad, or to NAME.bad.N with the
    // first N that is free for all of them, so files set aside together share
    // their number. Never replaces a file. `moved` gets the new name of each path
    // (empty for one that was not there). False with `error` when one could not be moved.
    bool MoveAside(const std::vector<std::string>& paths, std::vector<std::string>& moved, std::string& error);

    // Makes a new file PATH.PID.RANDOM.tmp to write PATH through: a name no
    // other writer has, not even one of the same PID in another PID namespace
    // sharing the folder, and never through a link. It is held (MarkWriting)
    // from before anyone could take it for a leftover until the descriptor is
    // closed: keep it open until the file has its final name. Returns the
    // descriptor with `temporary` set to the name, or -1 with errno set.
    int CreateTemporary(const std::string& path, mode_t mode, std::string& temporary);

    // Removes the temporary files of NAME in `folder` (NAME.PID.RANDOM.tmp, and
    // NAME.PID.tmp of older versions) left by writers that are gone (a broker
    // killed while it wrote): their PID no longer runs, or it is ours, which in
    // a folder shared across PID namespaces says nothing. One that a writer
    // holds (MarkWriting) always stays, and one of another process that still
    // runs here too; one of our PID stays while it is newer than LeftoverAge
    // seconds (its writer, in another namespace, may not hold it yet).
    constexpr long long LeftoverAge = 10;
    void RemoveLeftovers(const std::string& folder, const std::string& name);

    // Marks a file as being written for as long as the descriptor is open:
    // RemoveLeftovers of any process leaves it alone, even when its PID means
    // nothing there (another PID namespace). False when someone holds it already.
    bool MarkWriting(int fd);

    // Flushes a written file, or a folder after a rename in it, to the disk:
    // 0, or -1 with errno set. fsync unless SetSync put another call in its
    // place (tests watch the flushes or make them fail; nullptr restores fsync).
    int Sync(int fd);
    void SetSync(std::function<int(int)> sync);

    // One line "korvo: TEXT" on standard error; line breaks in TEXT become blanks.
    void Say(std::string text) noexcept;
    // The same without allocating (memory may be what ran out), the text cut
    // at 1,000 bytes.
    void Say(const char* text) noexcept;

    std::string SystemError(int error);
}
