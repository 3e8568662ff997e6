#include "broker/resource.hpp"

#include "broker/open_request.hpp"
#include "broker/request.hpp"
#include "broker/requestor.hpp"
#include "broker/resource_registry.hpp"
#include "broker/retry_step.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <malloc.h>

namespace asio = boost::asio;

namespace
{
    // A queue that held this much leaves memory scattered over the heap when
    // it goes, which the allocator keeps unless told to give it back.
    constexpr std::size_t GiveBackCost = Resource::MaxQueuedBytes / 4;
}

Resource::Resource(asio::io_context& io, ResourceRegistry& server_, int id_)
    : event_loop(io), server(server_), id(id_), unfinished_timer(io), idle_timer(io)
{
}

Resource::~Resource()
{
    if (peak_cost < GiveBackCost)
        return;
    write_queue.clear();
    write_queue.shrink_to_fit();
    malloc_trim(0);
}

std::size_t Resource::EntryCost(std::size_t count)
{
    return sizeof(QueuedWrite) + count;
}

std::size_t Resource::Cost(const QueuedWrite& entry)
{
    return EntryCost(entry.bytes.size()) + (entry.repeats - 1) * entry.bytes.size();
}

void Resource::Open(const OpenRequest& request)
{
    name = request.address;
}

void Resource::PostOpened(const boost::system::error_code& error)
{
    if (!error)
    {
        RenewIdleDeadline();
        StartIdleTimer();
    }
    asio::post(event_loop, [self = shared_from_this(), error] { self->server.ResourceOpened(self, error); });
}

void Resource::Failed()
{
    server.HandlerFailed();
}

void Resource::PostRemoval()
{
    asio::post(event_loop, [&registry = server, id = id] { registry.CloseResource(id); });
}

bool Resource::Matches(const OpenRequest& request) const
{
    return request.address == name;
}

void Resource::SetOption(Request::Option, int) {}

std::string Resource::TypeName() const
{
    return KindName(Type());
}

void Resource::PostRequest(boost::shared_ptr<Request> request)
{
    asio::post(event_loop, [self = shared_from_this(), request = std::move(request)]() mutable {
        self->HandleRequest(std::move(request));
    });
}

void Resource::HandleRequest(boost::shared_ptr<Request> request)
{
    bool queue_it = request->Size() != 0;
    const boost::weak_ptr<Requestor> owner = request->Owner();

    Request::Action action = request->PopAction();
    const bool had_actions = action != Request::NoAction;
    while (action != Request::NoAction)
    {
        switch (action)
        {
        case Request::Link: linked.insert(owner); break;
        case Request::Unlink: linked.erase(owner); break;
        case Request::MessagesOn: message_subscribers.insert(owner); break;
        case Request::MessagesOff: message_subscribers.erase(owner); break;
        case Request::DataRecordsOn: record_subscribers.insert(owner); break;
        case Request::DataRecordsOff: record_subscribers.erase(owner); break;
        case Request::InterruptsOn: interrupt_subscribers.insert(owner); break;
        case Request::InterruptsOff: interrupt_subscribers.erase(owner); break;
        case Request::SetOption:
            // The holder (or nobody, when nobody holds it) may change the line at once;
            // anyone else waits for the device, also while it is held for an answer.
            if (!unfinished && owner.lock() == current.lock())
            {
                SetOption(request->OptionCode(), request->OptionValue());
                request->ClearOption();
            }
            else
                queue_it = true;
            break;
        default:
            break;
        }
        action = request->PopAction();
    }

    if (had_actions)
        CheckLinked(false);
    if (queue_it)
    {
        waiting.push_back(std::move(request));
        if (waiting.size() >= sweep_at)
            ForgetDeparted();
    }
    ProcessQueue();
}

void Resource::ForgetDeparted()
{
    // Their turn would skip them anyway. An option still applies at its turn, so it stays.
    const auto departed = [](const boost::shared_ptr<Request>& request) {
        if (request->OptionCode() != Request::NoOption)
            return false;
        const auto owner = request->Owner().lock();
        return !owner || owner->IsClosed();
    };
    waiting.erase(std::remove_if(waiting.begin(), waiting.end(), departed), waiting.end());
    sweep_at = std::max<std::size_t>(Backlog::MaxRequests, 2 * waiting.size());
}

