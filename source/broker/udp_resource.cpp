#include "broker/udp_resource.hpp"

#include "broker/open_request.hpp"

#include <algorithm>

namespace asio = boost::asio;
using asio::ip::udp;

UdpResource::UdpResource(asio::io_context& io, ResourceRegistry& server_, int id_)
    : Resource(io, server_, id_), socket(io), lookup(io)
{
}

void UdpResource::Open(const OpenRequest& request)
{
    Resource::Open(request);
    const std::uint16_t port = request.port;
    lookup.Start(request.address, shared_from_this(),
                 [this, port](const boost::system::error_code& error, const asio::ip::address_v4& address) {
                     HandleResolve(error, udp::endpoint(address, port));
                 });
}

void UdpResource::HandleResolve(const boost::system::error_code& error, const udp::endpoint& endpoint)
{
    boost::system::error_code result = error;
    if (!result)
    {
        remote = endpoint;
        socket.open(udp::v4(), result);
    }
    PostOpened(result);
}

bool UdpResource::IsDataRecord(const unsigned char* bytes, unsigned count)
{
    return count > 18 && count == static_cast<unsigned>(bytes[2] + 256 * bytes[3]);
}

bool UdpResource::IsInterrupt(const unsigned char* bytes, unsigned count)
{
    return count > 2 && count <= 18 && bytes[0] == 1;
}

bool UdpResource::Matches(const OpenRequest& request) const
{
    return request.type == KindUdp && Resource::Matches(request);
}

std::string UdpResource::Info() const
{
    return "dst(" + remote.address().to_string() + ":" + std::to_string(remote.port()) + ")";
}

void UdpResource::AsyncWrite(const unsigned char* bytes, unsigned count)
{
    socket.async_send_to(asio::buffer(bytes, count), remote,
                         [self = shared_from_this()](const boost::system::error_code& error, std::size_t count) {
                             self->HandleWrite(error, count);
                         });
    // The first datagram gives the socket its port; only then is there anything to hear.
    if (!receiving)
    {
        receiving = true;
        try
        {
            StartRead();
        }
        catch (const std::exception&)
        {
            // The write is under way and must not be made twice: the read is
            // left to the server's check.
            Failed();
        }
    }
}

void UdpResource::StartRead()
{
    socket.async_receive_from(asio::buffer(ReadBuffer(), BufferSize), sender,
                              [self = boost::static_pointer_cast<UdpResource>(shared_from_this())](
                                  const boost::system::error_code& error, std::size_t count) {
                                  self->HandleReceive(error, count);
                              });
    read_pending = true;
}

void UdpResource::HandleReceive(const boost::system::error_code& error, std::size_t count)
{
    read_pending = false;
    if (error)
    {
        HandleRead(error, count);
        return;
    }
    // Only the controller's own address may answer; it may answer from any
    // port, and later datagrams follow it there.
    if (sender.address() != remote.address())
    {
        StartRead();
        return;
    }
    remote = sender;
    bool framed = true;
    try
    {
        framed = DeliverFramed(static_cast<unsigned>(std::min<std::size_t>(count, BufferSize)));
    }
    catch (const std::exception&)
    {
        // No memory to pass this record on: it is lost, the controller is read on.
    }
    if (framed)
        StartRead();
    else
        HandleRead(error, count);
}

bool UdpResource::DeliverFramed(unsigned count)
{
    const unsigned char* datagram = ReadBuffer();
    if (IsDataRecord(datagram, count))
    {
        DeliverToRecordSubscribers(datagram, count);
        data_record_seen = true;
        return true;
    }
    if (IsInterrupt(datagram, count))
    {
        // The first and the last byte frame the interrupt.
        DeliverToInterruptSubscribers(datagram + 1, count - 2);
        return true;
    }
    return false;
}

void UdpResource::Close()
{
    if (socket.is_open())
    {
        // Handed to the system here, so it leaves before the posted close runs.
        const std::string text = data_record_seen ? "DR0;IHS=>-1\r" : "IHS=>-1\r";
        boost::system::error_code ignored;
        socket.send_to(asio::buffer(text), remote, 0, ignored);
    }
    Resource::Close();
}

void UdpResource::DoClose(boost::shared_ptr<Resource>)
{
    // Closed while its address is looked up (the run ends): the open ends here, and the
    // lookup's late answer is dropped.
    if (lookup.Cancel())
        PostOpened(asio::error::operation_aborted);
    if (!socket.is_open())
        return;
    boost::system::error_code ignored;
    socket.shutdown(udp::socket::shutdown_both, ignored);
    socket.close(ignored);
}
