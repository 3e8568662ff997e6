// The PCI resource's routing by status byte, through its real threads: a
// simulated card (the unit tests' one, behind the device seam) is scripted
// from the input with replies under any status, data blocks, bare interrupt
// statuses and FIFO bytes without a status, while a cooked client holds the
// device and writes commands.
//
// Checks: every client is reached on the server thread only; the interrupt
// subscriber gets exactly the interrupt statuses, the record subscriber exactly
// the blocks (512 bytes each, as the card hands them over), and the FIFO bytes
// all reach the holder or the message subscriber (unless they hold the marker
// that the stream cuts); a linked client that asked for nothing gets nothing.

#include "broker/pci_resource.hpp"
#include "broker/request.hpp"
#include "fakes.hpp"
#include "fuzz_support.hpp"
#include "network_guard.hpp"
#include "routing_server.hpp"
#include "pci/basic_pci_implementation.hpp"
#include "simulated_pci_card.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace
{
    using namespace std::chrono_literals;
    using Status = BasicPciImplementation::Status;

    // Notes every thread it is written on.
    class Client : public fakes::FakeRequestor
    {
    public:
        using FakeRequestor::FakeRequestor;

        void Write(const unsigned char* bytes, unsigned count) override
        {
            if (std::this_thread::get_id() != server_thread)
                off_thread = true;
            FakeRequestor::Write(bytes, count);
        }

        std::thread::id server_thread = std::this_thread::get_id();
        bool off_thread = false;
    };

    bool BringsFifo(unsigned char status)
    {
        return status == Status::StatusFifo || status == Status::StatusFifoBA || status == Status::StatusFifoBB;
    }

    std::size_t Waits(const SimulatedPciCard& card)
    {
        return card.Calls({"ioctl 3 I"}).size();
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

    SimulatedPciCard card;
    card.AddNode("/dev/tarvopci0");
    card.SetWaitUnit(2us);
    InstalledCard installed(card);

    boost::asio::io_context io;
    {
        fuzz::RoutingServer server;
        auto resource = boost::make_shared<PciResource>(io, server, 1);
        server.resource = resource;

        // Runs the server loop here until `done`; false after the deadline.
        auto run_until = [&](const std::function<bool()>& done) {
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            while (!done())
            {
                if (std::chrono::steady_clock::now() > deadline)
                    return false;
                io.restart();
                io.run_one_for(1ms);
            }
            return true;
        };

        OpenRequest request;
        request.address = "/dev/tarvopci0";
        request.type = KindPci;
        resource->Open(request);
        fuzz::Check(run_until([&] { return !server.open_results.empty(); }),
                    "the PCI resource never reported its open");
        fuzz::Check(!server.open_results[0].second, "the simulated card did not open");

        auto make = [&] { return boost::make_shared<Client>(io, server); };
        const auto holder = make(), messages = make(), records = make(), interrupts = make(), bystander = make();
        const boost::shared_ptr<Client> all[] = {holder, messages, records, interrupts, bystander};
        for (const auto& client : all)
            client->Session().Link(1);
        messages->Type("\x1bM");
        records->Type("\x1b" "D");
        interrupts->Type("\x1bI");
        holder->Type("\033CAA\r");
        fuzz::Check(run_until([&] { return card.Written() == "AA\r"; }),
                    "the holder's first command never reached the card");

        std::string fifo_bytes;
        std::string expected_records;
        std::string expected_interrupts;
        std::size_t steps = 0;
        const std::size_t waits_before = Waits(card);
        bool fifo_only = false;
        while (provider.remaining_bytes() > 0 && steps < 32)
        {
            ++steps;
            switch (provider.ConsumeIntegralInRange(0, 5))
            {
            case 0:
            case 1:
            {
                // A status that may or may not bring FIFO bytes.
                const unsigned char status = provider.ConsumeBool()
                                                 ? provider.PickValueInArray({0x00, 0xBA, 0xBB})
                                                 : provider.ConsumeIntegral<unsigned char>();
                const std::string bytes = provider.ConsumeRandomLengthString(BasicPciImplementation::MaxTransfer);
                if (status == Status::StatusBlock)
                {
                    card.Block(bytes);
                    std::string block = bytes.substr(0, BasicPciImplementation::MaxTransfer);
                    block.resize(BasicPciImplementation::MaxTransfer, '\0');
                    expected_records += block;
                }
                else if (BringsFifo(status))
                {
                    card.Reply(status, bytes);
                    fifo_bytes += bytes;
                }
                else
                {
                    card.Interrupt(status);
                    expected_interrupts += static_cast<char>(status);
                }
                break;
            }
            case 2:
            {
                const std::string block = provider.ConsumeRandomLengthString(600);
                card.Block(block);
                std::string delivered = block.substr(0, BasicPciImplementation::MaxTransfer);
                delivered.resize(BasicPciImplementation::MaxTransfer, '\0');
                expected_records += delivered;
                break;
            }
            case 3:
            {
                const std::string bytes = provider.ConsumeRandomLengthString(64);
                card.FifoOnly(bytes);
                fifo_bytes += bytes;
                fifo_only = true;
                break;
            }
            case 4:
            {
                // The holder sends another command (it waits for the device like any other).
                std::string command = provider.ConsumeRandomLengthString(32);
                for (char& c : command)
                    if (c == '\x1b' || c == '\r' || c == ';')
                        c = ' ';
                holder->Type(command + "\r");
                break;
            }
            default:
                card.FailWrite(provider.ConsumeBool());
                break;
            }
        }

        // Every event has been routed once the read thread has come back for
        // that many more status waits, and two more (which drain a FIFO left over).
        const std::size_t events = steps + (fifo_only ? 1 : 0);
        fuzz::Check(run_until([&] { return Waits(card) >= waits_before + events + 3; }),
                    "the PCI resource stopped reading");
        fuzz::Check(run_until([&] { return Waits(card) >= waits_before + events + 5; }),
                    "the PCI resource stopped reading");

        for (const auto& client : all)
            fuzz::Check(!client->off_thread, "a client was reached off the server thread");
        fuzz::Check(bystander->Output().empty(), "a linked client that asked for nothing got bytes",
                    fuzz::Printable(bystander->Output()));
        fuzz::Check(interrupts->Output() == expected_interrupts, "interrupt statuses went astray",
                    "got " + fuzz::Printable(interrupts->Output()) + "\nexpected " +
                        fuzz::Printable(expected_interrupts));
        fuzz::Check(records->Output() == expected_records, "data blocks went astray",
                    "got " + fuzz::Printable(records->Output()) + "\nexpected " + fuzz::Printable(expected_records));
        const std::size_t text = holder->Output().size() + messages->Output().size();
        const bool has_marker = fuzz::MayHoldMarker(fifo_bytes);
        fuzz::Check(text <= fifo_bytes.size() && (has_marker || text == fifo_bytes.size()),
                    "FIFO bytes were lost or duplicated",
                    "card sent " + fuzz::Printable(fifo_bytes) + "\nholder got " +
                        fuzz::Printable(holder->Output()) + "\nmessages got " + fuzz::Printable(messages->Output()));

        // Let go the way the registry does, and wait until the resource and its threads are gone.
        server.open_results.clear();
        server.resource.reset();
        resource->Close();
        const boost::weak_ptr<Resource> weak = resource;
        resource.reset();
        for (const auto& client : all)
            client->Close();
        fuzz::Check(run_until([&] { return weak.expired(); }), "the closed PCI resource never went away");
        io.restart();
        io.poll();
    }
    return 0;
}
