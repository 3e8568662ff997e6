#include "broker/pci_resource.hpp"

#include "broker/open_request.hpp"
#include "broker/resource_registry.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace asio = boost::asio;

PciResource::PciResource(asio::io_context& io, ResourceRegistry& server_, int id_)
    : Resource(io, server_, id_), pci(private_loop), work(private_loop.get_executor())
{
}

PciResource::~PciResource()
{
    work.reset();
    StopThread();
}

void PciResource::StopThread()
{
    private_loop.stop();
    if (resource_thread.joinable())
        resource_thread.join();
}

template <typename Member>
auto PciResource::OnServerThread(Member member)
{
    // Only weak references cross the resource's own threads: the last strong
    // one is then always dropped on the server thread, and a completion left
    // in a stopped loop keeps nothing alive.
    const boost::weak_ptr<Resource> weak = shared_from_this();
    asio::io_context& server_loop = EventLoop();
    return [weak, &server_loop, member](const boost::system::error_code& error, std::size_t count) {
        asio::post(server_loop, [weak, member, error, count] {
            if (const auto self = weak.lock())
                (static_cast<PciResource&>(*self).*member)(error, count);
        });
    };
}

void PciResource::Open(const OpenRequest& request)
{
    Resource::Open(request);
    boost::system::error_code error;
    pci.Open(Name(), error);
    if (error)
    {
        // Nothing to serve: no thread is started, the node is closed again.
        PostOpened(error);
        return;
    }
    if (!resource_thread.joinable())
        resource_thread = boost::thread([this] { private_loop.run(); });
    PostOpened(error);
    StartRead();
}

void PciResource::StartRead()
{
    // A wait that yields no status leaves the byte as it was; starting from
    // "no reply" makes such a read route nothing instead of repeating the last route.
    status = BasicPciImplementation::StatusFifo;
    pci.AsyncReadSome(ReadBuffer(), BufferSize, &status, OnServerThread(&PciResource::HandleDeviceRead));
    read_pending = true;
}

void PciResource::HandleDeviceRead(const boost::system::error_code& error, std::size_t size)
{
    read_pending = false;
    if (closed)
        return;
    if (error)
    {
        PostRemoval();
        return;
    }
    const unsigned count = static_cast<unsigned>(std::min<std::size_t>(size, BufferSize));
    switch (status)
    {
    case BasicPciImplementation::StatusFifo:
    case BasicPciImplementation::StatusFifoBA:
    case BasicPciImplementation::StatusFifoBB:
        ParseReply(count);
        break;
    case BasicPciImplementation::StatusBlock:
        DeliverToRecordSubscribers(ReadBuffer(), count);
        break;
    default:
    {
        const unsigned char interrupt = status;
        DeliverToInterruptSubscribers(&interrupt, 1);
        break;
    }
    }
    StartRead();
}

void PciResource::AsyncWrite(const unsigned char* bytes, unsigned count)
{
    pci.AsyncWriteSome(bytes, count, OnServerThread(&Resource::HandleWrite));
}

void PciResource::SetOption(Request::Option code, int value)
{
    if (code != Request::PciReset)
    {
        Resource::SetOption(code, value);
        return;
    }
    // A refused reset leaves the card as it was; nobody waits for an answer.
    boost::system::error_code ignored;
    pci.Reset(ignored);
}

void PciResource::DoClose(boost::shared_ptr<Resource>)
{
    closed = true;
    pci.Close();
    StopThread();
}
