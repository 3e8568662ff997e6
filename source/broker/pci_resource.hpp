#pragma once

#include "broker/open_request.hpp"
#include "broker/resource.hpp"
#include "pci/boost/asio/basic_pci_service.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/thread/thread.hpp>

#include <cstdint>

// A controller on the PCI card. The driver's calls block, so they run on the
// PCI service's threads; their completions arrive on a private loop run by
// the resource's own thread, which only hands them to the server's loop.
class PciResource : public Resource
{
public:
    PciResource(boost::asio::io_context& io, ResourceRegistry& server, int id);
    // Joins the resource's threads: never run it on one of them.
    ~PciResource() override;

    ResourceKind Type() const override { return KindPci; }
    void Open(const OpenRequest& request) override;
    // Resets the card; other options change nothing here.
    void SetOption(Request::Option code, int value) override;

    // The read's completion, on the server thread.
    void HandleDeviceRead(const boost::system::error_code& error, std::size_t count);

private:
    void DoClose(boost::shared_ptr<Resource> self) override;
    void AsyncWrite(const unsigned char* bytes, unsigned count) override;
    void StartRead() override;
    bool ReadsNow() const override { return !closed; }
    void StopThread();

    // Wraps a member completion so that it runs on the server thread.
    template <typename Member>
    auto OnServerThread(Member member);

    // The status byte and the private loop come first: they are destroyed
    // last, after the loop's PCI service has waited for the calls in the driver.
    std::uint8_t status = 0;
    boost::asio::io_context private_loop;
    BasicPci pci;
    boost::thread resource_thread;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    bool closed = false;
};
