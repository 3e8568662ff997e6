#include "broker/resource.hpp"

#include "broker/open_request.hpp"
#include "broker/request.hpp"
#include "fakes.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

// What a client receives from the read side, and how: a listener's session is
// in cooked mode and holds a stand-in device of its own, so the way the session
// treats each delivery shows the delivery's flags. A binary piece makes it let
// go of the device before the bytes go out; solicited text that ends a reply
// makes it let go after them; unsolicited bytes (and solicited text that ends
// no reply) leave it holding.

namespace
{
    using fakes::FakeRequestor;
    using fakes::FakeResource;
    using fakes::FakeServer;
    using fakes::TestResource;
    using Strings = std::vector<std::string>;

    struct Event
    {
        char who;
        bool release;
        std::string bytes;
    };

    // One delivery as a client saw it. how: 'b' binary, 'e' solicited text
    // ending a reply, '-' anything else.
    struct Got
    {
        char who;
        char how;
        std::string bytes;

        bool operator==(const Got& other) const
        {
            return who == other.who && how == other.how && bytes == other.bytes;
        }
    };

    std::ostream& operator<<(std::ostream& out, const Got& got)
    {
        out << got.who << ' ' << got.how << " \"";
        for (const unsigned char c : got.bytes)
        {
            if (c >= 0x20 && c < 0x7F && c != '\\')
                out << c;
            else
            {
                static const char* const digits = "0123456789abcdef";
                out << "\\x" << digits[c >> 4] << digits[c & 0xF];
            }
        }
        return out << '"';
    }

    class Listener;

    class Stand : public FakeResource
    {
    public:
        Stand(boost::asio::io_context& io_, ServerInterface& server_, Listener& owner_)
            : FakeResource(io_, server_, 99), owner(owner_)
        {
        }
        void Release() override;

    private:
        Listener& owner;
    };

    class Listener : public FakeRequestor
    {
    public:
        Listener(boost::asio::io_context& io_, ServerInterface& server_, char who_, std::vector<Event>& log_)
            : FakeRequestor(io_, server_), who(who_), log(log_),
              stand(boost::make_shared<Stand>(io_, server_, *this)), token(fakes::DataRequest("?"))
        {
        }

        void Write(const unsigned char* bytes, unsigned count) override
        {
            FakeRequestor::Write(bytes, count);
            log.push_back({who, false, fakes::Text(bytes, count)});
            // After a binary piece the session has let go: hold again for the next piece.
            if (!holding)
                Hold();
        }

        void Released()
        {
            if (!quiet)
                log.push_back({who, true, {}});
            holding = false;
        }

        // Before each chunk: a fresh reply scanner, and the stand-in held again.
        void Rearm()
        {
            quiet = true;
            Session().Reset();
            quiet = false;
            Hold();
        }

    private:
        void Hold()
        {
            Session().Grant(token, stand);
            holding = true;
        }

        char who;
        std::vector<Event>& log;
        boost::shared_ptr<Stand> stand;
        boost::shared_ptr<Request> token;
        bool holding = false;
        bool quiet = false;
    };

    void Stand::Release()
    {
        FakeResource::Release();
        owner.Released();
    }

    // A release just before a client's bytes belongs to them (binary); one just
    // after them, and not claimed so, ends their reply.
    std::vector<Got> Decode(const std::vector<Event>& log)
    {
        const auto same = [&](std::size_t i, std::size_t k, bool release) {
            return k < log.size() && log[k].release == release && log[k].who == log[i].who;
        };
        std::vector<Got> got;
        for (std::size_t i = 0; i < log.size(); ++i)
        {
            if (log[i].release)
                continue;
            char how = '-';
            if (i > 0 && same(i, i - 1, true))
                how = 'b';
            else if (same(i, i + 1, true) && !same(i, i + 2, false))
                how = 'e';
            got.push_back({log[i].who, how, log[i].bytes});
        }
        return got;
    }

    std::string Bytes(std::initializer_list<int> values)
    {
        std::string text;
        for (const int value : values)
            text += static_cast<char>(value);
        return text;
    }

    // The first four bytes of a data record whose length field reads `length`.
    std::string Head(unsigned length, int start = 0x80)
    {
        return Bytes({start, 0x00, static_cast<int>(length & 0xFF), static_cast<int>(length >> 8)});
    }

    std::string Fill(std::size_t count, char byte) { return std::string(count, byte); }

