#pragma once

#include <cerrno>
#include <utility>

#include <unistd.h>

// One open descriptor, closed on every path out of its owner's scope, an
// exception's (a failed allocation's) too.
class UniqueFd
{
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd_) : fd(fd_) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other)
        {
            Reset();
            fd = other.Release();
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return fd; }
    explicit operator bool() const { return fd >= 0; }
    // Hands the descriptor to a new owner.
    int Release() { return std::exchange(fd, -1); }
    // Closes it now: 0, or -1 with errno set.
    int Close()
    {
        const int closing = Release();
        return closing < 0 ? 0 : ::close(closing);
    }
    // Closes the one held, if any, leaving errno as it was: a failure that
    // led here is still there to be read.
    void Reset(int other = -1)
    {
        if (fd >= 0)
        {
            const int saved = errno;
            ::close(fd);
            errno = saved;
        }
        fd = other;
    }

private:
    int fd = -1;
};
