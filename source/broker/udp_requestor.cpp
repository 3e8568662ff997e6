#include "broker/udp_requestor.hpp"

#include "broker/server.hpp"
#include "broker/udp_socket_muxer.hpp"

UdpRequestor::UdpRequestor(boost::asio::io_context& io_, Server& server_, UdpSocketMuxer& muxer_)
    : Requestor(io_, server_), muxer(muxer_), client(muxer_.Sender())
{
}

void UdpRequestor::Close()
{
    Requestor::Close();
    muxer.Remove(client);
}

void UdpRequestor::Write(const unsigned char* bytes, unsigned count)
{
    muxer.SendTo(client, bytes, count);
}
