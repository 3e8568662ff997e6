#pragma once

#include "broker/publish_settings.hpp"

#include "avahi_client_keeper.hpp"
#include "service_list.hpp"

#include <boost/shared_ptr.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/enable_shared_from_this.hpp>

#include <chrono>
#include <memory>
#include <string>

// The service discovery of one server run: publishes this broker as
// "_korvo._tcp" on request and browses for the others from the start.
//
// Used on the server thread, which it never lets wait for the Avahi daemon:
// the publisher and the watcher live on a thread of the manager's own, are
// driven from there, and report their state back by posts to the server's
// loop; the answers come from the copies these posts keep. Dropping the
// manager leaves the withdrawal and release to that thread, and whatever it
// reports after that is dropped.
class ZeroconfManager : public boost::enable_shared_from_this<ZeroconfManager>
{
public:
    ZeroconfManager(boost::asio::io_context& io, PublishSettings* settings, Zeroconf::Retry retry = {});
    ~ZeroconfManager();

    ZeroconfManager(const ZeroconfManager&) = delete;
    ZeroconfManager& operator=(const ZeroconfManager&) = delete;

    // An empty name keeps the publisher's name; the port is taken as is.
    void SetService(const std::string& name, int port);
    void Publish(const std::string& name, int port);
    void Unpublish();
    // "host, port" of the found server called name, or "none".
    std::string ServerInfo(const std::string& name) const;
    // The found servers but this one, each followed by "\n".
    std::string Servers() const;
    // The published name, ", " and "true" while established, else "false".
    std::string Status() const;

    // Waits at most `limit` for the managers of ended runs to have withdrawn
    // and released everything; true when they have. For the end of the process.
    static bool AwaitRetired(std::chrono::milliseconds limit);

private:
    class Discovery;

    // What the discovery thread last reported; the server thread's own.
    struct Known
    {
        std::string name;
        bool established = false;
        Zeroconf::ServiceList found;
    };

    boost::shared_ptr<Known> known;
    boost::shared_ptr<Discovery> discovery;
    boost::asio::io_context& io;
    PublishSettings* settings;
};
