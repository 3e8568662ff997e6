#include "broker/tcp_requestor.hpp"

#include "broker/retry_step.hpp"
#include "broker/server_interface.hpp"
#include "broker/underway.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <exception>
#include <new>

namespace
{
    void ReleaseBuffer(std::string& buffer)
    {
        std::string().swap(buffer);
    }

    // Asio's stream throws only when OpenSSL leaves an error behind for a
    // connection it could not make, and short of memory it may leave none:
    // Asio then goes on with no connection at all. An error is put there first
    // (the one OpenSSL would give; without where it was raised, which would
    // need memory), and taken away once the stream is made.
    boost::asio::ssl::context& ExpectShortage(boost::asio::ssl::context& context)
    {
        ERR_clear_error();
        ERR_new();
        ERR_set_error(ERR_LIB_SSL, ERR_R_MALLOC_FAILURE, nullptr);
        if (ERR_peek_error() == 0)
            throw std::bad_alloc();
        return context;
    }
}

TcpRequestor::TcpRequestor(boost::asio::io_context& io_, boost::asio::ssl::context& context,
                           ServerInterface& server_, TlsListener& listener_)
    : Requestor(io_, server_), stream(io_, ExpectShortage(context)), listener(listener_), timer(io_), hang_up(io_)
{
    ERR_clear_error();
    // Nor does it look whether the pair of buffers between OpenSSL and the socket was made.
    if (!SSL_get_rbio(stream.native_handle()) || !SSL_get_wbio(stream.native_handle()))
        throw std::bad_alloc();
    // The stream asks OpenSSL to free its record buffers whenever they empty and
    // to make them again for the next record: about 6% more work on every
    // command's round trip. They are given back after a quiet spell instead.
    SSL_clear_mode(stream.native_handle(), SSL_MODE_RELEASE_BUFFERS);
}

boost::shared_ptr<TcpRequestor> TcpRequestor::Self()
{
    return boost::static_pointer_cast<TcpRequestor>(GetShared());
}

void TcpRequestor::HandleAccept(const boost::system::error_code& error)
{
    if (error)
    {
        listener.AcceptFailed(GetShared(), error);
        return;
    }

    // The peer may be gone already, or there is no memory for it: that costs
    // this connection only, and the next accept goes on.
    try
    {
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

        // Counted, or closed, before the next accept.
        connected = !ec && listener.ClientConnected(address);
        handshaking = connected && listener.HandshakeStarted(*this);
    }
    catch (const std::exception&)
    {
        handshaking = false;
    }

    // Each step is taken whatever the one before met: a connection that holds
    // places in the counts always gets its handshake and deadline, or is
    // closed, which gives them back.
    std::exception_ptr failure;
    const auto step = [&failure](auto work) {
        try
        {
            work();
        }
        catch (...)
        {
            if (!failure)
                failure = std::current_exception();
        }
    };
    if (!handshaking)
        step([this] { Close(); });
    step([this] { listener.AcceptNext(GetShared()); });
    if (handshaking)
        step([this] {
            try
            {
                ArmIdleTimer();
                StartHandshake();
            }
            catch (const std::exception&)
            {
                Close();
            }
        });
    if (failure)
        std::rethrow_exception(failure);
}

void TcpRequestor::StartHandshake()
{
    timer.expires_after(HandshakeTimeout);
    timer.async_wait([self = Self()](const boost::system::error_code& error) { self->HandleHandshakeDeadline(error); });
    stream.async_handshake(boost::asio::ssl::stream_base::server,
                           [underway = Underway<TcpRequestor>(Self(), &TcpRequestor::operation_lost)](
                               const boost::system::error_code& error) mutable {
                               underway.Arrived()->HandleHandshake(error);
                           });
}

void TcpRequestor::HandleHandshakeDeadline(const boost::system::error_code& error)
{
    // Cancelled, or fired just as the handshake ended.
    if (error || !handshaking)
        return;
    // Should the close fail halfway, the handshake it aborts closes again.
    Close();
}

void TcpRequestor::EndHandshake()
{
    if (!handshaking)
        return;
    handshaking = false;
    timer.cancel();
    listener.HandshakeEnded(*this);
}

void TcpRequestor::HandleHandshake(const boost::system::error_code& error)
{
    if (error)
    {
        Close();
        return;
    }
    EndHandshake();
    if (closed)
        return;
    handshake_done = true;
    StartWrite();
    StartRead();
}

void TcpRequestor::StartRead()
{
    if (hang_up.Watching())
        hang_up.Stop();
    if (closed)
        return;
    NoteActivity();
    stream.async_read_some(boost::asio::buffer(buffer, ReadSize),
                           [underway = Underway<TcpRequestor>(Self(), &TcpRequestor::operation_lost)](
                               const boost::system::error_code& error, std::size_t count) mutable {
                               underway.Arrived()->HandleRead(error, count);
                           });
}

