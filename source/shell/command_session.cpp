#include "shell/command_session.hpp"

#include "broker/korvo.hpp"
#include "broker/request.hpp"
#include "broker/requestor.hpp"
#include "broker/resource.hpp"
#include "broker/resource_registry.hpp"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <new>

namespace
{
    constexpr unsigned char Esc = 0x1B;
    constexpr unsigned char Cr = 0x0D;
    constexpr unsigned char Backspace = 0x08;
}

CommandSession::CommandSession(Requestor& requestor_, ResourceRegistry& registry_, ShellServices& services_)
    : requestor(requestor_), registry(registry_), services(services_), mdns(MdnsSupported()),
      backlog(boost::make_shared<Backlog>())
{
}

void CommandSession::Input(const unsigned char* bytes, unsigned count)
{
    // A client that cannot be slowed down (datagrams) loses what would pass
    // its bound, whole, and is told so.
    if (mode != Shell && !requestor.CanPauseReading() && WouldOverflow(bytes, count))
    {
        last_error = "controller busy";
        Respond(-1, "");
        return;
    }

    for (unsigned i = 0; i < count; ++i)
    {
        previous = current;
        current = bytes[i];
        if (Escape())
            continue;

        const unsigned char byte = current;
        switch (mode)
        {
        case Raw:
            line.push_back(byte);
            break;
        case Cooked:
            if (byte == Cr || byte == ';')
            {
                if (discarding)
                {
                    discarding = false;
                    break;
                }
                line.push_back(Cr);
                SendData(line.data(), static_cast<unsigned>(line.size()), link);
                line.clear();
            }
            else
                Append(byte);
            break;
        default:
            if (byte == Backspace)
            {
                if (!line.empty())
                    line.pop_back();
            }
            else if (byte == Cr)
            {
                if (discarding)
                {
                    discarding = false;
                    break;
                }
                const std::vector<unsigned char> command = line;
                line.clear();
                ExecuteLine(command);
            }
            else
                Append(byte);
            break;
        }
    }

    FlushRawLine();
}

void CommandSession::FlushRawLine()
{
    if (mode == Raw && !line.empty())
    {
        FlushRaw();
        line.clear();
    }
}

bool CommandSession::WouldOverflow(const unsigned char* bytes, unsigned count) const
{
    std::size_t requests = 0;
    if (mode == Cooked)
        requests = static_cast<std::size_t>(std::count_if(
            bytes, bytes + count, [](unsigned char byte) { return byte == Cr || byte == ';'; }));
    else if (held.expired())
    {
        // A read held behind a waiting request of ours adds bytes, not a request.
        const auto hold = std::find_if(raw_holds.begin(), raw_holds.end(),
                                       [this](const RawHold& entry) { return entry.id == link; });
        if (hold == raw_holds.end() || (hold->last.expired() && hold->chunks.empty()))
            requests = 1;
    }
    return backlog->WouldOverflow(requests, mode == Raw ? Resource::EntryCost(count) : count);
}

void CommandSession::FlushRaw()
{
    const unsigned size = static_cast<unsigned>(line.size());
    if (const auto resource = held.lock())
    {
        // Counted at what the controller's queue entry takes: a client that
        // sends a byte at a time is slowed down by its memory, not its bytes.
        WriteHeld(*resource, line.data(), size, backlog->Take(0, Resource::EntryCost(size)));
        return;
    }
    // Behind a request of ours that still waits for this controller, the read
    // waits too: raw bytes must reach it in the order they were sent.
    if (RawHold* hold = FindHold(link); hold && (!hold->last.expired() || !hold->chunks.empty()))
    {
        hold->chunks.push_back(HeldChunk{line, backlog->Take(0, Resource::EntryCost(size))});
        SendHeldRaw();
        return;
    }
    SendData(line.data(), size, link);
}

void CommandSession::SendHeldRaw()
{
    // The requests they waited behind went without a grant (their controller
    // is gone): the oldest of them asks in their place. By index: SendData
    // finds the entry there and adds none.
    for (std::size_t i = 0; i < raw_holds.size(); ++i)
        while (raw_holds[i].last.expired() && !raw_holds[i].chunks.empty())
        {
            const HeldChunk chunk = std::move(raw_holds[i].chunks.front());
            raw_holds[i].chunks.pop_front();
            SendData(chunk.bytes.data(), static_cast<unsigned>(chunk.bytes.size()), raw_holds[i].id);
        }
}

