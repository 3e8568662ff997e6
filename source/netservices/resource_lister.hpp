#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/enable_shared_from_this.hpp>

// STAND-IN: the hardware search; finds nothing yet.
class ResourceLister : public boost::enable_shared_from_this<ResourceLister>
{
public:
    explicit ResourceLister(boost::asio::io_context&) {}
};
