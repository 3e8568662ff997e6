#include "broker/resource.hpp"

#include "broker/open_request.hpp"
#include "broker/request.hpp"
#include "broker/requestor.hpp"
#include "broker/resource_registry.hpp"

#include <boost/asio/placeholders.hpp>
#include <boost/asio/post.hpp>
#include <boost/bind/bind.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace asio = boost::asio;

Resource::Resource(asio::io_context& io, ResourceRegistry& server_, int id_)
    : event_loop(io), idle_timer(io), server(server_), id(id_)
{
}

void Resource::Open(const OpenRequest& request)
{
    name = request.address;
}

void Resource::PostOpened(const boost::system::error_code& error)
{
    if (!error)
        StartIdleTimer();
    asio::post(event_loop, boost::bind(&ResourceRegistry::ResourceOpened, &server, shared_from_this(), error));
}

bool Resource::Matches(const OpenRequest& request) const
{
    return request.address == name;
}

void Resource::SetOption(int, int) {}

std::string Resource::TypeName() const
{
    return KindName(Type());
}

void Resource::PostRequest(boost::shared_ptr<Request> request)
{
    asio::post(event_loop, boost::bind(&Resource::HandleRequest, shared_from_this(), request));
}

void Resource::HandleRequest(boost::shared_ptr<Request> request)
{
    bool queue_it = request->Size() != 0;
    const boost::weak_ptr<Requestor> owner = request->Owner();

    int action = request->PopAction();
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
            // anyone else waits for the device.
            if (owner.lock() == current.lock())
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
        waiting.push_back(request);
    ProcessQueue();
}

void Resource::ProcessQueue()
{
    while (!current.lock() && !waiting.empty())
    {
        const boost::shared_ptr<Request> request = waiting.front();
        waiting.pop_front();
        if (request->OptionCode() != 0)
            SetOption(request->OptionCode(), request->OptionValue());
        if (request->Size() == 0)
            continue;
        current = request->Owner();
        if (const auto owner = current.lock())
        {
            asio::post(event_loop, boost::bind(&Requestor::Grant, owner, request, shared_from_this()));
            return;
        }
    }
}

void Resource::Release()
{
    current.reset();
    asio::post(event_loop, boost::bind(&Resource::ProcessQueue, shared_from_this()));
}

void Resource::Write(const unsigned char* bytes, unsigned count, Backlog::Ticket ticket)
{
    if (queued_bytes + count > MaxQueuedBytes)
    {
        // The device does not keep up: whoever feeds it is closed rather than
        // let the queue take the broker's memory.
        CloseHolder();
        return;
    }
    write_queue.push_back(QueuedWrite{std::vector<unsigned char>(bytes, bytes + count), std::move(ticket)});
    queued_bytes += count;
    StartWrite();
}

void Resource::CloseHolder()
{
    if (const auto holder = current.lock())
        asio::post(event_loop, boost::bind(&Requestor::Close, holder));
}

void Resource::StartWrite()
{
    if (writing || write_queue.empty())
        return;
    writing = true;
    const std::vector<unsigned char>& front = write_queue.front().bytes;
    AsyncWrite(front.data(), static_cast<unsigned>(front.size()));
    StartIdleTimer();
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
    queued_bytes -= write_queue.front().bytes.size();
    write_queue.pop_front();
    StartWrite();
}

void Resource::StartIdleTimer()
{
    // A chunk read just before the close still writes the TCP kind's newline:
    // re-armed, the timer would keep the closed resource for a whole period.
    if (closing)
        return;
    idle_timer.cancel();
    idle_timer.expires_after(std::chrono::milliseconds(idle_period));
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
    if (error || idle_timer.expiry() > asio::steady_timer::clock_type::now())
        return;
    if (CheckLinked(false) != 0)
        StartIdleTimer();
}