void Resource::ProcessQueue()
{
    while (!unfinished && !current.lock() && !waiting.empty())
    {
        boost::shared_ptr<Request> request = std::move(waiting.front());
        waiting.pop_front();
        if (request->OptionCode() != Request::NoOption)
            SetOption(request->OptionCode(), request->OptionValue());
        if (request->Size() == 0)
            continue;
        current = request->Owner();
        if (auto owner = current.lock())
        {
            asio::post(event_loop, [owner = std::move(owner), request = std::move(request),
                                    self = shared_from_this()]() mutable {
                owner->Grant(std::move(request), std::move(self));
            });
            return;
        }
    }
}

void Resource::Release()
{
    current.reset();
    PostNextTurn();
}

void Resource::PostNextTurn()
{
    // With nobody waiting the posted turn would find nothing to do: a request
    // that comes later runs the queue itself, when it arrives.
    if (!waiting.empty())
        asio::post(event_loop, [self = shared_from_this()] { self->ProcessQueue(); });
}

void Resource::ReleaseUnfinished(ReplyEnd ended, boost::weak_ptr<Requestor> recipient)
{
    current.reset();
    unfinished = std::move(ended);
    unfinished_recipient = std::move(recipient);
    unfinished_deadline = DeadlineClock::now() + UnfinishedReplyLimit;
    try
    {
        if (!unfinished_waiting)
            WaitForUnfinished();
    }
    catch (const std::exception&)
    {
        // Without its bound the device could stay held for good: let go as before.
        unfinished = nullptr;
        unfinished_recipient.reset();
        PostNextTurn();
    }
}

void Resource::WaitForUnfinished()
{
    unfinished_timer.expires_at(unfinished_deadline);
    const boost::weak_ptr<Resource> weak = shared_from_this();
    unfinished_timer.async_wait([weak](const boost::system::error_code&) {
        if (const auto self = weak.lock())
        {
            self->unfinished_waiting = false;
            RunOrRetry(self->unfinished_timer, [weak] {
                if (const auto resource = weak.lock())
                    resource->CheckUnfinished();
            });
        }
    });
    // Only once the wait is made: one that could not be is made by the next let-go.
    unfinished_waiting = true;
}

void Resource::CheckUnfinished()
{
    if (closing || !unfinished)
        return;
    // Let go of again meanwhile: the time runs from then.
    if (DeadlineClock::now() < unfinished_deadline)
    {
        WaitForUnfinished();
        return;
    }
    EndUnfinished();
}

void Resource::EndUnfinished()
{
    unfinished = nullptr;
    unfinished_recipient.reset();
    PostNextTurn();
}

void Resource::Write(const unsigned char* bytes, unsigned count, Backlog::Ticket ticket)
{
    const std::size_t cost = EntryCost(count);
    if (queued_cost + cost > MaxQueuedBytes)
    {
        // The device does not keep up: whoever feeds it is closed rather than
        // let the queue take the broker's memory.
        CloseHolder();
        return;
    }
    write_queue.push_back(QueuedWrite{std::string(reinterpret_cast<const char*>(bytes), count), std::move(ticket)});
    AddCost(cost);
    StartWrite();
}

void Resource::WriteOwn(const unsigned char* bytes, unsigned count)
{
    // A controller that sends and never reads piles up a line feed per chunk:
    // as a count on one entry they take no memory. Each is still written on
    // its own, so what the device receives and what `pass` counts stay the same.
    if (!write_queue.empty())
    {
        QueuedWrite& back = write_queue.back();
        if (back.own && back.bytes.size() == count && std::memcmp(back.bytes.data(), bytes, count) == 0)
        {
            ++back.repeats;
            AddCost(count);
            StartWrite();
            return;
        }
    }
    write_queue.push_back(
        QueuedWrite{std::string(reinterpret_cast<const char*>(bytes), count), Backlog::Ticket(), 1, true});
    AddCost(EntryCost(count));
    StartWrite();
}

