#include "broker/udp_requestor.hpp"

#include "broker/udp_socket_muxer.hpp"

bool ErrorReplyBudget::Take(Clock::time_point now)
{
    if (used < PerSecond)
    {
        sent[used++] = now;
        return true;
    }
    if (now - sent[next] < std::chrono::seconds(1))
        return false;
    sent[next] = now;
    next = (next + 1) % PerSecond;
    return true;
}

UdpRequestor::UdpRequestor(boost::asio::io_context& io_, ServerInterface& server_, UdpSocketMuxer& muxer_)
    : Requestor(io_, server_), muxer(muxer_), client(muxer_.Sender())
{
}

void UdpRequestor::Close()
{
    // Out of the muxer's table even when the rest fails (no memory to post the
    // removal): the muxer would otherwise hand this sender's datagrams to a
    // closed client for good.
    try
    {
        Requestor::Close();
    }
    catch (...)
    {
        muxer.Remove(client);
        throw;
    }
    muxer.Remove(client);
}

void UdpRequestor::Write(const unsigned char* bytes, unsigned count)
{
    muxer.SendTo(client, bytes, count);
}

bool UdpRequestor::TakeErrorReply()
{
    return error_replies.Take(muxer.Now());
}
