/*
 * Tests UdpResource, which reads whole datagrams from a controller over UDP. The table test checks
 * the two static classifiers on raw bytes alone. The fixture opens a resource toward a loopback
 * socket that plays the controller, and each test subscribes FakeRequestor clients through posted
 * requests, sends datagrams and checks what each client got. A test must let the controller
 * receive a datagram before it sends one, since only that fills resource_end.
 */
#include "broker/udp_resource.hpp"

#include "broker/open_request.hpp"
#include "broker/request.hpp"
#include "data_records.hpp"
#include "fakes.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <vector>

// Whole datagrams from a UDP controller: data records and interrupts go to
// their subscribers, every other datagram is a piece of the reply stream.

namespace
{
    namespace asio = boost::asio;
    using asio::ip::udp;
    using fakes::FakeRequestor;
    using fakes::FakeServer;
    using Clock = std::chrono::steady_clock;

    using records::Bytes;
    using records::Fill;
    using records::Head;

    struct FramingRow
    {
        const char* name;
        std::string datagram;
        char kind;  // 'r' data record, 'i' interrupt, '-' a piece of the stream
    };

    TEST(UdpResourceFraming, ADatagramIsToldByItsLengthAndItsFirstBytes)
    {
        // Each row is put to both classifiers, so no datagram may count as both. A record needs a
        // length field equal to the datagram's size and at least 19 bytes, so 18 bytes with a
        // matching field is not one. A matching 20-byte datagram that starts with 1 is a record,
        // not an interrupt. Rows of 3, 4 and 18 bytes that start with 1 are interrupts; those of 2
        // and 19 bytes are not.
        const std::vector<FramingRow> rows = {
            {"40 bytes with 40 in the length field", Head(40) + Fill(36, 'd'), 'r'},
            {"19 bytes with 19, the shortest record", Head(19) + Fill(15, 'd'), 'r'},
            {"20 bytes with 20 that start with 1", Head(20, 0x01) + Fill(16, 'd'), 'r'},
            {"18 bytes with 18 and a record's start byte", Head(18) + Fill(14, 'q'), '-'},
            {"41 bytes with 40", Head(40, 0x87) + Fill(37, 'd'), '-'},
            {"40 bytes with 40 in the wrong byte order", Bytes({0x80, 0x00, 0x00, 40}) + Fill(36, 'd'), '-'},
            {"4 bytes that start with 1", Bytes({0x01, 0xA5, 0xB6, 0x0D}), 'i'},
            {"3 bytes that start with 1", Bytes({0x01, 0x05, 0x0D}), 'i'},
            {"18 bytes that start with 1", "\x01" + Fill(16, 'i') + "\r", 'i'},
            {"19 bytes that start with 1", "\x01" + Fill(17, 't') + "\r", '-'},
            {"the two bytes 1, CR", "\x01\r", '-'},
            {"4 bytes that start with 2", Bytes({0x02, 0xA5, 0xB6, 0x0D}), '-'},
            {"nothing", "", '-'},
        };
        for (const auto& row : rows)
        {
            SCOPED_TRACE(row.name);
            // The classifiers take unsigned bytes and an unsigned count, so the string's storage
            // is viewed as such; the empty row passes a count of 0.
            const auto* bytes = reinterpret_cast<const unsigned char*>(row.datagram.data());
            const auto count = static_cast<unsigned>(row.datagram.size());
            EXPECT_EQ(UdpResource::IsDataRecord(bytes, count), row.kind == 'r');
            EXPECT_EQ(UdpResource::IsInterrupt(bytes, count), row.kind == 'i');
        }
    }

    // A UDP resource talking to a controller on loopback that the test plays.
    class UdpResourceTest : public ::testing::Test
    {
    protected:
        // The server keeps closed requestors, whose timers must go before the io_context.
        asio::io_context io;
        FakeServer server;
        // Port 0 lets the system pick a free port, which SetUp reads back from local_endpoint to
        // aim the resource at it.
        udp::socket controller{io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
        // Written only by ControllerReceives with the sender's address; until then it holds a
        // default endpoint.
        udp::endpoint resource_end;
        boost::shared_ptr<UdpResource> resource = boost::make_shared<UdpResource>(io, server, 1);

        void SetUp() override
        {
            OpenRequest request;
            request.address = "127.0.0.1";
            request.port = controller.local_endpoint().port();
            request.type = KindUdp;
            resource->Open(request);
            // Open reports its result to the server rather than returning it, so the loop runs
            // until one arrives; an error_code that tests false in second means it opened.
            ASSERT_TRUE(RunUntil([&] { return !server.open_results.empty(); }));
            ASSERT_FALSE(server.open_results[0].second) << server.open_results[0].second.message();
        }

        void TearDown() override
        {
            resource->Close();
            fakes::Drain(io);
            server.open_results.clear();
        }

        // Waits, bounded, while the loop runs.
        template <typename Condition>
        bool RunUntil(Condition done)
        {
            const auto end = Clock::now() + std::chrono::seconds(5);
            while (!done() && Clock::now() < end)
            {
                // run_one_for returns at once on a loop that ran out of work and stopped, so each
                // 5 ms slice restarts it first; the whole wait stops after 5 s.
                io.restart();
                io.run_one_for(std::chrono::milliseconds(5));
            }
            // Checked once more so that a result reached in the last slice still counts.
            return done();
        }

        // The next datagram the controller receives; it answers to where that came from.
        std::string ControllerReceives()
        {
            // A datagram longer than 512 bytes would be cut to fit; the ones sent here are
            // shorter.
            char buffer[512];
            std::size_t got = 0;
            bool done = false;
            controller.async_receive_from(asio::buffer(buffer), resource_end,
                                          [&](const boost::system::error_code&, std::size_t count) {
                                              got = count;
                                              done = true;
                                          });
            if (!RunUntil([&] { return done; }))
            {
                ADD_FAILURE() << "the controller received nothing";
                // The handler writes into this call's locals, so on timeout the receive is
                // cancelled and its handler awaited before returning.
                controller.cancel();
                RunUntil([&] { return done; });
            }
            return std::string(buffer, got);
        }

        void ControllerSends(const std::string& datagram)
        {
            controller.send_to(asio::buffer(datagram), resource_end);
        }

        boost::shared_ptr<FakeRequestor> Client(Request::Action action)
        {
            auto client = boost::make_shared<FakeRequestor>(io, server);
            // The request names the client as its requestor; the returned pointer lets the test
            // read what the resource wrote to it.
            resource->PostRequest(boost::make_shared<Request>(action, client));
            return client;
        }
    };

