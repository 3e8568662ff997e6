#pragma once

#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include <sys/types.h>

// The TLS context that accepted connections are made with. Making a context
// and loading cert.pem and key.pem into it costs more than the handshake
// itself, so one is kept for as long as both files stay as they were (same
// device, inode, size, modification and change time) and made afresh
// otherwise: a pair that is changed or replaced applies from the next accept
// on. No session is ever resumed, as when every connection had a context of
// its own.
//
// A context is whole when the pair loaded into it and nothing it needed went
// short meanwhile (short of memory, OpenSSL leaves out what it could not make,
// such as signature schemes, and says nothing). One cut short never serves
// while a whole one exists; a pair that is missing or spoilt serves as it is
// (its clients fail their handshake), as any change of the pair does. Either
// is tried again only after RetryPause, or at once when the pair changes.
// Until a first whole one exists, the last one made serves.
class TlsContextCache
{
public:
    using Clock = std::chrono::system_clock;

    // A pair changed this recently may still be being written (file times
    // are coarse): it is loaded, but not kept.
    static constexpr std::chrono::seconds Settling{1};
    // A pair that did not load whole is tried again after this long.
    static constexpr std::chrono::seconds RetryPause{5};

    explicit TlsContextCache(std::function<Clock::time_point()> now = &Clock::now);

    // The context for the connection about to be accepted. Throws when there
    // is none to give: none could be made and none was made before.
    boost::asio::ssl::context& ForNextAccept();

    // Makes what the TLS library makes once, on first use, and never again
    // once that failed: a shortage then would refuse every later accept.
    // Throws when it cannot be made whole, which is to fail the start.
    static void PrepareLibrary();

    // How many loads have been tried so far.
    unsigned long Loads() const { return loads; }

private:
    struct Stamp
    {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{};
        timespec changed{};

        bool operator==(const Stamp& other) const;
    };

    // Both files as they are now; `taken` is false when either cannot be looked at.
    struct Pair
    {
        Stamp cert;
        Stamp key;
        bool taken = false;

        bool operator==(const Pair& other) const;
    };

    static bool Take(const std::string& path, Stamp& stamp);
    static Pair TakePair();
    bool Settled(const Stamp& stamp) const;
    bool Apart(Clock::time_point then, Clock::duration by) const;

    std::function<Clock::time_point()> now;
    std::unique_ptr<boost::asio::ssl::context> whole;
    Pair whole_pair;
    bool kept = false;   // the whole context may serve while the pair stays as it was
    // The last load that was not whole, and what it made, if anything.
    std::unique_ptr<boost::asio::ssl::context> partial;
    Pair failed_pair;
    Clock::time_point failed_at{};
    bool failed = false;
    unsigned long loads = 0;
};