CommandSession::RawHold* CommandSession::FindHold(unsigned id)
{
    for (RawHold& hold : raw_holds)
        if (hold.id == id)
            return &hold;
    return nullptr;
}

void CommandSession::EndHold(const boost::shared_ptr<Request>& request, Resource& resource)
{
    RawHold* hold = FindHold(static_cast<unsigned>(resource.Id()));
    if (!hold)
        return;
    if (hold->last.lock() == request)
        hold->last.reset();
    // In shell mode the reads go with the request they waited behind.
    if (mode != Shell)
        for (HeldChunk& chunk : hold->chunks)
            WriteHeld(resource, chunk.bytes.data(), static_cast<unsigned>(chunk.bytes.size()), std::move(chunk.ticket));
    hold->chunks.clear();
    if (hold->last.expired())
        raw_holds.erase(raw_holds.begin() + (hold - raw_holds.data()));
}

bool CommandSession::IsIdle() const
{
    return !messages && !data_records && !interrupts && held.expired() && !pending && backlog->Requests() == 0 &&
           backlog->Bytes() == 0;
}

void CommandSession::Append(unsigned char byte)
{
    if (discarding)
        return;
    if (line.size() >= MaxLine)
    {
        // One client must not be able to grow the broker's memory without bound.
        line.clear();
        discarding = true;
        last_error = "line too long";
        Respond(-1, "");
        return;
    }
    line.push_back(byte);
}

void CommandSession::SendData(const unsigned char* bytes, unsigned count, unsigned id)
{
    auto request = boost::make_shared<Request>(bytes, count, requestor.GetShared());
    request->SetTicket(backlog->Take(1, request->Size()));
    const int result = registry.SendRequest(static_cast<int>(id), request);
    if (result != 0)
    {
        request->TakeTicket();
        Respond(result, "");
        return;
    }
    RawHold* hold = FindHold(id);
    if (!hold)
    {
        // Entries of controllers that went with our requests unserved go first.
        const auto unused = [](const RawHold& entry) { return entry.last.expired() && entry.chunks.empty(); };
        raw_holds.erase(std::remove_if(raw_holds.begin(), raw_holds.end(), unused), raw_holds.end());
        hold = &raw_holds.emplace_back(RawHold{id, {}, {}});
    }
    hold->last = request;
}

bool CommandSession::Escape()
{
    if (pass > 0)
    {
        --pass;
        return false;
    }
    if (current == Esc)
        return true;
    if (previous != Esc)
        return false;

    switch (current)
    {
    case 'C':
    case 'c':
        FlushRawLine();
        mode = Cooked;
        Reset();
        line.clear();
        discarding = false;
        break;
    case 'R':
    case 'r':
        if (mode != Raw)
        {
            mode = Raw;
            line.clear();
            discarding = false;
        }
        break;
    case 'S':
    case 's':
        if (mode != Shell)
        {
            FlushRawLine();
            mode = Shell;
            line.clear();
            discarding = false;
        }
        break;
    case 'M':
    case 'm':
        SetMessages(!messages);
        break;
    case 'D':
    case 'd':
        SetDataRecords(!data_records);
        break;
    case 'I':
    case 'i':
        SetInterrupts(!interrupts);
        break;
    default:
        break;
    }
    return true;
}

void CommandSession::ExecuteLine(const std::vector<unsigned char>& bytes)
{
    std::string text(bytes.begin(), bytes.end());
    boost::algorithm::trim(text);
    if (text.empty())
    {
        Respond(0, "");
        return;
    }
    std::vector<std::string> words;
    boost::algorithm::split(words, text, boost::algorithm::is_any_of(" "), boost::algorithm::token_compress_on);
    Dispatch(std::move(words));
}

void CommandSession::Send(const std::string& text)
{
    if (!text.empty())
        requestor.Write(reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned>(text.size()));
}

void CommandSession::Respond(int code, const std::string& text)
{
    std::string reply = text + (code == 0 ? ok_marker : error_marker);
    // Longer than the transport carries in one piece, it would be lost
    // without a word: the client gets an error it can ask about instead.
    if (reply.size() > requestor.MaxReply())
    {
        last_error = "reply too long for a datagram: TLS carries it";
        code = -1;
        reply = error_marker;
    }
    // A peer that answers every error reply with another error would loop with us.
    if (code != 0 && !requestor.TakeErrorReply())
        return;
    // The session's own replies never count towards the end of a controller reply.
    Send(reply);
}

