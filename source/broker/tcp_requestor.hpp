#pragma once

#include "broker/deadline_clock.hpp"
#include "broker/hang_up_watch.hpp"
#include "broker/requestor.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/intrusive/list_hook.hpp>

#include <chrono>
#include <string>

class TcpRequestor;

// What a TLS connection needs of the listener that accepted it. `Server`
// implements it; tests put a small fake in its place.
class TlsListener
{
public:
    virtual ~TlsListener() = default;

    // After a successful accept: start the next one.
    virtual void AcceptNext(boost::shared_ptr<Requestor> requestor) = 0;
    virtual void AcceptFailed(boost::shared_ptr<Requestor> requestor, const boost::system::error_code& error) = 0;
    // False when the address, or the broker, has as many clients as it may:
    // the connection is closed before its handshake.
    virtual bool ClientConnected(const std::string&) { return true; }
    // Once for every connection that ClientConnected let in, at its close.
    virtual void ClientDisconnected(const std::string&) {}
    // False when the connection's address may start no more handshakes now:
    // the connection is closed. May close another connection to make room.
    virtual bool HandshakeStarted(TcpRequestor& connection) = 0;
    // Once for every handshake that HandshakeStarted let start, however it ends.
    virtual void HandshakeEnded(TcpRequestor& connection) = 0;
    // A quiet connection freed its record buffers: memory to give back.
    virtual void RecordBuffersReleased() {}
};

// A client over TLS on TCP port 23, the broker being the TLS server. The hook
// is its place among the handshakes in progress, oldest first, for as long as
// its own is; it lets go of it when destroyed.
class TcpRequestor
    : public Requestor,
      public boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>
{
public:
    // What the kernel may hold unsent for a client, its own bookkeeping
    // included. Left to itself it grows the send buffer of a client that does
    // not read to megabytes; every client socket has this fixed instead.
    static constexpr std::size_t KernelSendBuffer = 256 * 1024;
    // All of a client's bytes on their way to it, in the broker and in the
    // kernel, stay within this: a client that falls further behind is closed.
    static constexpr std::size_t MaxQueued = (1 << 20) + KernelSendBuffer;
    // The broker's part: a client is closed once this much waits unsent here.
    static constexpr std::size_t MaxUnsent = MaxQueued - KernelSendBuffer;
    // Write buffers larger than this are given back once they are sent.
    static constexpr std::size_t KeptBuffer = 4096;

    // A handshake not done by then closes the connection; the idle timeout is far longer.
    static constexpr std::chrono::seconds HandshakeTimeout{10};
    // A connection that has read and written nothing for this long gives its
    // record buffers back (OpenSSL makes them again for the next record).
    static constexpr std::chrono::seconds QuietTime{1};

    TcpRequestor(boost::asio::io_context& io, boost::asio::ssl::context& context, ServerInterface& server,
                 TlsListener& listener);

    boost::asio::ip::tcp::socket::lowest_layer_type& Socket() { return stream.lowest_layer(); }

    void HandleAccept(const boost::system::error_code& error);
    void StartHandshake();
    void HandleHandshake(const boost::system::error_code& error);
    void HandleHandshakeDeadline(const boost::system::error_code& error);

    void Close() override;
    std::string Protocol() const override { return "tcp"; }
    std::uint16_t Port() const override { return static_cast<std::uint16_t>(port); }
    std::string Address() const override { return address; }
    void StartRead() override;
    void Write(const unsigned char* bytes, unsigned count) override;
    bool CanPauseReading() const override { return true; }
    // Also closes a client past its bound of unsent bytes whose close could
    // not be posted, and one whose handshake, read or write was lost.
    void Rearm() override;

    // How often the record buffers were given back after a quiet spell.
    unsigned RecordBufferReleases() const { return buffer_releases; }
    // What the buffers of bytes on their way to the client hold now.
    std::size_t WriteBufferCapacity() const { return sending.capacity() + waiting.capacity(); }
    bool WatchingHangUp() const { return hang_up.Watching(); }

protected:
    void WatchHangUp() override;

private:
    boost::shared_ptr<TcpRequestor> Self();
    void StartWrite();
    void HandleWrite(const boost::system::error_code& error, std::size_t count);
    void EndHandshake();
    void NoteActivity();
    void WaitForQuiet();
    void HandleQuietWait(const boost::system::error_code& error);
    void HandleHangUp();

    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream;
    TlsListener& listener;
    // The handshake's deadline; after the handshake, the wait for a quiet spell.
    DeadlineTimer timer;
    std::int32_t port = 0;
    std::string address;
    // A TLS stream allows one write at a time. What is written meanwhile
    // collects in `waiting` and leaves as one piece when `sending` is done:
    // a client that falls behind costs one TLS write per round, not one per chunk.
    std::string sending;
    std::string waiting;
    bool write_in_flight = false;
    bool connected = false;     // counted by the listener as a client
    bool handshaking = false;   // counted by the listener
    bool handshake_done = false;
    bool overflowed = false;
    // Reads and writes started, and their number when the quiet wait began:
    // counted, so that a busy connection costs no clock reading per record.
    unsigned activity = 0;
    unsigned activity_seen = 0;
    bool quiet_wait = false;
    // A handshake, read or write whose handler a failure dropped, before or
    // halfway through its steps: the server's check closes the client.
    bool operation_lost = false;
    unsigned buffer_releases = 0;
    // While reading is paused: the peer's end of stream or reset would go unread.
    HangUpWatch hang_up;
};
