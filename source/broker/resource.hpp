#pragma once

#include "broker/backlog.hpp"
#include "broker/deadline_clock.hpp"
#include "broker/open_request.hpp"
#include "broker/reply_stream.hpp"
#include "broker/request.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/smart_ptr/owner_less.hpp>
#include <boost/system/error_code.hpp>
#include <boost/weak_ptr.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

class Requestor;
class ResourceRegistry;

namespace fakes
{
    class TestResource;
}

// A controller connection: the clients linked and subscribed to it, the
// arbitration that gives the device to one request at a time, the write queue
// towards the device, and the handing on of what the device sends back.
class Resource : public boost::enable_shared_from_this<Resource>
{
public:
    static constexpr unsigned BufferSize = ReplyStream::BufferSize;
    static constexpr unsigned DefaultIdlePeriod = 600000;
    // Memory queued for a device that does not keep up (EntryCost of every
    // entry); past this the holder is closed. Each client is slowed down long
    // before (Backlog): this only stops many clients in turn from piling up on
    // one slow device.
    static constexpr std::size_t MaxQueuedBytes = 4 * Backlog::MaxBytes;

    // What one write of `count` bytes takes in the queue: the bytes and the
    // entry that holds them. A queue of one-byte writes costs far more than
    // its payload.
    static std::size_t EntryCost(std::size_t count);

    // How long the device stays held at most for an answer that its holder
    // let go of: a controller that never answers must not hold up the
    // clients waiting behind for long.
    static constexpr std::chrono::milliseconds UnfinishedReplyLimit{5000};

    // Told each piece of the answer in flight (a data record ends it), says
    // whether the answer has ended. The holder's session makes it: it knows
    // how its replies end and how much of this one it has seen.
    using ReplyEnd = std::function<bool(const unsigned char* bytes, unsigned count, bool record)>;

    using ClientSet = std::set<boost::weak_ptr<Requestor>, boost::owner_less<boost::weak_ptr<Requestor>>>;

    virtual ~Resource();
    Resource(const Resource&) = delete;
    Resource& operator=(const Resource&) = delete;

    virtual ResourceKind Type() const = 0;
    // Opens the device; posts ResourceRegistry::ResourceOpened exactly once.
    virtual void Open(const OpenRequest& request);
    virtual void Close();
    virtual std::string Info() const { return "none"; }
    virtual bool Matches(const OpenRequest& request) const;
    virtual void SetOption(Request::Option code, int value);

    int Id() const { return id; }
    std::string Name() const { return name; }
    std::string TypeName() const;
    // Virtual so that sessions can be tested against a recording fake.
    virtual void SetPass(unsigned count) { pass = count; }
    void PostRequest(boost::shared_ptr<Request> request);
    virtual void Release();
    // The holder lets go while the controller still owes it an answer: the
    // device stays held until `ended` says that answer is over, or
    // UnfinishedReplyLimit passes, so that it never becomes the next holder's
    // reply. The rest of it goes to `recipient` outside its replies (a holder
    // granted elsewhere meanwhile), or to nobody.
    virtual void ReleaseUnfinished(ReplyEnd ended, boost::weak_ptr<Requestor> recipient);
    // Queues a copy of the bytes for the device; the ticket counts them against
    // their client until they are written.
    virtual void Write(const unsigned char* bytes, unsigned count, Backlog::Ticket ticket);
    void Write(const unsigned char* bytes, unsigned count) { Write(bytes, count, Backlog::Ticket()); }
    int CheckLinked(bool close_clients);
    std::string StatusLine() const;
    std::string RequestorsStatus();

    // The read side: one chunk of at most BufferSize bytes in the read buffer.
    void HandleRead(const boost::system::error_code& error, std::size_t count);
    // After a failure: an open controller whose read is neither pending nor
    // paused (one that could not be started again) is read again, and a write
    // queue left standing (its write could not be started) is written. Throws
    // when that cannot be done.
    void Rearm();
    // Hands the chunk's pieces to the holder and the message subscribers.
    void ParseReply(unsigned count);

    void HandleRequest(boost::shared_ptr<Request> request);
    void ProcessQueue();
    // Completion of AsyncWrite.
    void HandleWrite(const boost::system::error_code& error, std::size_t written);

protected:
    Resource(boost::asio::io_context& io, ResourceRegistry& server, int id);

    virtual void DoClose(boost::shared_ptr<Resource> self) = 0;
    // Writes all of the front entry of the write queue; completes in HandleWrite.
    virtual void AsyncWrite(const unsigned char* bytes, unsigned count) = 0;
    virtual void StartRead() = 0;