    // A record of length field 24: 25 bytes in the stream, arriving as 10 and 15.
    const std::string split = Head(24) + Fill(21, 's');
    const std::string split_first = split.substr(0, 10);
    const std::string split_rest = split.substr(10);
    // 40 bytes with 40 in the length field.
    const std::string datagram = Head(40) + Fill(36, 'd');

    struct StreamRow
    {
        const char* name;
        int kind;
        char holder;  // 'c' cooked, 'r' raw, 0 none
        std::vector<std::string> chunks;
        std::vector<Got> expected;
        int record_state = 0;  // the parser's state afterwards
        bool record_seen = false;
    };

    class ReplyStreamTest : public ::testing::Test
    {
    protected:
        // The server keeps closed requestors, whose timers must go before the io_context.
        boost::asio::io_context io;
        FakeServer server;
        std::vector<Event> log;

        void Drain() { fakes::Drain(io); }

        boost::shared_ptr<Listener> Make(char who, const char* mode)
        {
            auto listener = boost::make_shared<Listener>(io, server, who, log);
            listener->Type(mode);
            listener->Rearm();
            return listener;
        }

        void Subscribe(TestResource& resource, const boost::shared_ptr<Requestor>& client,
                       std::initializer_list<int> actions)
        {
            auto request = boost::make_shared<Request>(*actions.begin(), client);
            for (auto action = actions.begin() + 1; action != actions.end(); ++action)
                request->PushAction(*action);
            resource.PostRequest(request);
            Drain();
        }
    };

