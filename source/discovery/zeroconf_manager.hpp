#pragma once

#include "broker/publish_settings.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/enable_shared_from_this.hpp>

#include <string>

// STAND-IN: the discovery manager; publishes nothing yet.
class ZeroconfManager : public boost::enable_shared_from_this<ZeroconfManager>
{
public:
    ZeroconfManager(boost::asio::io_context&, PublishSettings*) {}
    void Publish(const std::string&, int) {}
    void Unpublish() {}
};
