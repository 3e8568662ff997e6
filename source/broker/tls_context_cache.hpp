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
// otherwise: a pair that is changed, replaced or no longer readable applies
// from the next accept on. No session is ever resumed, as when every
// connection had a context of its own.
class TlsContextCache
{
public:
    using Clock = std::chrono::system_clock;

    // A pair changed this recently may still be being written (file times
    // are coarse): it is loaded, but not kept.
    static constexpr std::chrono::seconds Settling{1};

    explicit TlsContextCache(std::function<Clock::time_point()> now = &Clock::now);

    // The context for the connection about to be accepted.
    boost::asio::ssl::context& ForNextAccept();

    // Makes what the TLS library makes once, on first use, and never again
    // once that failed: a shortage then would refuse every later accept.
    // Throws when it cannot be made, which is to fail the start.
    static void PrepareLibrary();

    // How many contexts have been made so far.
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

    static bool Take(const std::string& path, Stamp& stamp);
    bool Settled(const Stamp& stamp) const;

    std::function<Clock::time_point()> now;
    std::unique_ptr<boost::asio::ssl::context> context;
    Stamp cert;
    Stamp key;
    bool kept = false;   // the context may serve while the stamps still match
    unsigned long loads = 0;
};
