#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/enable_shared_from_this.hpp>

#include "broker/deadline_clock.hpp"
#include "netservices/net_interface.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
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

// Finds what a client could open: controllers answering a multicast probe
// within a window on the deadline clock, PCI device nodes and serial ports.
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
    // How long the probe sockets take answers.
    static constexpr std::chrono::milliseconds Window{500};

    // Seams, so that tests choose the interfaces and the device nodes to probe.
    using InterfaceSource = std::function<bool(std::vector<NetInterface>&)>;

    explicit ResourceLister(boost::asio::io_context& io);
    ~ResourceLister();

    // Ignored while a search runs: from its start until its window has
    // closed and every send and receive of it has ended.
    void Search();
    bool Searching() const { return pending != 0; }

    void SetInterfaceSource(InterfaceSource source) { list_interfaces = std::move(source); }
    void SetDeviceFolder(std::string folder) { device_folder = std::move(folder); }

    const std::vector<std::string>& EthernetList() const { return ethernet; }
    const std::vector<std::string>& PciList() const { return pci; }
    const std::vector<std::string>& SerialList() const { return serial; }

private:
    void SearchEthernet();
    void SearchPci();
    void SearchSerial();
    void MakeSockets();
    void DeleteSockets();
    void StartReceive(const boost::shared_ptr<SearchSocket>& probe);
    void HandleSent();
    void HandleReceive(const boost::system::error_code& error, std::size_t count,
                       const boost::shared_ptr<SearchSocket>& probe);
    void HandleTimeout();
    void AddAnswer(const boost::shared_ptr<SearchSocket>& probe, std::size_t count);

    std::vector<std::string> ethernet;
    // Of the current search: answers kept per sender, and their text.
    std::map<boost::asio::ip::address, int> answers_from;
    std::size_t ethernet_text = 0;
    std::vector<std::string> pci;
    std::vector<std::string> serial;
    boost::asio::io_context& io;
    std::list<boost::shared_ptr<SearchSocket>> sockets;
    DeadlineTimer timer;
    int pending = 0;
    InterfaceSource list_interfaces;
    std::string device_folder = "/dev";
};
