#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/enable_shared_from_this.hpp>

// STAND-IN: the DHCP/BOOTP responder; does nothing yet.
class DhcpServer : public boost::enable_shared_from_this<DhcpServer>
{
public:
    explicit DhcpServer(boost::asio::io_context&) {}
    void Listen(int) {}
    void Stop() {}
};