int Resource::CheckLinked(bool close_clients)
{
    int total = SweepSet(message_subscribers, close_clients);
    total += SweepSet(record_subscribers, close_clients);
    total += SweepSet(interrupt_subscribers, close_clients);
    total += SweepSet(linked, close_clients);
    if (total == 0)
        asio::post(event_loop, boost::bind(&ResourceRegistry::CloseResource, &server, id));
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
    asio::post(event_loop, boost::bind(&Resource::DoClose, shared_from_this(), shared_from_this()));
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

bool Resource::IsDataRecord(const unsigned char* bytes, unsigned count)
{
    return count > 18 && count == static_cast<unsigned>(bytes[2] + 256 * bytes[3]);
}

bool Resource::IsInterrupt(const unsigned char* bytes, unsigned count)
{
    return count > 2 && count <= 18 && bytes[0] == 1;
}

void Resource::HandleRead(const boost::system::error_code& error, std::size_t size)
{
    if (error)
    {
        CheckLinked(true);
        return;
    }
    const unsigned count = static_cast<unsigned>(std::min<std::size_t>(size, BufferSize));
    if (Type() == KindUdp)
    {
        if (IsDataRecord(read_buffer, count))
        {
            DeliverToSet(record_subscribers, read_buffer, count);
            StartRead();
            data_record_seen = true;
            return;
        }
        if (IsInterrupt(read_buffer, count))
        {
            DeliverToSet(interrupt_subscribers, read_buffer + 1, count - 2);
            StartRead();
            return;
        }
    }
    ParseReply(count);
    StartRead();
}

bool Resource::AdvanceRecord(unsigned char byte)
{
    switch (record_state)
    {
    case 0:
        if ((byte & 0xE8) == 0x80)
            record_state = 1;
        return false;
    case 1:
        record_state = 2;
        return false;
    case 2:
        record_left = byte;
        record_state = 3;
        return false;
    case 3:
        record_left = record_left + 256 * byte - 3;
        record_state = 4;
        // A length below 4 would never count down to 0: the record ends here.
        return record_left <= 0;
    default:
        --record_left;
        return record_left == 0;
    }
}

void Resource::ParseReply(unsigned count)
{
    if (count == 0)
        return;
    const auto holder = current.lock();
    if (holder && holder->IsRaw())
    {
        holder->Deliver(read_buffer, count, false, false);
        return;
    }

    message_count = 0;
    response_count = 0;
    for (unsigned i = 0; i < count; ++i)
    {
        const unsigned char byte = read_buffer[i];
        const bool complete = AdvanceRecord(byte);
        if (record_state != 0)
        {
            response_buffer[response_count++] = byte;
            if (complete)
            {
                record_state = 0;
                record_left = -1;
                if (holder)
                {
                    holder->Deliver(response_buffer, static_cast<unsigned>(response_count), false, true);
                    response_count = 0;
                }
            }
        }
        else if (byte & 0x80)
            message_buffer[message_count++] = byte & 0x7F;
        else
            response_buffer[response_count++] = byte;
    }

    CutMarker();

    if (response_count != 0)
    {
        if (holder)
            holder->Deliver(response_buffer, static_cast<unsigned>(response_count), false, false);
        else
            DeliverToSet(message_subscribers, response_buffer, static_cast<unsigned>(response_count));
    }
    if (message_count != 0)
        DeliverToSet(message_subscribers, message_buffer, static_cast<unsigned>(message_count));
}

void Resource::CutMarker()
{
    const unsigned char* begin = response_buffer;
    const unsigned char* end = response_buffer + response_count;
    const unsigned char* text_end = std::find(begin, end, 0);
    static const unsigned char marker[] = {0x50, 0x11, 0x01};
    const unsigned char* found = std::search(begin, text_end, marker, marker + 3);
    if (found == text_end)
        return;
    const unsigned char* colon = std::find(begin, text_end, ':');
    if (colon != text_end && found > colon)
        return;
    const int k = std::min(static_cast<int>(text_end - begin) + 2, response_count);
    std::memmove(response_buffer, response_buffer + k, static_cast<std::size_t>(response_count - k));
    response_count -= k;
    message_count = 0;
}

void Resource::DeliverToSet(ClientSet& set, const unsigned char* bytes, unsigned count)
{
    if (count == 0)
        return;
    ForEachLive(set, [&](Requestor& client) { client.Deliver(bytes, count, true, false); });
}