void TcpRequestor::WatchHangUp()
{
    if (closed || !Socket().is_open())
        return;
    hang_up.Start(Socket().native_handle(), [self = Self()] { self->HandleHangUp(); });
}

void TcpRequestor::HandleHangUp()
{
    // Its waiting requests are skipped when their turn comes.
    if (!closed && reading_paused)
        Close();
}

void TcpRequestor::Write(const unsigned char* bytes, unsigned count)
{
    if (closed || overflowed || count == 0)
        return;
    if (sending.size() + waiting.size() + count > MaxUnsent)
    {
        // Closed from the loop, not from inside whoever is writing to us.
        overflowed = true;
        try
        {
            boost::asio::post(io, [self = Self()] { self->Close(); });
        }
        catch (const std::exception&)
        {
            // No memory to post it: the server's check closes it (Rearm).
            server.HandlerFailed();
        }
        return;
    }
    waiting.append(reinterpret_cast<const char*>(bytes), count);
    StartWrite();
}

void TcpRequestor::Rearm()
{
    if (overflowed && !closed)
    {
        Close();
        return;
    }
    // Unread, the client would wait for good and its peer's leaving go
    // unnoticed; and a record may have been taken from the socket or sealed
    // and not sent, so the stream cannot go on.
    if (operation_lost && !closed)
    {
        Close();
        return;
    }
    Requestor::Rearm();
}

void TcpRequestor::StartWrite()
{
    // Bytes written before the handshake is done wait for it.
    if (!handshake_done || write_in_flight || waiting.empty())
        return;
    sending.swap(waiting);
    try
    {
        boost::asio::async_write(stream, boost::asio::buffer(sending),
                                 [underway = Underway<TcpRequestor>(Self(), &TcpRequestor::operation_lost)](
                                     const boost::system::error_code& error, std::size_t count) mutable {
                                     underway.Arrived()->HandleWrite(error, count);
                                 });
    }
    catch (...)
    {
        // Not under way (no memory): the next write would otherwise find one
        // in flight for good. A record may be sealed already: the server's
        // check closes the client.
        sending.swap(waiting);
        throw;
    }
    write_in_flight = true;
    NoteActivity();
}

void TcpRequestor::HandleWrite(const boost::system::error_code& error, std::size_t)
{
    write_in_flight = false;
    // A failed write does not close: the failing read that follows does.
    if (error)
    {
        ReleaseBuffer(sending);
        ReleaseBuffer(waiting);
        return;
    }
    // An idle client keeps no more than an ordinary reply's worth of buffer.
    if (sending.capacity() > KeptBuffer)
        ReleaseBuffer(sending);
    else
        sending.clear();
    StartWrite();
}

void TcpRequestor::NoteActivity()
{
    ++activity;
    if (!quiet_wait)
        WaitForQuiet();
}

void TcpRequestor::WaitForQuiet()
{
    activity_seen = activity;
    timer.expires_after(QuietTime);
    timer.async_wait([self = Self()](const boost::system::error_code& error) { self->HandleQuietWait(error); });
    // Only once the wait is made: one that could not be is made again by the next read or write.
    quiet_wait = true;
}

void TcpRequestor::HandleQuietWait(const boost::system::error_code& error)
{
    quiet_wait = false;
    if (error || closed)
        return;
    // Busy meanwhile, or a write still waits for the client: look again later.
    if (activity != activity_seen || write_in_flight)
    {
        RunOrRetry(timer, [self = Self()] { self->WaitForQuiet(); });
        return;
    }
    // Refused while a record is partly read or written; the next activity waits again.
    if (SSL_free_buffers(stream.native_handle()) != 1)
        return;
    ++buffer_releases;
    listener.RecordBuffersReleased();
}

void TcpRequestor::Close()
{
    // Short of memory the shell's part may fail halfway: the socket and the
    // handshake's place are given back all the same, or they stay taken for good.
    std::exception_ptr failure;
    try
    {
        Requestor::Close();
    }
    catch (...)
    {
        failure = std::current_exception();
    }
    timer.cancel();
    hang_up.Stop();
    // A write in flight still reads `sending`; it is dropped when that write fails.
    if (Socket().is_open())
    {
        boost::system::error_code ignored;
        Socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        Socket().close(ignored);
    }
    // Last: once its place is given back, its descriptor is free too.
    EndHandshake();
    if (connected)
    {
        connected = false;
        listener.ClientDisconnected(address);
    }
    if (failure)
        std::rethrow_exception(failure);
}
