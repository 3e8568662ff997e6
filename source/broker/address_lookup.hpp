#pragma once

#include "broker/deadline_clock.hpp"
#include "broker/name_lookup.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <functional>
#include <string>

// Finds the IPv4 address of a network controller for its open. A numeric address is taken as
// it stands and never waits for a name server. A name is looked up on a thread of its own
// (NameLookup): a name server that does not answer holds up only this open, which gives up at
// Limit as if the name did not resolve. Nothing on the loop waits for that thread, and what it
// finds after the open has given up, been closed or lost its loop is dropped.
class AddressLookup
{
public:
    // A lookup not answered by then fails the open; the lookup itself may go on.
    static constexpr std::chrono::seconds Limit{5};

    using Done = std::function<void(const boost::system::error_code& error, const boost::asio::ip::address_v4& address)>;

    explicit AddressLookup(boost::asio::io_context& io);
    AddressLookup(const AddressLookup&) = delete;
    AddressLookup& operator=(const AddressLookup&) = delete;

    // Tests replace the system's lookup of names.
    void SetResolve(NameLookup::Resolve resolve_) { resolve = std::move(resolve_); }

    // Calls `done` once, on the loop, unless Cancel comes first: before returning for a numeric
    // address, later for a name. `owner` is the object this lookup is part of: the wait for the
    // limit keeps it alive, the lookup's thread only refers to it weakly.
    void Start(const std::string& host, const boost::shared_ptr<void>& owner, Done done);
    // True when an answer was still awaited; `done` is then never called.
    bool Cancel();

private:
    void Finish(const boost::system::error_code& error, const boost::asio::ip::address_v4& address);

    boost::asio::io_context& io;
    NameLookup::Resolve resolve = NameLookup::SystemResolve;
    DeadlineTimer timer;
    Done done;
    bool waiting = false;
    // The lookup's thread runs: only the limit's expiry ends the wait, not its cancel.
    bool started = false;
};
