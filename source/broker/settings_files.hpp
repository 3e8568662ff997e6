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

    // A file made new for writing: a stale one of that name is removed first and
    // a link is never followed. Returns the descriptor, or -1 with errno set.
    int CreateNew(const std::string& path, mode_t mode);

    // Removes the temporary files NAME.PID.tmp in `folder` left by processes
    // that no longer run (a broker killed while it wrote). One of a process
    // that still runs, or one that a writer holds (MarkWriting), stays.
    void RemoveLeftovers(const std::string& folder, const std::string& name);

    // Marks a temporary file from CreateNew as being written for as long as the
    // descriptor is open: RemoveLeftovers of another process leaves it alone,
    // even when its PID means nothing there (another PID namespace).
    void MarkWriting(int fd);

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