bool Resource::PauseReadWhileFull()
{
    // Closing, the read must go on: its error is what closes the clients.
    if (queued_cost < MaxQueuedBytes || closing)
        return false;
    read_paused = true;
    return true;
}

void Resource::AddCost(std::size_t cost)
{
    queued_cost += cost;
    peak_cost = std::max(peak_cost, queued_cost);
}

void Resource::CloseHolder()
{
    if (const auto holder = current.lock())
        asio::post(event_loop, [holder] { holder->Close(); });
}

void Resource::StartWrite()
{
    if (writing || write_queue.empty())
        return;
    const std::string& front = write_queue.front().bytes;
    AsyncWrite(reinterpret_cast<const unsigned char*>(front.data()), static_cast<unsigned>(front.size()));
    // Only once the write is under way: one that could not be made is made by
    // the next write, or by the server's check (Rearm).
    writing = true;
    RenewIdleDeadline();
}

void Resource::HandleWrite(const boost::system::error_code& error, std::size_t written)
{
    writing = false;
    if (write_queue.empty())
        return;
    // A failed write may have handed part of its bytes to the device already:
    // sending them again would repeat part of a command. Drop it; the read
    // side notices a broken link.
    if (!error && written <= pass)
    {
        if (const auto holder = current.lock())
        {
            const unsigned char ack = 0x06;
            holder->Deliver(&ack, 1, false, false);
        }
        pass -= static_cast<unsigned>(written);
    }
    QueuedWrite& front = write_queue.front();
    if (!error && front.repeats > 1)
    {
        --front.repeats;
        queued_cost -= front.bytes.size();
    }
    else
    {
        // After a failure the repeats go with it: the link is broken, and each
        // would only fail in turn.
        queued_cost -= Cost(front);
        write_queue.pop_front();
    }
    StartWrite();
    // A paused read hears the controller again once the queue has room, or
    // when the resource closes, so that its error closes the clients.
    if (read_paused && (closing || queued_cost <= MaxQueuedBytes / 2))
    {
        read_paused = false;
        ResumeRead();
    }
}

void Resource::RenewIdleDeadline()
{
    idle_deadline = DeadlineClock::now() + std::chrono::milliseconds(idle_period);
}

void Resource::StartIdleTimer()
{
    if (closing)
        return;
    idle_timer.expires_at(idle_deadline);
    // The watch that drops a resource must not be what keeps it: it runs from
    // the open on, and a resource the registry let go of goes at once.
    const boost::weak_ptr<Resource> weak = shared_from_this();
    idle_timer.async_wait([weak](const boost::system::error_code& error) {
        if (const auto self = weak.lock())
            self->HandleIdleTimeout(error);
    });
}

void Resource::HandleIdleTimeout(const boost::system::error_code& error)
{
    if (error)
        return;
    // Waiting again or posting the removal may fail for want of memory: the
    // step is tried again, or a resource nobody uses would stay for good.
    const boost::weak_ptr<Resource> weak = shared_from_this();
    RunOrRetry(idle_timer, [weak] {
        if (const auto self = weak.lock())
            self->CheckIdle();
    });
}

void Resource::CheckIdle()
{
    // A wait that had completed before the close cannot be cancelled: closing says it.
    if (closing)
        return;
    // Written to meanwhile: the period runs from the last write.
    if (DeadlineClock::now() < idle_deadline)
    {
        StartIdleTimer();
        return;
    }
    if (CheckLinked(false) != 0)
    {
        RenewIdleDeadline();
        StartIdleTimer();
    }
}

int Resource::CheckLinked(bool close_clients)
{
    int total = SweepSet(message_subscribers, close_clients);
    total += SweepSet(record_subscribers, close_clients);
    total += SweepSet(interrupt_subscribers, close_clients);
    total += SweepSet(linked, close_clients);
    if (total == 0)
        PostRemoval();
    return total;
}

