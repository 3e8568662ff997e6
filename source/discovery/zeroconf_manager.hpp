#pragma once

#include "broker/publish_settings.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/enable_shared_from_this.hpp>

#include <memory>
#include <string>

namespace Zeroconf
{
    class ServicePublisher;
    class ServiceWatcher;
}

// The service discovery of one server run: publishes this broker as
// "_korvo._tcp" on request and browses for the others from the start.
// Used on the server thread only.
class ZeroconfManager : public boost::enable_shared_from_this<ZeroconfManager>
{
public:
    ZeroconfManager(boost::asio::io_context& io, PublishSettings* settings);
    ~ZeroconfManager();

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

private:
    std::unique_ptr<Zeroconf::ServicePublisher> publisher;
    std::unique_ptr<Zeroconf::ServiceWatcher> watcher;
    boost::asio::io_context& io;
    PublishSettings* settings;
};