    TEST_F(ReplyStreamTest, ChunksReachTheHolderAndTheSubscribersByTheirFraming)
    {
        const std::string record20 = Head(20) + Fill(16, 'r') + ":";
        const std::vector<StreamRow> rows = {
            {"plain reply text goes to the holder in one piece", KindTcp, 'c', {"1234\r\n:"},
             {{'H', 'e', "1234\r\n:"}}},
            {"message characters go to the M subscribers after the holder's text", KindTcp, 'c',
             {"12\xC8\xE9\r\n:"}, {{'H', 'e', "12\r\n:"}, {'M', '-', "Hi"}}},
            {"without a holder reply text goes to the M subscribers, unsolicited", KindTcp, 0, {"1234\r\n:"},
             {{'M', '-', "1234\r\n:"}}},
            {"without a holder the text goes before the chunk's message", KindTcp, 0, {"ok\xC8\xE9"},
             {{'M', '-', "ok"}, {'M', '-', "Hi"}}},
            {"a record of length 20 takes the ':' after it; the CR is text", KindTcp, 'c', {record20 + "\r"},
             {{'H', 'b', record20}, {'H', '-', "\r"}}},
            {"a record of length 0x0100 ends after 257 bytes, whatever they hold", KindTcp, 'c',
             {Head(256) + Fill(253, '\xC8') + "OK"}, {{'H', 'b', Head(256) + Fill(253, '\xC8')}, {'H', '-', "OK"}}},
            {"a record split 10/15 arrives as text, then as binary", KindTcp, 'c', {split_first, split_rest},
             {{'H', '-', split_first}, {'H', 'b', split_rest}}},
            {"text before a record leaves with it, as binary", KindTcp, 'c', {"ab" + Head(4) + "z"},
             {{'H', 'b', "ab" + Head(4) + "z"}}},
            {"a record without a holder goes to the M subscribers with the text", KindTcp, 0, {record20 + "\r"},
             {{'M', '-', record20 + "\r"}}},
            {"length field 0 ends the record after it", KindTcp, 'c', {Head(0) + "OK\r\n:"},
             {{'H', 'b', Head(0)}, {'H', 'e', "OK\r\n:"}}},
            {"length field 1 ends the record after it", KindTcp, 'c', {Head(1) + "OK\r\n:"},
             {{'H', 'b', Head(1)}, {'H', 'e', "OK\r\n:"}}},
            {"length field 3 ends the record after it", KindTcp, 'c', {Head(3) + "OK\r\n:"},
             {{'H', 'b', Head(3)}, {'H', 'e', "OK\r\n:"}}},
            {"length field 4 takes one byte more", KindTcp, 'c', {Head(4) + "OK\r\n:"},
             {{'H', 'b', Head(4) + "O"}, {'H', 'e', "K\r\n:"}}},
            {"a raw holder gets the chunk unparsed", KindTcp, 'r', {"\xC8" + Head(20) + "ab"},
             {{'H', '-', "\xC8" + Head(20) + "ab"}}},
            {"zero bytes deliver nothing to a raw holder", KindTcp, 'r', {""}, {}},
            {"zero bytes deliver nothing and keep the parser's state", KindTcp, 'c', {split_first, "", split_rest},
             {{'H', '-', split_first}, {'H', 'b', split_rest}}},
            {"the marker cut drops the marker line and the chunk's messages", KindTcp, 'c',
             {Bytes({0x50, 0x11, 0x01, 'a', 0xC8, 'b', 0x00, 'z', 'O', 'K'})}, {{'H', '-', "OK"}}},
            {"a ':' before the marker keeps the reply whole", KindTcp, 'c',
             {Bytes({':', 0x50, 0x11, 0x01, 'a', 'b', 0x00, 'z', 'O', 'K', 0xC8})},
             {{'H', '-', Bytes({':', 0x50, 0x11, 0x01, 'a', 'b', 0x00, 'z', 'O', 'K'})}, {'M', '-', "H"}}},
            {"a ':' after the marker does not keep it", KindTcp, 'c',
             {Bytes({0x50, 0x11, 0x01, ':', 0x00, 'x', 'O'})}, {{'H', '-', "O"}}},
            {"a marker without a zero byte removes no more than the reply holds", KindTcp, 'c',
             {Bytes({'x', 0x50, 0x11, 0x01, 'y'})}, {}},
            {"a marker after the first zero byte is not cut", KindTcp, 'c', {Bytes({'a', 0x00, 0x50, 0x11, 0x01})},
             {{'H', '-', Bytes({'a', 0x00, 0x50, 0x11, 0x01})}}},
            {"the marker cut also applies without a holder", KindTcp, 0,
             {Bytes({0x50, 0x11, 0x01, 0x00, 'z', 'O', 'K', 0xC8})}, {{'M', '-', "OK"}}},
            {"interrupt-like bytes on TCP are text and messages", KindTcp, 'c', {Bytes({0x01, 0xA5, 0xB6, 0x0D})},
             {{'H', '-', "\x01\r"}, {'M', '-', "%6"}}},
            {"TCP: a datagram-sized record is stream and stays open", KindTcp, 'c', {datagram},
             {{'H', '-', datagram}}, 4},
            {"UDP: a data-record datagram goes whole to the D subscribers", KindUdp, 'c', {datagram},
             {{'D', '-', datagram}}, 0, true},
            {"UDP: 41 bytes with 40 in the length field are one record in the stream", KindUdp, 'c',
             {Head(40, 0x87) + Fill(37, 'd')}, {{'H', 'b', Head(40, 0x87) + Fill(37, 'd')}}},
            {"UDP: an interrupt datagram loses its first and last byte", KindUdp, 'c',
             {Bytes({0x01, 0xA5, 0xB6, 0x0D})}, {{'I', '-', "\xA5\xB6"}}},
            {"UDP: 18 bytes starting with 1 are still an interrupt", KindUdp, 'c', {"\x01" + Fill(16, 'i') + "\r"},
             {{'I', '-', Fill(16, 'i')}}},
            {"UDP: 19 bytes starting with 1 are text", KindUdp, 'c', {"\x01" + Fill(17, 't') + "\r"},
             {{'H', '-', "\x01" + Fill(17, 't') + "\r"}}},
            {"UDP: the two bytes 1, CR are text", KindUdp, 'c', {"\x01\r"}, {{'H', '-', "\x01\r"}}},
            {"UDP: 18 bytes with 18 in the length field are parsed and open a record", KindUdp, 'c',
             {Head(18) + Fill(14, 'q')}, {{'H', '-', Head(18) + Fill(14, 'q')}}, 4},
            {"UDP: an empty datagram delivers nothing and keeps the parser's state", KindUdp, 'c',
             {split_first, "", split_rest}, {{'H', '-', split_first}, {'H', 'b', split_rest}}},
            {"UDP: a data-record datagram between the pieces of a stream record", KindUdp, 'c',
             {split_first, datagram, split_rest},
             {{'H', '-', split_first}, {'D', '-', datagram}, {'H', 'b', split_rest}}, 0, true},
        };

        for (const auto& row : rows)
        {
            SCOPED_TRACE(row.name);
            log.clear();
            const auto resource = boost::make_shared<TestResource>(io, server, 1, row.kind);
            const auto h = Make('H', row.holder == 'r' ? "\033R" : "\033C");
            const auto m = Make('M', "\033C");
            const auto d = Make('D', "\033C");
            const auto i = Make('I', "\033C");
            Subscribe(*resource, h, {Request::Link});
            Subscribe(*resource, m, {Request::MessagesOn});
            Subscribe(*resource, d, {Request::DataRecordsOn});
            Subscribe(*resource, i, {Request::InterruptsOn});
            if (row.holder != 0)
                resource->SetHolder(h);

            for (const auto& chunk : row.chunks)
            {
                for (const auto& listener : {h, m, d, i})
                    listener->Rearm();
                resource->Receive(chunk);
            }
            EXPECT_EQ(Decode(log), row.expected);
            EXPECT_EQ(resource->RecordState(), row.record_state);
            EXPECT_EQ(resource->DataRecordSeen(), row.record_seen);
            EXPECT_EQ(resource->reads_started, static_cast<int>(row.chunks.size())) << "one read after each chunk";
            EXPECT_EQ(resource->Holder(), row.holder != 0 ? h : nullptr) << "a listener never releases the resource";
        }
    }