namespace
{
    // Calls `action` for every client of the set that still exists, forgetting
    // the ones that have gone. The entry is left before the call, so the
    // action may change the set.
    template <typename Action>
    void ForEachLive(Resource::ClientSet& set, Action action)
    {
        for (auto entry = set.begin(); entry != set.end();)
        {
            const auto client = entry->lock();
            if (!client)
            {
                entry = set.erase(entry);
                continue;
            }
            ++entry;
            action(*client);
        }
    }
}

int Resource::SweepSet(ClientSet& set, bool close_clients)
{
    int count = 0;
    ForEachLive(set, [&](Requestor& client) {
        if (close_clients)
            client.Close();
        else
            ++count;
    });
    return count;
}

void Resource::Close()
{
    closing = true;
    idle_timer.cancel();
    unfinished_timer.cancel();
    asio::post(event_loop, [self = shared_from_this()] { self->DoClose(self); });
}

std::string Resource::StatusLine() const
{
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "%3d, ", id);
    std::string padded = name;
    if (padded.size() < 16)
        padded.insert(0, 16 - padded.size(), ' ');
    return prefix + padded + ", " + TypeName() + ", " + Info();
}

std::string Resource::RequestorsStatus()
{
    std::string text;
    ForEachLive(linked, [&](Requestor& client) { text += client.StatusLine() + "\r\n"; });
    return text;
}

// ---- the read side ----

void Resource::HandleRead(const boost::system::error_code& error, std::size_t size)
{
    read_pending = false;
    if (error)
    {
        CheckLinked(true);
        return;
    }
    try
    {
        ParseReply(static_cast<unsigned>(std::min<std::size_t>(size, BufferSize)));
    }
    catch (const std::exception&)
    {
        // No memory to pass this chunk on: its readers miss it, but the
        // controller is still read from, or it would be deaf for good.
    }
    try
    {
        StartRead();
    }
    catch (const std::exception&)
    {
        // Not read for now: the server's check reads it again (Rearm).
        Failed();
    }
}

void Resource::Rearm()
{
    if (closing || !ReadsNow())
        return;
    StartWrite();
    // The kind's own bytes that go with a read (the TCP kind's line feed) are
    // not written again: only the read is made.
    if (!read_paused && !read_pending)
        ResumeRead();
}

void Resource::ParseReply(unsigned count)
{
    // Looked up once: a release caused by one piece does not move the rest of the chunk.
    const auto holder = current.lock();
    // An answer let go of is parsed as its holder's was, and kept from the next holder.
    const bool unfinished_answer = !holder && unfinished;
    const auto recipient = unfinished_answer ? unfinished_recipient.lock() : nullptr;
    const auto reader = holder ? holder : recipient;
    const bool raw = reader && reader->IsRaw();
    for (const ReplyStream::Delivery& piece :
         stream.Parse(read_buffer, count, holder != nullptr || unfinished_answer, raw))
    {
        if (piece.to == ReplyStream::Target::Messages)
            DeliverToSet(message_subscribers, piece.bytes, piece.count);
        else if (holder)
            holder->Deliver(piece.bytes, piece.count, false, piece.binary);
        else
        {
            if (unfinished && unfinished(piece.bytes, piece.count, piece.binary))
                EndUnfinished();
            // Outside the recipient's own replies: it counts towards none of them.
            if (recipient)
                recipient->Deliver(piece.bytes, piece.count, true, false);
        }
    }
}

void Resource::DeliverToRecordSubscribers(const unsigned char* bytes, unsigned count)
{
    DeliverToSet(record_subscribers, bytes, count);
}

void Resource::DeliverToInterruptSubscribers(const unsigned char* bytes, unsigned count)
{
    DeliverToSet(interrupt_subscribers, bytes, count);
}

void Resource::DeliverToSet(ClientSet& set, const unsigned char* bytes, unsigned count)
{
    if (count == 0)
        return;
    ForEachLive(set, [&](Requestor& client) { client.Deliver(bytes, count, true, false); });
}
