#include "broker/settings_files.hpp"

#include "broker/unique_fd.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace SettingsFiles
{
    namespace
    {
        // Empty: fsync.
        std::function<int(int)> sync_call;

        // The name resolves to nothing we could ever read: a loop of links, a
        // link through a file. Setting it aside is the only way out.
        bool NeverResolves(int error)
        {
            return error == ELOOP || error == ENOTDIR || error == ENAMETOOLONG;
        }

        ReadResult Failed(int error)
        {
            if (error == ENOENT)
                return {Outcome::Missing, ""};
            return {NeverResolves(error) ? Outcome::Unusable : Outcome::Unreadable, SystemError(error)};
        }

        ReadResult CheckKind(const struct stat& status)
        {
            if (!S_ISREG(status.st_mode))
                return {Outcome::Unusable, "not a regular file"};
            if (status.st_size >= SizeLimit)
                return {Outcome::Unusable, "1 MiB or larger"};
            return {Outcome::Read, ""};
        }

        bool Exists(const std::string& path)
        {
            struct stat status;
            return ::lstat(path.c_str(), &status) == 0 || errno != ENOENT;
        }

        // rename() would replace a file of the new name; this never does.
        int RenameNoReplace(const std::string& from, const std::string& to)
        {
            if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
                return 0;
            if (errno != EINVAL && errno != ENOSYS)
                return errno;
            // A file system without the flag: check first, as close to the rename as can be.
            if (Exists(to))
                return EEXIST;
            return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
        }
    }

    ReadResult ReadWhole(const std::string& path, std::string& content)
    {
        content.clear();
        // Looked at before it is opened: opening a device can act on it, and
        // opening a FIFO for reading would wait for a writer.
        struct stat before;
        if (::stat(path.c_str(), &before) != 0)
            return Failed(errno);
        ReadResult kind = CheckKind(before);
        if (kind.outcome != Outcome::Read)
            return kind;

        const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd)
            return Failed(errno);
        // The name may have been pointed elsewhere since it was looked at.
        struct stat opened;
        ReadResult result{Outcome::Read, ""};
        if (::fstat(fd.Get(), &opened) != 0)
            result = Failed(errno);
        else
            result = CheckKind(opened);

        if (result.outcome == Outcome::Read)
        {
            char buffer[16384];
            for (;;)
            {
                const ssize_t got = ::read(fd.Get(), buffer, sizeof buffer);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got < 0)
                {
                    result = Failed(errno);
                    break;
                }
                if (got == 0)
                    break;
                content.append(buffer, static_cast<std::size_t>(got));
                // A file that grows while it is read is held to the same limit.
                if (static_cast<long long>(content.size()) >= SizeLimit)
                {
                    result = {Outcome::Unusable, "1 MiB or larger"};
                    break;
                }
            }
        }
        if (result.outcome != Outcome::Read)
            content.clear();
        return result;
    }

    bool MoveAside(const std::vector<std::string>& paths, std::vector<std::string>& moved, std::string& error)
    {
        moved.assign(paths.size(), std::string());
        std::vector<std::size_t> waiting;
        for (std::size_t i = 0; i < paths.size(); ++i)
            if (Exists(paths[i]))
                waiting.push_back(i);

        for (int number = 0; number < 100000 && !waiting.empty(); ++number)
        {
            const std::string suffix = number == 0 ? ".bad" : ".bad." + std::to_string(number);
            bool free = true;
            for (std::size_t i : waiting)
                free = free && !Exists(paths[i] + suffix);
            if (!free)
                continue;

            std::vector<std::size_t> still;
            for (std::size_t i : waiting)
            {
                const int failure = RenameNoReplace(paths[i], paths[i] + suffix);
                if (failure == 0)
                    moved[i] = paths[i] + suffix;
                else if (failure == EEXIST)
                    still.push_back(i);   // taken meanwhile: the next number
                else if (failure != ENOENT)   // gone meanwhile: nothing to move
                {
                    error = "cannot move " + paths[i] + " aside: " + SystemError(failure);
                    return false;
                }
            }
            waiting.swap(still);
        }
        if (!waiting.empty())
        {
            error = "cannot move " + paths[waiting.front()] + " aside: no free name";
            return false;
        }
        return true;
    }

    namespace
    {
        constexpr std::size_t RandomDigits = 16;

        // Sixteen hex digits that no other writer is likely to draw; the create
        // makes sure of it.
        std::string RandomPart()
        {
            std::uint64_t value = 0;
            if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value))
            {
                // No entropy yet: the time and a count differ from one draw to the next.
                static std::atomic<std::uint64_t> count{0};
                value = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                        (++count * 0x9E3779B97F4A7C15ull);
            }
            char digits[RandomDigits + 1];
            std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(value));
            return digits;
        }
    }

    namespace
    {
        // The folder of `path`, opened to be locked: by writers (shared) while
        // they make a temporary file and lock it, by a remover of leftovers
        // (exclusive) while it looks for them. A new file is never taken for
        // a leftover in the moment before its writer holds it.
        class FolderLock
        {
        public:
            FolderLock(const std::string& folder, int operation)
                : fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
                  held(fd >= 0 && ::flock(fd, operation | LOCK_NB) == 0)
            {
            }
            ~FolderLock()
            {
                if (fd >= 0)
                    ::close(fd);
            }
            FolderLock(const FolderLock&) = delete;
            FolderLock& operator=(const FolderLock&) = delete;

            bool Held() const { return held; }

        private:
            int fd;
            bool held;
        };

        std::string FolderOf(const std::string& path)
        {
            const std::size_t slash = path.rfind('/');
            return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        }
    }

    int CreateTemporary(const std::string& path, mode_t mode, std::string& temporary)
    {
        // Not had (a remover is at work, or locks are not supported): the
        // check after the file's own lock still finds a name taken from us.
        const FolderLock making(FolderOf(path), LOCK_SH);
        for (int attempt = 0; attempt < 100; ++attempt)
        {
            // Made before the file: nothing that can fail comes between its create and its return.
            temporary = path + "." + std::to_string(::getpid()) + "." + RandomPart() + ".tmp";
            // Nothing of that name is removed first: it is someone else's.
            const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
            if (fd < 0)
            {
                if (errno == EEXIST)
                    continue;
                return -1;
            }
            // A remover that came between the create and the lock holds it, or
            // has removed it already: that name is gone, take another.
            struct stat status;
            if (!MarkWriting(fd) || (::fstat(fd, &status) == 0 && status.st_nlink == 0))
            {
                ::close(fd);
                continue;
            }
            return fd;
        }
        errno = EEXIST;
        return -1;
    }

    namespace
    {
        bool Digits(const std::string& text, std::size_t begin, std::size_t end, const char* allowed)
        {
            return begin < end && text.find_first_not_of(allowed, begin) >= end;
        }

        // The PID in NAME.PID.tmp or NAME.PID.RANDOM.tmp, or 0 when the entry is neither.
        pid_t LeftoverPid(const std::string& entry, const std::string& name)
        {
            const std::string prefix = name + ".";
            const std::string suffix = ".tmp";
            if (entry.size() <= prefix.size() + suffix.size() || entry.compare(0, prefix.size(), prefix) != 0 ||
                entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) != 0)
                return 0;
            const std::string middle = entry.substr(prefix.size(), entry.size() - prefix.size() - suffix.size());
            std::size_t end = middle.find('.');
            if (end != std::string::npos &&
                (middle.size() - end - 1 != RandomDigits || !Digits(middle, end + 1, middle.size(), "0123456789abcdef")))
                return 0;
            if (end == std::string::npos)
                end = middle.size();
            if (end > 9 || middle[0] == '0' || !Digits(middle, 0, end, "0123456789"))
                return 0;
            return static_cast<pid_t>(std::stol(middle.substr(0, end)));
        }

        bool Running(pid_t pid)
        {
            return ::kill(pid, 0) == 0 || errno != ESRCH;
        }

        bool MadeJustNow(const struct stat& status)
        {
            timespec now;
            if (::clock_gettime(CLOCK_REALTIME, &now) != 0)
                return true;
            const long long age = now.tv_sec - status.st_mtim.tv_sec;
            return age < LeftoverAge && age > -LeftoverAge;
        }

        // Removes a leftover unless a writer holds it. The name goes while we
        // hold the lock: a writer that locks its new file after that finds it
        // gone and makes another. A file of a PID that runs (ours, which a
        // broker in another PID namespace may share) may be one whose writer
        // has made it and not locked it yet: it is left while it is new.
        bool RemoveUnheld(const std::string& path, bool writer_may_run)
        {
            struct stat named;
            if (::lstat(path.c_str(), &named) != 0)
                return false;
            // Not one of ours (a link someone planted): removing it removes only the name.
            if (!S_ISREG(named.st_mode))
                return ::unlink(path.c_str()) == 0;
            if (writer_may_run && MadeJustNow(named))
                return false;
            const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            if (!fd)
                return false;
            struct stat opened;
            return ::flock(fd.Get(), LOCK_EX | LOCK_NB) == 0 && ::fstat(fd.Get(), &opened) == 0 &&
                   opened.st_dev == named.st_dev && opened.st_ino == named.st_ino && ::unlink(path.c_str()) == 0;
        }
    }

    void RemoveLeftovers(const std::string& folder, const std::string& name)
    {
        // A writer is making its file just now: the leftovers wait for the next write.
        const FolderLock looking(folder, LOCK_EX);
        if (!looking.Held())
            return;
        std::vector<std::pair<std::string, bool>> leftovers;
        {
            const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), ::closedir);
            if (!listing)
                return;
            while (const dirent* entry = ::readdir(listing.get()))
            {
                const pid_t pid = LeftoverPid(entry->d_name, name);
                if (pid > 0 && (pid == ::getpid() || !Running(pid)))
                    leftovers.emplace_back(folder + "/" + entry->d_name, pid == ::getpid());
            }
        }
        for (const auto& [path, ours] : leftovers)
            if (RemoveUnheld(path, ours))
                Say("removed " + path + ", left by a writer that is gone");
    }

    bool MarkWriting(int fd)
    {
        // A lock that cannot be had for want of support only loses the other
        // writers' check; one that someone else holds is theirs.
        return ::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
    }

    int Sync(int fd)
    {
        return sync_call ? sync_call(fd) : ::fsync(fd);
    }

    void SetSync(std::function<int(int)> sync)
    {
        sync_call = std::move(sync);
    }

    void Say(std::string text) noexcept
    {
        try
        {
            for (char& c : text)
                if (c == '\n' || c == '\r')
                    c = ' ';
            // One write for the whole line: lines of other threads never cut into it.
            const std::string line = "korvo: " + text + "\n";
            std::size_t done = 0;
            while (done < line.size())
            {
                const ssize_t written = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
                if (written < 0 && errno == EINTR)
                    continue;
                if (written <= 0)
                    return;
                done += static_cast<std::size_t>(written);
            }
        }
        catch (...)
        {
        }
    }

    void Say(const char* text) noexcept
    {
        char line[1024] = "korvo: ";
        std::size_t size = std::strlen(line);
        for (; *text != '\0' && size < sizeof line - 1; ++text)
            line[size++] = *text == '\n' || *text == '\r' ? ' ' : *text;
        line[size++] = '\n';
        std::size_t done = 0;
        while (done < size)
        {
            const ssize_t written = ::write(STDERR_FILENO, line + done, size - done);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                return;
            done += static_cast<std::size_t>(written);
        }
    }

    std::string SystemError(int error)
    {
        return std::strerror(error);
    }
}
