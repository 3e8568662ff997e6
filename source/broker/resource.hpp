#pragma once

#include "broker/backlog.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/smart_ptr/owner_less.hpp>
#include <boost/system/error_code.hpp>
#include <boost/weak_ptr.hpp>

#include <deque>
#include <set>
#include <string>
#include <vector>

struct OpenRequest;
class Request;
class Requestor;
class ResourceRegistry;

// A controller connection: the clients linked and subscribed to it, the
// arbitration that gives the device to one request at a time, the write queue
// towards the device, and the parsing of what the device sends back.
class Resource : public boost::enable_shared_from_this<Resource>
{
public:
    static constexpr unsigned BufferSize = 512;
    static constexpr unsigned DefaultIdlePeriod = 600000;
    // Bytes queued for a device that does not keep up; past this the holder is
    // closed. Each client is slowed down long before (Backlog): this only stops
    // many clients in turn from piling up on one slow device.
    static constexpr std::size_t MaxQueuedBytes = 4 * Backlog::MaxBytes;

    using ClientSet = std::set<boost::weak_ptr<Requestor>, boost::owner_less<boost::weak_ptr<Requestor>>>;

    virtual ~Resource() = default;
    Resource(const Resource&) = delete;
    Resource& operator=(const Resource&) = delete;

    virtual int Type() const = 0;
    // Opens the device; posts ResourceRegistry::ResourceOpened exactly once.
    virtual void Open(const OpenRequest& request);
    virtual void Close();
    virtual std::string Info() const { return "none"; }
    virtual bool Matches(const OpenRequest& request) const;
    virtual void SetOption(int code, int value);

    int Id() const { return id; }
    std::string Name() const { return name; }
    std::string TypeName() const;
    // Virtual so that sessions can be tested against a recording fake.
    virtual void SetPass(unsigned count) { pass = count; }
    void PostRequest(boost::shared_ptr<Request> request);
    virtual void Release();
    // Queues a copy of the bytes for the device; the ticket counts them against
    // their client until they are written.
    virtual void Write(const unsigned char* bytes, unsigned count, Backlog::Ticket ticket);
    void Write(const unsigned char* bytes, unsigned count) { Write(bytes, count, Backlog::Ticket()); }
    int CheckLinked(bool close_clients);
    std::string StatusLine() const;
    std::string RequestorsStatus();

    // The read side: one chunk of at most BufferSize bytes in read_buffer.
    void HandleRead(const boost::system::error_code& error, std::size_t count);
    void ParseReply(unsigned count);
    void DeliverToSet(ClientSet& set, const unsigned char* bytes, unsigned count);
    static bool IsDataRecord(const unsigned char* bytes, unsigned count);
    static bool IsInterrupt(const unsigned char* bytes, unsigned count);

    void HandleRequest(boost::shared_ptr<Request> request);
    void ProcessQueue();
    // Completion of AsyncWrite.
    void HandleWrite(const boost::system::error_code& error, std::size_t written);

protected:
    Resource(boost::asio::io_context& io, ResourceRegistry& server, int id);

    virtual void DoClose(boost::shared_ptr<Resource> self) = 0;
    // Writes all of the front entry of write_queue; completes in HandleWrite.
    virtual void AsyncWrite(const unsigned char* bytes, unsigned count) = 0;
    virtual void StartRead() = 0;

    // Reports the end of the open to the registry. An open resource is watched
    // for idleness from then on, so that one nobody links to is dropped too.
    void PostOpened(const boost::system::error_code& error);

    ClientSet linked;
    ClientSet message_subscribers;
    ClientSet record_subscribers;
    ClientSet interrupt_subscribers;
    boost::asio::io_context& event_loop;
    boost::asio::steady_timer idle_timer;
    unsigned char read_buffer[BufferSize];
    ResourceRegistry& server;
    unsigned char message_buffer[BufferSize];
    int message_count = 0;
    unsigned char response_buffer[BufferSize];
    int response_count = 0;
    bool data_record_seen = false;
    int id;
    boost::weak_ptr<Requestor> current;
    struct QueuedWrite
    {
        std::vector<unsigned char> bytes;
        Backlog::Ticket ticket;
    };
    std::deque<QueuedWrite> write_queue;
    std::size_t queued_bytes = 0;
    std::string name;
    std::deque<boost::shared_ptr<Request>> waiting;
    unsigned idle_period = DefaultIdlePeriod;
    bool writing = false;
    // Set by Close: the idle timer is not armed again.
    bool closing = false;
    unsigned pass = 0;
    int record_state = 0;
    int record_left = -1;

private:
    void StartWrite();
    void CloseHolder();
    void StartIdleTimer();
    void HandleIdleTimeout(const boost::system::error_code& error);
    int SweepSet(ClientSet& set, bool close_clients);
    // Moves the record parser on by one byte; true when the byte ends a record.
    bool AdvanceRecord(unsigned char byte);
    void CutMarker();
};