    // Reports the end of the open to the registry. An open resource is watched
    // for idleness from then on, so that one nobody links to is dropped too.
    void PostOpened(const boost::system::error_code& error);
    // Asks the registry to drop this resource.
    void PostRemoval();
    // Part of the work was left undone for want of memory: the registry's check makes it.
    void Failed();
    // Queues the kind's own bytes for the device (the TCP kind's line feed
    // after every chunk): never dropped and closing nobody. The same bytes
    // queued again behind them count up one entry rather than add one.
    void WriteOwn(const unsigned char* bytes, unsigned count);
    // True when the write queue is at its bound: a kind that queues its own
    // bytes for every chunk it reads reads no more. ResumeRead follows once the
    // queue has drained to half (or the resource closes).
    bool PauseReadWhileFull();
    virtual void ResumeRead() { StartRead(); }
    // Whether the kind reads the device now (open, and for UDP written to).
    virtual bool ReadsNow() const { return false; }
    // Each kind sets it once its read is under way, and clears it when the
    // read's completion arrives.
    bool read_pending = false;
    boost::asio::io_context& EventLoop() { return event_loop; }
    // Where the kind's read puts each chunk (BufferSize bytes).
    unsigned char* ReadBuffer() { return read_buffer; }
    bool IsClosing() const { return closing; }
    // Bytes outside the reply stream, for everyone subscribed to them.
    void DeliverToRecordSubscribers(const unsigned char* bytes, unsigned count);
    void DeliverToInterruptSubscribers(const unsigned char* bytes, unsigned count);

private:
    // The tests' stand-in kind looks at the arbitration state directly.
    friend class fakes::TestResource;

    struct QueuedWrite
    {
        // A string: a command and the line feed fit in it without an allocation.
        std::string bytes;
        Backlog::Ticket ticket;
        // Written this many times, one device write each (WriteOwn).
        std::size_t repeats = 1;
        bool own = false;
    };

    // The queue's cost of an entry with all its repeats.
    static std::size_t Cost(const QueuedWrite& entry);

    void StartWrite();
    // The next waiting request's turn, posted: never inside the releasing client's call.
    void PostNextTurn();
    void WaitForUnfinished();
    void CheckUnfinished();
    void EndUnfinished();
    void AddCost(std::size_t cost);
    void CloseHolder();
    void ForgetDeparted();
    void RenewIdleDeadline();
    void StartIdleTimer();
    void HandleIdleTimeout(const boost::system::error_code& error);
    void CheckIdle();
    int SweepSet(ClientSet& set, bool close_clients);
    void DeliverToSet(ClientSet& set, const unsigned char* bytes, unsigned count);

    ClientSet linked;
    ClientSet message_subscribers;
    ClientSet record_subscribers;
    ClientSet interrupt_subscribers;
    boost::asio::io_context& event_loop;
    ResourceRegistry& server;
    int id;
    std::string name;

    // Arbitration: the client whose request uses the device, and who waits.
    boost::weak_ptr<Requestor> current;
    std::deque<boost::shared_ptr<Request>> waiting;
    // A holder let go before its answer ended: until that answer has ended
    // (or its time is up) the device is held for it, and nobody is granted.
    ReplyEnd unfinished;
    boost::weak_ptr<Requestor> unfinished_recipient;
    DeadlineTimer unfinished_timer;
    DeadlineClock::time_point unfinished_deadline;
    bool unfinished_waiting = false;
    // Clients that leave do not take their waiting requests with them: the
    // queue is swept of them whenever it has doubled since the last sweep.
    std::size_t sweep_at = Backlog::MaxRequests;

    std::deque<QueuedWrite> write_queue;
    // EntryCost of every entry, each repeat counted with its bytes.
    std::size_t queued_cost = 0;
    // The most the queue held: a resource that held much gives it back to the system when it goes.
    std::size_t peak_cost = 0;
    bool writing = false;
    bool read_paused = false;
    unsigned pass = 0;

    // One wait from the open on: a write only moves the deadline, and the wait
    // that finds it moved waits again.
    DeadlineTimer idle_timer;
    DeadlineClock::time_point idle_deadline;
    unsigned idle_period = DefaultIdlePeriod;
    // Set by Close: nothing is watched or retried any more.
    bool closing = false;

    unsigned char read_buffer[BufferSize];
    ReplyStream stream;
};
