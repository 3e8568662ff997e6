#include "broker/address_lookup.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/weak_ptr.hpp>

#include <utility>

namespace asio = boost::asio;

AddressLookup::AddressLookup(asio::io_context& io_) : io(io_), timer(io_)
{
}

void AddressLookup::Start(const std::string& host, const boost::shared_ptr<void>& owner, Done done_)
{
    boost::system::error_code error;
    const auto numeric = asio::ip::make_address_v4(host, error);
    if (!error)
    {
        done_(error, numeric);
        return;
    }

    // Only a weak reference on the lookup's thread: the handler may be destroyed there once the
    // loop has gone, and a lookup that hangs must not keep its resource.
    const boost::weak_ptr<void> weak = owner;
    NameLookup::Handler answer = [weak, this](const boost::system::error_code& result,
                                              const asio::ip::address_v4& address, PingSlot) {
        if (const auto alive = weak.lock())
            Finish(result, address);
    };
    // The limit first: should it fail (no memory), no thread has started that
    // would answer an open given up.
    started = false;
    timer.expires_after(Limit);
    timer.async_wait([owner, this](const boost::system::error_code& result) {
        if (!result || !started)
            Finish(asio::error::host_not_found, {});
    });
    done = std::move(done_);
    waiting = true;
    started = NameLookup::StartForOpen(io, host, resolve, std::move(answer));
    // As if the name did not resolve; reported from the loop, not from within the open.
    if (!started)
        timer.cancel();
}

bool AddressLookup::Cancel()
{
    if (!waiting)
        return false;
    waiting = false;
    done = nullptr;
    timer.cancel();
    return true;
}

void AddressLookup::Finish(const boost::system::error_code& error, const asio::ip::address_v4& address)
{
    // Too late: the limit passed, or the open was closed.
    if (!waiting)
        return;
    waiting = false;
    timer.cancel();
    const Done finished = std::move(done);
    done = nullptr;
    finished(error, address);
}
