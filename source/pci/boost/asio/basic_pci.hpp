#pragma once

#include "pci/boost/asio/basic_pci_service.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <string>
#include <utility>

// The I/O object for one PCI device node: the service of its event loop and a
// handle to its own device access. Completions run on that event loop.
class BasicPci
{
public:
    using Service = BasicPciService<BasicPciImplementation>;

    explicit BasicPci(boost::asio::io_context& loop) : service(boost::asio::use_service<Service>(loop))
    {
        Construct();
    }

    ~BasicPci() { DestroyImplementation(); }

    BasicPci(const BasicPci&) = delete;
    BasicPci& operator=(const BasicPci&) = delete;

    // Throws a system error carrying 19 (no node) or 95 (configure refused).
    void Open(const std::string& path) { service.Open(implementation, path); }
    void Open(const std::string& path, boost::system::error_code& error) { service.Open(implementation, path, error); }
    void Close() { service.Close(implementation); }
    // Throws a system error carrying 95.
    void Reset() { service.Reset(implementation); }
    void Reset(boost::system::error_code& error) { service.Reset(implementation, error); }

    template <typename Handler>
    void AsyncWriteSome(const unsigned char* bytes, std::size_t count, Handler&& handler)
    {
        service.AsyncWriteSome(implementation, bytes, count, std::forward<Handler>(handler));
    }

    template <typename Handler>
    void AsyncReadSome(unsigned char* buffer, std::size_t size, unsigned char* status, Handler&& handler)
    {
        service.AsyncReadSome(implementation, buffer, size, status, std::forward<Handler>(handler));
    }

    Service& GetService() { return service; }
    Service::implementation_type& GetImplementation() { return implementation; }

private:
    void Construct() { service.Construct(implementation); }
    void DestroyImplementation() { service.Destroy(implementation); }

    Service& service;
    Service::implementation_type implementation;
};
