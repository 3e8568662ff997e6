#include "broker/tcp_requestor.hpp"

#include "broker/server.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/placeholders.hpp>
#include <boost/bind/bind.hpp>

TcpRequestor::TcpRequestor(boost::asio::io_context& io_, boost::asio::ssl::context& context, Server& server_)
    : Requestor(io_, server_), stream(io_, context), core(server_)
{
}

void TcpRequestor::HandleAccept(const boost::system::error_code& error)
{
    if (error)
    {
        core.AcceptFailed(GetShared(), error);
        return;
    }

    // The peer may be gone already; that costs this connection only.
    boost::system::error_code ec;
    Socket().set_option(boost::asio::ip::tcp::no_delay(true), ec);
    boost::asio::ip::tcp::endpoint peer;
    if (!ec)
        peer = Socket().remote_endpoint(ec);
    if (!ec)
    {
        port = peer.port();
        address = peer.address().to_string();
    }

    core.AcceptNext(GetShared());

    if (ec)
    {
        Close();
        return;
    }
    ArmIdleTimer();
    StartHandshake();
}

void TcpRequestor::StartHandshake()
{
    stream.async_handshake(boost::asio::ssl::stream_base::server,
                           boost::bind(&TcpRequestor::HandleHandshake,
                                       boost::static_pointer_cast<TcpRequestor>(GetShared()),
                                       boost::asio::placeholders::error));
}

void TcpRequestor::HandleHandshake(const boost::system::error_code& error)
{
    if (error)
    {
        Close();
        return;
    }
    if (closed)
        return;
    handshake_done = true;
    StartWrite();
    StartRead();
}

void TcpRequestor::StartRead()
{
    if (closed)
        return;
    stream.async_read_some(boost::asio::buffer(buffer, ReadSize),
                           boost::bind(&Requestor::HandleRead, GetShared(),
                                       boost::asio::placeholders::error,
                                       boost::asio::placeholders::bytes_transferred));
}

void TcpRequestor::Write(const unsigned char* bytes, unsigned count)
{
    if (closed || overflowed || count == 0)
        return;
    if (outgoing_bytes + count > MaxUnsent)
    {
        // Closed from the loop, not from inside whoever is writing to us.
        overflowed = true;
        boost::asio::post(io, boost::bind(&TcpRequestor::Close,
                                          boost::static_pointer_cast<TcpRequestor>(GetShared())));
        return;
    }
    outgoing.emplace_back(reinterpret_cast<const char*>(bytes), count);
    outgoing_bytes += count;
    if (outgoing.size() == 1)
        StartWrite();
}

void TcpRequestor::StartWrite()
{
    // Bytes written before the handshake is done wait for it.
    if (!handshake_done || outgoing.empty())
        return;
    boost::asio::async_write(stream, boost::asio::buffer(outgoing.front()),
                             boost::bind(&TcpRequestor::HandleWrite,
                                         boost::static_pointer_cast<TcpRequestor>(GetShared()),
                                         boost::asio::placeholders::error,
                                         boost::asio::placeholders::bytes_transferred));
}

void TcpRequestor::HandleWrite(const boost::system::error_code& error, std::size_t)
{
    // A failed write does not close: the failing read that follows does.
    if (error)
    {
        outgoing.clear();
        outgoing_bytes = 0;
        return;
    }
    outgoing_bytes -= outgoing.front().size();
    outgoing.pop_front();
    StartWrite();
}

void TcpRequestor::Close()
{
    Requestor::Close();
    // A write in flight still reads its buffer; it is dropped when that write fails.
    if (Socket().is_open())
    {
        boost::system::error_code ignored;
        Socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        Socket().close(ignored);
    }
}
