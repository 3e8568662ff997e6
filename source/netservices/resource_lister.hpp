#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>

#include <cstddef>
#include <list>
#include <map>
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
//
// Anyone on the networks may answer the probe, as often as they like: one
// search keeps a few answers per sender and a bounded number and text in
// all, so that the whole listing fits one datagram; later answers are dropped.
class ResourceLister : public boost::enable_shared_from_this<ResourceLister>
{
public:
    static constexpr int MaxAnswersPerSender = 8;
    static constexpr std::size_t MaxAnswers = 1024;
    // The Ethernet lines with their line ends.
    static constexpr std::size_t MaxAnswerText = 48 * 1024;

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
    void AddAnswer(const std::shared_ptr<SearchSocket>& probe, std::size_t count);

    std::vector<std::string> ethernet;
    // Of the current search: answers kept per sender, and their text.
    std::map<boost::asio::ip::address, int> answers_from;
    std::size_t ethernet_text = 0;
    std::vector<std::string> pci;
    std::vector<std::string> serial;
    boost::asio::io_context& io;
    std::list<std::shared_ptr<SearchSocket>> sockets;
    boost::asio::steady_timer timer;
    int pending = 0;
};
