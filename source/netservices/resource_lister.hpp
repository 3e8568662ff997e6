#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>

#include <list>
#include <memory>
#include <string>
#include <vector>

// One probe socket of a search, bound to nothing, sending through one interface.
struct SearchSocket
{
    explicit SearchSocket(boost::asio::io_context& io) : socket(io) {}

    boost::asio::ip::udp::socket socket;
    unsigned char buffer[512];
    std::string interface_name;
    std::string interface_address;
    boost::asio::ip::udp::endpoint sender;
};

// Finds what a client could open: controllers answering a multicast probe,
// PCI device nodes and serial ports.
class ResourceLister : public boost::enable_shared_from_this<ResourceLister>
{
public:
    explicit ResourceLister(boost::asio::io_context& io);
    ~ResourceLister();

    void Search();

    const std::vector<std::string>& EthernetList() const { return ethernet; }
    const std::vector<std::string>& PciList() const { return pci; }
    const std::vector<std::string>& SerialList() const { return serial; }

private:
    void SearchEthernet();
    void SearchPci();
    void SearchSerial();
    void MakeSockets();
    void DeleteSockets();
    void StartReceive(const std::shared_ptr<SearchSocket>& probe);
    void HandleSent();
    void HandleReceive(const boost::system::error_code& error, std::size_t count,
                       const std::shared_ptr<SearchSocket>& probe);
    void HandleTimeout();

    std::vector<std::string> ethernet;
    std::vector<std::string> pci;
    std::vector<std::string> serial;
    boost::asio::io_context& io;
    std::list<std::shared_ptr<SearchSocket>> sockets;
    boost::asio::steady_timer timer;
    int pending = 0;
};
