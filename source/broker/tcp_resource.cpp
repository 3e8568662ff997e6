/*
 * Connects the broker to a controller over TCP. Open hands the address to the lookup,
 * HandleResolve connects to the resolved IPv4 address at the requested port, and HandleConnect
 * tunes the socket, starts reading and reports how the open ended. Each asynchronous handler holds
 * a shared pointer to the resource. DoClose ends a pending lookup before shutting the socket.
 */
#include "broker/tcp_resource.hpp"

#include "broker/open_request.hpp"

#include <boost/asio/write.hpp>

namespace asio = boost::asio;
using asio::ip::tcp;

TcpResource::TcpResource(asio::io_context& io, ResourceRegistry& server_, int id_)
    : Resource(io, server_, id_), socket(io), lookup(io)
{
}

void TcpResource::Open(const OpenRequest& request)
{
    Resource::Open(request);
    const std::uint16_t port = request.port;
    // The port is copied into the callback, so nothing of the request is needed when the lookup
    // answers later.
    lookup.Start(request.address, shared_from_this(),
                 [this, port](const boost::system::error_code& error, const asio::ip::address_v4& address) {
                     HandleResolve(error, tcp::endpoint(address, port));
                 });
}

void TcpResource::HandleResolve(const boost::system::error_code& error, const tcp::endpoint& endpoint)
{
    // A failed lookup ends the open with its error, and no connect is tried.
    if (error)
    {
        PostOpened(error);
        return;
    }
    auto self = boost::static_pointer_cast<TcpResource>(shared_from_this());
    socket.async_connect(endpoint, [self](const boost::system::error_code& ec) { self->HandleConnect(ec); });
}

void TcpResource::HandleConnect(const boost::system::error_code& error)
{
    // Reached on success and failure alike, so the open's outcome is posted once; on success,
    // reading has already begun.
    if (!error)
    {
        // Options are a refinement: a refusal costs latency, not the connection.
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        socket.set_option(asio::socket_base::send_buffer_size(450), ignored);
        StartRead();
    }
    PostOpened(error);
}

bool TcpResource::Matches(const OpenRequest& request) const
{
    return request.type == KindTcp && Resource::Matches(request);
}

std::string TcpResource::Info() const
{
    boost::system::error_code ec;
    const tcp::endpoint local = socket.local_endpoint(ec);
    // Either end unknown, as before the connect or after the close, gives "none".
    if (ec)
        return "none";
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec)
        return "none";
    return "src(" + local.address().to_string() + ":" + std::to_string(local.port()) + ") dst(" +
           remote.address().to_string() + ":" + std::to_string(remote.port()) + ")";
}

void TcpResource::AsyncWrite(const unsigned char* bytes, unsigned count)
{
    // async_write runs its handler only once the whole count is sent, or once an error stops it.
    asio::async_write(socket, asio::buffer(bytes, count),
                      [self = shared_from_this()](const boost::system::error_code& error, std::size_t count) {
                          self->HandleWrite(error, count);
                      });
}

void TcpResource::StartRead()
{
    static const unsigned char line_feed = 0x0A;
    WriteOwn(&line_feed, 1);
    // A controller that sends and does not take our line feeds is read no
    // further until it takes some: slowed down, not cut off.
    if (PauseReadWhileFull())
        return;
    ResumeRead();
}

void TcpResource::ResumeRead()
{
    socket.async_read_some(asio::buffer(ReadBuffer(), BufferSize),
                           [self = shared_from_this()](const boost::system::error_code& error, std::size_t count) {
                               self->HandleRead(error, count);
                           });
    // Set only after the read is started, so a start that throws leaves it unset.
    read_pending = true;
}

void TcpResource::DoClose(boost::shared_ptr<Resource>)
{
    // Closed while its address is looked up (the run ends): the open ends here, and the
    // lookup's late answer is dropped.
    if (lookup.Cancel())
        PostOpened(asio::error::operation_aborted);
    if (!socket.is_open())
        return;
    boost::system::error_code ignored;
    // Errors are ignored, so a socket that never connected, or was reset, is closed just the same.
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}