    TEST_F(UdpResourceTest, FramedDatagramsGoToTheirSubscribersAndLeaveTheStreamAsItWas)
    {
        const auto holder = Client(Request::Link);
        const auto m = Client(Request::MessagesOn);
        const auto d = Client(Request::DataRecordsOn);
        const auto i = Client(Request::InterruptsOn);
        holder->Type("\033C");
        resource->PostRequest(fakes::DataRequest("MG\r", holder));
        // The Link holder's data request is what reaches the controller first here, giving it the
        // resource's address to reply to.
        ASSERT_EQ(ControllerReceives(), "MG\r");

        // A stream record of 25 bytes arrives in two datagrams, with framed ones between them.
        const std::string record = Head(24) + Fill(21, 's');
        const std::string datagram_record = Head(40) + Fill(36, 'd');
        // The two pieces of the reply have a framed record and an interrupt between them; the
        // holder must still get the pieces joined in order, and each subscriber only its own
        // datagram.
        ControllerSends(record.substr(0, 10));
        ControllerSends(datagram_record);
        ControllerSends(Bytes({0x01, 0xA5, 0xB6, 0x0D}));
        ControllerSends(record.substr(10));
        ControllerSends("\xC8\xE9");
        // The message comes last; once its subscriber has it, every datagram sent before it has
        // been handled.
        ASSERT_TRUE(RunUntil([&] { return m->Output() == "Hi"; }));

        EXPECT_EQ(holder->Output(), record);
        EXPECT_EQ(d->Output(), datagram_record);
        // The interrupt subscriber gets the bytes between the leading 1 and the closing CR: 4
        // bytes in, 2 out.
        EXPECT_EQ(i->Output(), "\xA5\xB6");

        // Data records have come: the close text stops them too.
        resource->Close();
        EXPECT_EQ(ControllerReceives(), "DR0;IHS=>-1\r");
    }

    // A record that cannot be passed on (no memory for a subscriber's copy) is
    // lost, and the controller is still read from.
    TEST_F(UdpResourceTest, ARecordThatCannotBePassedOnLeavesTheControllerRead)
    {
        const auto holder = Client(Request::Link);
        const auto d = Client(Request::DataRecordsOn);
        const auto m = Client(Request::MessagesOn);
        holder->Type("\033C");
        resource->PostRequest(fakes::DataRequest("MG\r", holder));
        ASSERT_EQ(ControllerReceives(), "MG\r");

        const std::string lost = Head(40) + Fill(36, 'l');
        const std::string kept = Head(40) + Fill(36, 'k');
        // The messages after each record show that it was handled.
        d->fail_writes = true;
        ControllerSends(lost);
        ControllerSends("\xC8\xE9");
        ASSERT_TRUE(RunUntil([&] { return m->Output() == "Hi"; }));
        d->fail_writes = false;
        ControllerSends(kept);
        ControllerSends("\xC8\xE9");
        EXPECT_TRUE(RunUntil([&] { return m->Output() == "HiHi"; }));
        // Only the kept record is there, so the lost one was dropped rather than held and
        // delivered later.
        EXPECT_EQ(d->Output(), kept);
    }

    TEST_F(UdpResourceTest, WithoutADataRecordTheCloseTextOnlyStopsTheInterrupts)
    {
        const auto m = Client(Request::MessagesOn);
        const auto i = Client(Request::InterruptsOn);
        // With no Link holder, a direct write still reaches the controller and sets resource_end.
        resource->Write(reinterpret_cast<const unsigned char*>("EI\r"), 3);
        ASSERT_EQ(ControllerReceives(), "EI\r");
        ControllerSends(Bytes({0x01, 0xA5, 0xB6, 0x0D}));
        // No data record: too short, though its length field reads its length.
        const std::string stream = Head(18) + Fill(14, 'q');
        ControllerSends(stream);
        // Without a Link holder, the stream piece goes to the message subscriber instead.
        ASSERT_TRUE(RunUntil([&] { return m->Output() == stream; }));
        EXPECT_EQ(i->Output(), "\xA5\xB6");

        resource->Close();
        EXPECT_EQ(ControllerReceives(), "IHS=>-1\r");
    }
}