    // A release caused by a delivery does not redirect the rest of the chunk,
    // and the next holder is granted only after the chunk.
    TEST_F(ReplyStreamTest, AReleaseDuringAChunkLeavesTheRestWithTheSameHolder)
    {
        const auto resource = boost::make_shared<TestResource>(io, server, 1);
        const auto holder = boost::make_shared<FakeRequestor>(io, server);
        const auto next = boost::make_shared<FakeRequestor>(io, server);
        const auto subscriber = boost::make_shared<FakeRequestor>(io, server);
        for (const auto& client : {holder, next})
        {
            client->Type("\033C");
            Subscribe(*resource, client, {Request::Link});
        }
        Subscribe(*resource, subscriber, {Request::MessagesOn});
        resource->PostRequest(fakes::DataRequest("R\r", holder));
        resource->PostRequest(fakes::DataRequest("N\r", next));
        Drain();
        ASSERT_EQ(resource->Holder(), holder);

        const std::string record = Head(20) + Fill(17, 'r');
        resource->Receive(record + "ab\r\n:");
        EXPECT_EQ(holder->writes, (Strings{record, "ab\r\n:"}));
        EXPECT_TRUE(subscriber->writes.empty());
        EXPECT_TRUE(next->writes.empty());
        EXPECT_EQ(resource->releases, 1);
        EXPECT_EQ(resource->device_writes, Strings{"R\r"});

        Drain();
        EXPECT_EQ(resource->Holder(), next);
        EXPECT_EQ(resource->device_writes, (Strings{"R\r", "N\r"}));
    }

    TEST_F(ReplyStreamTest, DeliveryToASetSkipsAndForgetsClientsThatHaveGone)
    {
        const auto resource = boost::make_shared<TestResource>(io, server, 1);
        const auto kept = boost::make_shared<FakeRequestor>(io, server);
        auto gone = boost::make_shared<FakeRequestor>(io, server);
        Subscribe(*resource, kept, {Request::MessagesOn});
        Subscribe(*resource, gone, {Request::MessagesOn});
        gone.reset();
        EXPECT_EQ(resource->Members(), "L0 M2 D0 I0");

        resource->Receive("tick");
        EXPECT_EQ(kept->writes, Strings{"tick"});
        EXPECT_EQ(resource->Members(), "L0 M1 D0 I0");
    }

    TEST_F(ReplyStreamTest, AReadErrorClosesEveryLinkedAndSubscribedClientAndDropsTheResource)
    {
        const auto resource = boost::make_shared<TestResource>(io, server, 4);
        const auto linked = boost::make_shared<FakeRequestor>(io, server);
        const auto subscriber = boost::make_shared<FakeRequestor>(io, server);
        const auto everywhere = boost::make_shared<FakeRequestor>(io, server);
        const auto bystander = boost::make_shared<FakeRequestor>(io, server);
        Subscribe(*resource, linked, {Request::Link});
        Subscribe(*resource, subscriber, {Request::InterruptsOn});
        Subscribe(*resource, everywhere,
                  {Request::Link, Request::MessagesOn, Request::DataRecordsOn, Request::InterruptsOn});

        resource->ReadFails(boost::asio::error::connection_reset);
        EXPECT_TRUE(linked->IsClosed());
        EXPECT_TRUE(subscriber->IsClosed());
        EXPECT_TRUE(everywhere->IsClosed());
        EXPECT_FALSE(bystander->IsClosed());
        EXPECT_EQ(resource->reads_started, 0) << "no read after an error";

        Drain();
        EXPECT_EQ(server.closed_ids, std::vector<int>{4});
    }

    TEST_F(ReplyStreamTest, AReadErrorDropsAResourceNobodyUses)
    {
        const auto resource = boost::make_shared<TestResource>(io, server, 2);
        resource->ReadFails();
        Drain();
        EXPECT_EQ(server.closed_ids, std::vector<int>{2});
    }
}
