// The controller's reply stream (TCP byte stream or UDP datagrams) on the real
// resource base, with its arbitration: two clients that send commands and take
// turns on the device, one subscriber each for unsolicited messages, data
// records and interrupts, and a linked client that asks for nothing. The input
// is a script of controller chunks, client input, event-loop turns, closes and
// a final read error.
//
// Checks, chunk by chunk: the linked bystander never gets a byte; every byte of
// a chunk reaches exactly one place (the holder, or the message subscriber),
// unless the chunk holds the marker that the stream cuts; a raw holder gets the
// chunk unchanged; over UDP the data-record and interrupt datagrams go to their
// subscribers only, whole (less the framing bytes of an interrupt); over TCP
// the record and interrupt subscribers get nothing.

#include "broker/ierror.hpp"
#include "fakes.hpp"
#include "fuzz_support.hpp"
#include "network_guard.hpp"
#include "routing_server.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include <array>
#include <cstdint>
#include <string>

namespace
{
    using Client = boost::shared_ptr<fakes::FakeRequestor>;

    // The framing tests, written here from the protocol rather than taken from the code.
    bool IsRecordDatagram(const std::string& d)
    {
        return d.size() > 18 &&
               d.size() == static_cast<unsigned char>(d[2]) + 256u * static_cast<unsigned char>(d[3]);
    }

    bool IsInterruptDatagram(const std::string& d)
    {
        return d.size() >= 3 && d.size() <= 18 && d[0] == 1;
    }

    // Strips escapes and carriage-return free text stays a partial line; clients
    // change mode and subscriptions only through the script's own steps.
    std::string ClientText(std::string text)
    {
        for (char& c : text)
            if (c == '\x1b')
                c = ' ';
        return text;
    }

    void Type(const Client& client, const std::string& text)
    {
        if (client->IsClosed())
            return;
        try
        {
            client->Type(text);
        }
        catch (const IError& error)
        {
            fuzz::Check(error.Code() == 0, "only the quit command's IError may leave the session");
            client->Close();
        }
    }
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::RequireIsolatedNetwork();
    fuzz::UsePrivateSettingsFolder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider provider(data, size);
    const bool udp = provider.ConsumeBool();
    const int kind = udp ? KindUdp : KindTcp;

    boost::asio::io_context io;
    {
        fuzz::RoutingServer server;
        const auto resource = boost::make_shared<fakes::TestResource>(io, server, 1, kind);
        server.resource = resource;

        auto make = [&] {
            auto client = boost::make_shared<fakes::FakeRequestor>(io, server);
            client->Session().Link(1);
            return client;
        };
        // Two clients that send commands, three subscribers, one bystander.
        std::array<Client, 2> senders{make(), make()};
        const Client messages = make(), records = make(), interrupts = make(), bystander = make();
        messages->Type("\x1bM");
        records->Type("\x1b" "D");
        interrupts->Type("\x1bI");
        const char* const modes[] = {"\x1bS", "\x1bR", "\033C"};
        senders[0]->Type(modes[provider.ConsumeIntegralInRange(0, 2)]);
        senders[1]->Type(modes[provider.ConsumeIntegralInRange(0, 2)]);
        fakes::Drain(io);

        auto received = [](const Client& c) { return c->Output().size(); };

        bool failed = false;
        while (provider.remaining_bytes() > 0 && !failed)
        {
            switch (provider.ConsumeIntegralInRange(0, 9))
            {
            case 0:
            case 1:
            case 2:
            case 3:
            {
                const std::string chunk = provider.ConsumeRandomLengthString(Resource::BufferSize);
                const auto holder = resource->Holder();
                const bool holder_raw = holder && holder->IsRaw();
                const bool holder_closed = holder && holder->IsClosed();
                std::array<std::size_t, 2> before_senders{received(senders[0]), received(senders[1])};
                const std::size_t before_m = received(messages), before_d = received(records),
                                  before_i = received(interrupts);

                resource->Receive(chunk);

                const std::size_t to_senders = received(senders[0]) - before_senders[0] +
                                               received(senders[1]) - before_senders[1];
                const std::size_t to_m = received(messages) - before_m;
                const std::size_t to_d = received(records) - before_d;
                const std::size_t to_i = received(interrupts) - before_i;
                const std::string what = (udp ? "udp datagram " : "tcp chunk ") + fuzz::Printable(chunk);

                fuzz::Check(bystander->Output().empty(), "a linked client that asked for nothing got bytes",
                            what + " -> " + fuzz::Printable(bystander->Output()));
                for (std::size_t i = 0; i < senders.size(); ++i)
                    fuzz::Check(senders[i] == holder || received(senders[i]) == before_senders[i],
                                "a client that does not hold the device got controller bytes", what);
                if (udp && IsRecordDatagram(chunk))
                {
                    fuzz::Check(to_d == chunk.size() && to_senders + to_m + to_i == 0,
                                "a data-record datagram went astray", what);
                    break;
                }
                if (udp && IsInterruptDatagram(chunk))
                {
                    fuzz::Check(to_i == chunk.size() - 2 && to_senders + to_m + to_d == 0,
                                "an interrupt datagram went astray", what);
                    break;
                }
                fuzz::Check(to_d + to_i == 0, "stream bytes reached the record or interrupt subscribers", what);
                if (holder_closed)
                    break;
                if (holder_raw)
                {
                    fuzz::Check(to_senders == chunk.size() && to_m == 0, "a raw holder did not get the chunk whole",
                                what);
                    break;
                }
                const bool has_marker = fuzz::MayHoldMarker(chunk);
                fuzz::Check(to_senders + to_m <= chunk.size(), "more bytes delivered than the controller sent",
                            what);
                fuzz::Check(has_marker || to_senders + to_m == chunk.size(),
                            "bytes of a chunk were lost or duplicated", what);
                break;
            }
            case 4:
            case 5:
            {
                const Client& sender = senders[provider.ConsumeIntegralInRange(0, 1)];
                Type(sender, ClientText(provider.ConsumeRandomLengthString(64)));
                break;
            }
            case 6:
            {
                const Client& sender = senders[provider.ConsumeIntegralInRange(0, 1)];
                if (!sender->IsClosed())
                    sender->Type(modes[provider.ConsumeIntegralInRange(0, 2)]);
                break;
            }
            case 7:
                fakes::Drain(io);
                break;
            case 8:
            {
                const Client& sender = senders[provider.ConsumeIntegralInRange(0, 1)];
                if (!sender->IsClosed())
                    sender->Close();
                break;
            }
            default:
                // The controller goes away: every linked and subscribed client is closed.
                resource->ReadFails();
                fakes::Drain(io);
                for (const Client& c : {senders[0], senders[1], messages, records, interrupts, bystander})
                    fuzz::Check(c->IsClosed(), "a client outlived its controller's read error");
                failed = true;
                break;
            }
        }

        for (const Client& c : {senders[0], senders[1], messages, records, interrupts, bystander})
            if (!c->IsClosed())
                c->Close();
        fakes::Drain(io);
        server.resource.reset();
    }
    return 0;
}