void CommandSession::Write(const unsigned char* bytes, unsigned count, bool unsolicited, bool binary)
{
    if (!unsolicited)
        FollowAnswer(bytes, count, binary);
    if (mode == Cooked && !unsolicited)
    {
        if (binary)
            EndReply();
        else if (scanner.Scan(bytes, count))
        {
            // Forward first, then release: the next holder's reply must not overtake this one.
            requestor.Write(bytes, count);
            EndReply();
            return;
        }
    }
    requestor.Write(bytes, count);
}

void CommandSession::FollowAnswer(const unsigned char* bytes, unsigned count, bool record)
{
    if (record || answer.Scan(bytes, count))
    {
        awaiting = false;
        answer.Reset();
    }
}

void CommandSession::Reply(bool final, const std::string& text, int code)
{
    if (code != 0)
        last_error = text;
    if (final)
        Respond(code, code != 0 ? std::string() : text);
    else
        Send(text);
}

void CommandSession::Grant(boost::shared_ptr<Request> request, boost::shared_ptr<Resource> resource)
{
    if (mode == Shell)
    {
        resource->Release();
        EndHold(request, *resource);
        return;
    }
    // Still holding another resource (ESC S, then a new link): let it go
    // first. An answer it still owes us comes to us all the same.
    if (const auto other = held.lock(); other && other != resource)
        LetGo(requestor.GetShared());
    pending = std::move(request);
    held = resource;
    Backlog::Ticket ticket = pending->TakeTicket();
    ticket.EndWaiting();
    WriteHeld(*resource, pending->Data(), pending->Size(), std::move(ticket));
    EndHold(pending, *resource);
}

void CommandSession::WriteHeld(Resource& resource, const unsigned char* bytes, unsigned count,
                               Backlog::Ticket ticket)
{
    // What came before belongs to an answer already ended.
    if (!awaiting)
        answer.Reset();
    awaiting = true;
    resource.Write(bytes, count, std::move(ticket));
}

void CommandSession::Reset()
{
    LetGo({});
}

void CommandSession::EndReply()
{
    awaiting = false;
    answer.Reset();
    LetGo({});
}

void CommandSession::LetGo(const boost::weak_ptr<Requestor>& recipient)
{
    scanner.Reset();
    pending.reset();
    const auto resource = held.lock();
    held.reset();
    const bool unanswered = awaiting;
    awaiting = false;
    if (!resource)
        return;
    if (!unanswered)
    {
        resource->Release();
        return;
    }
    // Its answer must not become the next holder's reply: the controller is
    // held for it, and it ends as our replies end.
    Resource::ReplyEnd ended;
    try
    {
        ended = [progress = answer](const unsigned char* bytes, unsigned count, bool record) mutable {
            return record || progress.Scan(bytes, count);
        };
    }
    catch (const std::bad_alloc&)
    {
        answer.Reset();
        resource->Release();
        return;
    }
    answer.Reset();
    resource->ReleaseUnfinished(std::move(ended), recipient);
}

void CommandSession::Link(unsigned id)
{
    Unlink();
    if (id == 0)
        return;
    const auto request = boost::make_shared<Request>(Request::Link, requestor.GetShared());
    link = registry.SendRequest(static_cast<int>(id), request) == 0 ? id : 0;
}

void CommandSession::Unlink()
{
    if (link == 0)
        return;
    const auto request = boost::make_shared<Request>(Request::Unlink, requestor.GetShared());
    if (messages)
    {
        request->PushAction(Request::MessagesOff);
        messages = false;
    }
    if (data_records)
    {
        request->PushAction(Request::DataRecordsOff);
        data_records = false;
    }
    if (interrupts)
    {
        request->PushAction(Request::InterruptsOff);
        interrupts = false;
    }
    registry.SendRequest(static_cast<int>(link), request);
    link = 0;
}

void CommandSession::SendAction(Request::Action action, bool on, bool& flag)
{
    const auto request = boost::make_shared<Request>(action, requestor.GetShared());
    if (registry.SendRequest(static_cast<int>(link), request) == 0)
        flag = on;
}

void CommandSession::SetMessages(bool on)
{
    SendAction(on ? Request::MessagesOn : Request::MessagesOff, on, messages);
}

void CommandSession::SetDataRecords(bool on)
{
    SendAction(on ? Request::DataRecordsOn : Request::DataRecordsOff, on, data_records);
}

void CommandSession::SetInterrupts(bool on)
{
    SendAction(on ? Request::InterruptsOn : Request::InterruptsOff, on, interrupts);
}
