#include "shell/pinger.hpp"

#include "broker/deadline_clock.hpp"
#include "fakes.hpp"
#include "held_lookups.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{
    using Bytes = std::vector<unsigned char>;
    using fakes::FakeRequestor;
    using fakes::FakeServer;
    using held::Lookups;

    // --- the wire format, without sockets ---------------------------------

    std::uint16_t ChecksumOf(unsigned char type, unsigned char code, std::uint16_t identifier,
                             std::uint16_t sequence, const Bytes& body)
    {
        IcmpHeader header;
        header.SetType(type);
        header.SetCode(code);
        header.SetIdentifier(identifier);
        header.SetSequenceNumber(sequence);
        header.SetChecksum(0xABCD);  // must not take part in the sum
        ComputeChecksum(header, body.data(), body.data() + body.size());
        return header.Checksum();
    }

    // Ones' complement sum over a whole packet, folded: 0xFFFF when its checksum is right.
    std::uint16_t FoldedSum(const std::string& packet)
    {
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < packet.size(); i += 2)
        {
            sum += static_cast<unsigned char>(packet[i]) << 8;
            if (i + 1 < packet.size())
                sum += static_cast<unsigned char>(packet[i + 1]);
        }
        while (sum >> 16)
            sum = (sum >> 16) + (sum & 0xFFFF);
        return static_cast<std::uint16_t>(sum);
    }

    TEST(PingerWire, ChecksumFollowsTheInternetChecksum)
    {
        struct Case
        {
            const char* what;
            unsigned char type, code;
            std::uint16_t identifier, sequence;
            Bytes body;
            std::uint16_t checksum;
        };
        const Case cases[] = {
            // RFC 1071's own worked example: 00 01 f2 03 f4 f5 f6 f7.
            {"rfc example", 0x00, 0x01, 0xF203, 0xF4F5, {0xF6, 0xF7}, 0x220D},
            {"no body", 8, 0, 0x1234, 1, {}, 0xE5CA},
            {"odd last byte is a high byte", 8, 0, 0, 0, {0x01}, 0xF6FF},
            // 0x2FFFF: the first fold still carries, the second must add it back.
            {"carry after the first fold", 0xFF, 0xFF, 0xFFFF, 0xFFFF, {0x00, 0x02}, 0xFFFD},
        };
        for (const auto& c : cases)
            EXPECT_EQ(ChecksumOf(c.type, c.code, c.identifier, c.sequence, c.body), c.checksum) << c.what;
    }

    TEST(PingerWire, EchoRequestBytes)
    {
        const std::string request = MakeEchoRequest(0x1234, 1);
        EXPECT_EQ(request, std::string("\x08\x00\x0a\xfb\x12\x34\x00\x01", 8) + "Tarvo Motion Control");

        for (const auto& [identifier, sequence] : {std::pair<std::uint16_t, std::uint16_t>{0, 0},
                                                   {0xFFFF, 0xFFFF}, {4321, 65535}, {1, 256}})
        {
            const std::string packet = MakeEchoRequest(identifier, sequence);
            ASSERT_EQ(packet.size(), 28u);
            EXPECT_EQ(FoldedSum(packet), 0xFFFF) << identifier << "/" << sequence;
            EXPECT_EQ((static_cast<unsigned char>(packet[4]) << 8) | static_cast<unsigned char>(packet[5]), identifier);
            EXPECT_EQ((static_cast<unsigned char>(packet[6]) << 8) | static_cast<unsigned char>(packet[7]), sequence);
        }
    }

    // A received packet: IPv4 header (with `options` bytes of options), ICMP header, body.
    struct Packet
    {
        unsigned char version = 4;
        unsigned char header_words = 5;  // header length / 4, as on the wire
        std::size_t options = 0;         // option bytes actually present
        unsigned char ttl = 64;
        std::array<unsigned char, 4> source{127, 0, 0, 1};
        unsigned char type = IcmpHeader::EchoReply;
        unsigned char code = 0;
        std::uint16_t identifier = 0x1234;
        std::uint16_t sequence = 7;
        std::string body = "Tarvo Motion Control";
        std::size_t cut = 0;  // bytes dropped from the end

        Bytes Build() const
        {
            Bytes bytes(20, 0);
            bytes[0] = static_cast<unsigned char>(version << 4 | header_words);
            bytes[8] = ttl;
            bytes[9] = 1;
            std::copy(source.begin(), source.end(), bytes.begin() + 12);
            bytes.insert(bytes.end(), options, 0x01);
            const unsigned char icmp[8] = {type, code, 0, 0,
                                           static_cast<unsigned char>(identifier >> 8),
                                           static_cast<unsigned char>(identifier),
                                           static_cast<unsigned char>(sequence >> 8),
                                           static_cast<unsigned char>(sequence)};
            bytes.insert(bytes.end(), icmp, icmp + 8);
            bytes.insert(bytes.end(), body.begin(), body.end());
            bytes.resize(bytes.size() - cut);
            return bytes;
        }
    };

    TEST(PingerWire, MatchingReplies)
    {
        struct Case
        {
            const char* what;
            Packet packet;
            bool matches;
            std::size_t icmp_bytes = 0;
            std::string source = {};
            unsigned ttl = 0;
            std::string pinged = "127.0.0.1";
        };
        auto with = [](auto change) {
            Packet packet;
            change(packet);
            return packet;
        };
        const Case cases[] = {
            {"plain reply", Packet{}, true, 28, "127.0.0.1", 64},
            {"header with options",
             with([](Packet& p) { p.header_words = 6, p.options = 4, p.ttl = 3; }), true, 28, "127.0.0.1", 3},
            {"longest header", with([](Packet& p) { p.header_words = 15, p.options = 40; }), true, 28, "127.0.0.1", 64},
            {"from the address pinged",
             with([](Packet& p) { p.source = {10, 1, 2, 3}, p.ttl = 255; }), true, 28, "10.1.2.3", 255, "10.1.2.3"},
            // Anyone can answer with the identifier and sequence of a ping to a host that is down.
            {"from another address", with([](Packet& p) { p.source = {10, 1, 2, 3}; }), false},
            {"code is not compared", with([](Packet& p) { p.code = 9; }), true, 28, "127.0.0.1", 64},
            {"short body", with([](Packet& p) { p.body = "x"; }), true, 9, "127.0.0.1", 64},
            {"our own request looped back", with([](Packet& p) { p.type = IcmpHeader::EchoRequest; }), false},
            {"destination unreachable", with([](Packet& p) { p.type = 3; }), false},
            {"another process's identifier", with([](Packet& p) { p.identifier = 0x1235; }), false},
            {"another cycle's or ping's sequence", with([](Packet& p) { p.sequence = 6; }), false},
            {"not IPv4", with([](Packet& p) { p.version = 6; }), false},
            {"header length below 20", with([](Packet& p) { p.header_words = 4; }), false},
            {"options cut short", with([](Packet& p) { p.header_words = 6, p.options = 2, p.body = ""; }), false},
            {"ICMP header cut short", with([](Packet& p) { p.body = "", p.cut = 1; }), false},
            {"nothing but an IPv4 header", with([](Packet& p) { p.body = "", p.cut = 8; }), false},
        };
        for (const auto& c : cases)
        {
            const Bytes bytes = c.packet.Build();
            const auto reply =
                MatchEchoReply(bytes.data(), bytes.size(), boost::asio::ip::make_address_v4(c.pinged), 0x1234, 7);
            ASSERT_EQ(reply.has_value(), c.matches) << c.what;
            if (!reply)
                continue;
            EXPECT_EQ(reply->icmp_bytes, c.icmp_bytes) << c.what;
            EXPECT_EQ(reply->source.to_string(), c.source) << c.what;
            EXPECT_EQ(reply->ttl, c.ttl) << c.what;
            EXPECT_EQ(reply->sequence, 7) << c.what;
        }
    }

    TEST(PingerWire, ReplyLine)
    {
        EchoReplyInfo reply;
        reply.icmp_bytes = 28;
        reply.source = boost::asio::ip::make_address_v4("127.0.0.1");
        reply.sequence = 1;
        reply.ttl = 64;
        EXPECT_EQ(EchoReplyLine(reply, 0), "28 bytes from 127.0.0.1: icmp_seq=1, ttl=64, time=0 ms\r\n");

        reply.icmp_bytes = 1480;
        reply.source = boost::asio::ip::make_address_v4("192.168.200.254");
        reply.sequence = 65535;
        reply.ttl = 255;
        EXPECT_EQ(EchoReplyLine(reply, 1234),
                  "1480 bytes from 192.168.200.254: icmp_seq=65535, ttl=255, time=1234 ms\r\n");
    }

    TEST(PingerWire, SequenceNumbersComeFromOneCounter)
    {
        const std::uint16_t first = Pinger::NextSequence();
        EXPECT_EQ(Pinger::NextSequence(), static_cast<std::uint16_t>(first + 1));
        EXPECT_EQ(Pinger::GetIdentifier(), static_cast<std::uint16_t>(::getpid()));
    }

    // --- real ICMP, inside a network namespace of the test's own ---------

    const char* const Silent = "198.51.100.1";     // routed into lo: sent, looped back, never answered
    const char* const NoRoute = "10.254.0.1";   // the send itself fails

    std::string ConfigureNetwork()
    {
        // Per thread: only this thread and the threads it starts (the resolver's) are moved.
        if (::unshare(CLONE_NEWNET) != 0)
            return std::string("no network namespace of our own (") + std::strerror(errno) + ")";
        // Never touch the machine's own network: the process (its main thread) must still be there.
        struct stat ours{}, process{};
        if (::stat("/proc/thread-self/ns/net", &ours) != 0 || ::stat("/proc/self/ns/net", &process) != 0 ||
            ours.st_ino == process.st_ino)
            return "the thread did not leave the machine's network namespace";
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0)
            return std::string("socket: ") + std::strerror(errno);
        auto fail = [fd](const char* what) {
            const std::string why = std::string(what) + ": " + std::strerror(errno);
            ::close(fd);
            return why;
        };
        auto in = [](const char* text) {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            ::inet_pton(AF_INET, text, &address.sin_addr);
            sockaddr result{};
            std::memcpy(&result, &address, sizeof address);
            return result;
        };

        ifreq lo{};
        std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
        if (::ioctl(fd, SIOCGIFFLAGS, &lo) != 0)
            return fail("get lo flags");
        lo.ifr_flags |= IFF_UP | IFF_RUNNING;
        if (::ioctl(fd, SIOCSIFFLAGS, &lo) != 0)
            return fail("bring lo up");

        // Address-configured lookups fail even for "127.0.0.1" while lo holds only that address.
        ifreq second{};
        std::strncpy(second.ifr_name, "lo:1", IFNAMSIZ - 1);
        second.ifr_addr = in("127.0.0.2");
        if (::ioctl(fd, SIOCSIFADDR, &second) != 0)
            return fail("add 127.0.0.2");

        rtentry route{};
        route.rt_dst = in("198.51.100.0");
        route.rt_genmask = in("255.255.255.0");
        route.rt_flags = RTF_UP;
        char device[] = "lo";
        route.rt_dev = device;
        if (::ioctl(fd, SIOCADDRT, &route) != 0)
            return fail("route 198.51.100.0/24 into lo");
        ::close(fd);
        return {};
    }

    // Runs body on a thread of its own in a fresh network namespace; returns why it could not.
    std::string InFreshNetwork(const std::function<void()>& body)
    {
        std::string why;
        std::thread worker([&] {
            why = ConfigureNetwork();
            if (!why.empty())
                return;
            try
            {
                body();
            }
            catch (const std::exception& e)
            {
                ADD_FAILURE() << "exception: " << e.what();
            }
        });
        worker.join();
        return why;
    }

// Variadic, so that commas in the lambda do not split it.
#define IN_FRESH_NETWORK(...)                                   \
    do                                                          \
    {                                                           \
        const std::string why = InFreshNetwork(__VA_ARGS__);    \
        if (!why.empty())                                       \
            GTEST_SKIP() << "needs root: " << why;              \
    } while (false)

    // One loop with its clients and pingers, on the deadline clock that the test drives: a cycle
    // ends only when the test moves the clock on.
    struct PingRun
    {
        PingRun() { DeadlineClock::Drive(); }

        // Declared before the loop, so it outlives the handlers that refer to it.
        FakeServer server;
        boost::asio::io_context io;

        boost::shared_ptr<FakeRequestor> Client() { return boost::make_shared<FakeRequestor>(io, server); }

        boost::weak_ptr<Pinger> Start(const std::string& host, int count, const boost::shared_ptr<Requestor>& client,
                                      NameLookup::Resolve resolve = {}, PingSlot slot = {})
        {
            auto pinger = boost::make_shared<Pinger>(io);
            if (resolve)
                pinger->SetResolve(std::move(resolve));
            pinger->Ping(host, count, client, std::move(slot));
            return pinger;
        }

        // Runs the loop until the condition holds; false after a generous while.
        bool RunUntil(const std::function<bool()>& condition)
        {
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(15);
            while (!condition() && std::chrono::steady_clock::now() < limit)
            {
                io.restart();  // it stops whenever it runs out of work
                io.run_for(std::chrono::milliseconds(5));
            }
            return condition();
        }

        // Moves the clock on and lets what has come due run; the driven clock's waits wake every
        // millisecond.
        void Advance(DeadlineClock::duration by)
        {
            DeadlineClock::Advance(by);
            io.restart();
            io.run_for(std::chrono::milliseconds(20));
        }

        // Runs until every pinger is done; false when they are not after a generous while.
        bool Finish()
        {
            io.restart();
            return RunUntil([this] { return io.stopped(); });
        }
    };

    constexpr std::chrono::milliseconds OneSecond{1000};
    constexpr std::chrono::milliseconds OneMillisecond{1};

    // The pinger has sent its request and waits for the echo (or for the end of the cycle).
    bool Waiting(const boost::weak_ptr<Pinger>& pinger)
    {
        const auto alive = pinger.lock();
        return alive && alive->ReceivesOutstanding() == 1;
    }

    // The icmp_seq of a loopback reply line, or -1 when the answer is no such line or its marker
    // ("~" on the final answer only) is wrong. The clock stands still between a request and its
    // loopback echo: every line shows "time=0 ms".
    long SequenceOf(std::string answer, bool final)
    {
        if (final != (!answer.empty() && answer.back() == '~'))
            return -1;
        if (final)
            answer.pop_back();
        const std::string head = "28 bytes from 127.0.0.1: icmp_seq=";
        const std::string tail = ", ttl=64, time=0 ms\r\n";
        if (answer.compare(0, head.size(), head) != 0 || answer.size() <= head.size() + tail.size() ||
            answer.compare(answer.size() - tail.size(), tail.size(), tail) != 0)
            return -1;
        const std::string digits = answer.substr(head.size(), answer.size() - head.size() - tail.size());
        if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 5)
            return -1;
        return std::stol(digits);
    }

    // One "ping" to the silent address from this client: "" when it runs (its answers come
    // later), else the last error of its error reply.
    std::string Ping(FakeRequestor& client)
    {
        const std::size_t before = client.writes.size();
        client.Type(std::string("ping ") + Silent + " -c 100\r");
        if (client.writes.size() == before)
            return "";
        return client.writes.back() == "\\" ? client.Session().LastError() : "reply " + client.writes.back();
    }

    const std::vector<std::string> ThreeTimeOuts = {"Request timed out\r\n", "Request timed out\r\n", "\\"};

    TEST(PingerNetwork, LoopbackAnswersOnceASecond)
    {
        IN_FRESH_NETWORK([] {
            PingRun run;
            auto client = run.Client();
            const auto pinger = run.Start("127.0.0.1", 3, client);
            // The first request leaves once the name is resolved; its echo is answered at once.
            ASSERT_TRUE(run.RunUntil([&] { return client->writes.size() == 1; })) << client->Output();
            for (std::size_t cycle = 1; cycle < 3; ++cycle)
            {
                // The next request leaves when the second is over, not before.
                run.Advance(OneSecond - OneMillisecond);
                EXPECT_EQ(client->writes.size(), cycle);
                run.Advance(OneMillisecond);
                ASSERT_TRUE(run.RunUntil([&] { return client->writes.size() == cycle + 1; })) << client->Output();
            }
            ASSERT_TRUE(run.Finish());
            EXPECT_TRUE(pinger.expired());

            ASSERT_EQ(client->writes.size(), 3u) << client->Output();
            std::vector<long> sequences;
            for (std::size_t i = 0; i < 3; ++i)
            {
                sequences.push_back(SequenceOf(client->writes[i], i == 2));
                EXPECT_NE(sequences.back(), -1) << client->writes[i];
            }
            EXPECT_EQ(sequences[1], (sequences[0] + 1) % 65536);
            EXPECT_EQ(sequences[2], (sequences[1] + 1) % 65536);
            EXPECT_EQ(client->Session().LastError(), "");
        });
    }

    TEST(PingerNetwork, CountsBelowTwoGiveOneCycle)
    {
        IN_FRESH_NETWORK([] {
            for (const int count : {1, 0, -5, std::numeric_limits<int>::min()})
            {
                PingRun run;
                auto client = run.Client();
                run.Start("127.0.0.1", count, client);
                ASSERT_TRUE(run.Finish());
                ASSERT_EQ(client->writes.size(), 1u) << count;
                EXPECT_NE(SequenceOf(client->writes[0], true), -1) << count << ": " << client->writes[0];
            }
        });
    }

    TEST(PingerNetwork, SilentHostTimesOutWithOneReceiveWaiting)
    {
        IN_FRESH_NETWORK([] {
            // Silent sees its own requests come back on the raw socket; NoRoute never sees a packet,
            // so its one receive stays waiting across every cycle.
            for (const char* host : {Silent, NoRoute})
            {
                SCOPED_TRACE(host);
                PingRun run;
                auto client = run.Client();
                const auto pinger = run.Start(host, 3, client);
                ASSERT_TRUE(run.RunUntil([&] { return Waiting(pinger); }));
                for (std::size_t cycle = 1; cycle <= 3; ++cycle)
                {
                    run.Advance(OneSecond - OneMillisecond);
                    EXPECT_EQ(client->writes.size(), cycle - 1) << client->Output();
                    run.Advance(OneMillisecond);
                    ASSERT_TRUE(run.RunUntil([&] { return client->writes.size() == cycle; })) << client->Output();
                    if (cycle < 3)
                    {
                        EXPECT_TRUE(Waiting(pinger)) << "exactly one receive waits";
                    }
                }
                ASSERT_TRUE(run.Finish());
                EXPECT_TRUE(pinger.expired());
                EXPECT_EQ(client->writes, ThreeTimeOuts);
                EXPECT_EQ(client->Session().LastError(), "Request timed out");
            }
        });
    }

    TEST(PingerNetwork, UnresolvableHost)
    {
        IN_FRESH_NETWORK([] {
            for (const char* host : {"no-such-host.invalid", "127.0.0.1.1"})
            {
                PingRun run;
                auto client = run.Client();
                const auto pinger = run.Start(host, 3, client);
                ASSERT_TRUE(run.Finish()) << host;
                EXPECT_TRUE(pinger.expired()) << host;
                EXPECT_EQ(client->writes, std::vector<std::string>{"\\"}) << host;
                EXPECT_EQ(client->Session().LastError(), "Ping Resolve failed") << host;
            }
        });
    }

    TEST(PingerNetwork, EndsSilentlyAtItsNextTimeOutOnceItsClientIsGone)
    {
        IN_FRESH_NETWORK([] {
            for (const bool closed : {false, true})
            {
                SCOPED_TRACE(closed ? "closed" : "released");
                PingRun run;
                auto client = run.Client();
                const boost::weak_ptr<FakeRequestor> watch = client;
                const auto pinger = run.Start(Silent, 10, client);
                ASSERT_TRUE(run.RunUntil([&] { return Waiting(pinger); }));
                run.Advance(OneSecond);
                ASSERT_TRUE(run.RunUntil([&] { return !client->writes.empty(); }));
                ASSERT_EQ(client->writes, std::vector<std::string>{"Request timed out\r\n"});
                if (closed)
                    client->Close();  // the server's list still holds it
                else
                    client.reset();

                // Nobody tells the pinger: it finds out when its cycle ends.
                run.Advance(OneSecond - OneMillisecond);
                EXPECT_FALSE(pinger.expired());
                run.Advance(OneMillisecond);
                ASSERT_TRUE(run.Finish());
                EXPECT_TRUE(pinger.expired());
                if (const auto still = watch.lock())
                {
                    EXPECT_EQ(still->writes.size(), 1u) << still->Output();
                }
                EXPECT_EQ(watch.expired(), !closed);
                run.server.closed.clear();  // its timer must go before the loop does
            }
        });
    }

    TEST(PingerNetwork, TwoPingsAtOnceTakeOnlyTheirOwnReplies)
    {
        IN_FRESH_NETWORK([] {
            PingRun run;
            auto alive = run.Client();
            auto silent = run.Client();
            auto also_alive = run.Client();
            run.Start("127.0.0.1", 3, alive);
            const auto silent_ping = run.Start(Silent, 3, silent);
            run.Start("127.0.0.1", 3, also_alive);
            // Every cycle: both loopback pings have their echo, the silent one still waits.
            for (std::size_t cycle = 1; cycle <= 3; ++cycle)
            {
                ASSERT_TRUE(run.RunUntil([&] {
                    return alive->writes.size() == cycle && also_alive->writes.size() == cycle &&
                           silent->writes.size() == cycle - 1 && Waiting(silent_ping);
                })) << alive->Output() << also_alive->Output() << silent->Output();
                run.Advance(OneSecond);
            }
            ASSERT_TRUE(run.Finish());

            // Both raw sockets see every echo reply: a shared (identifier, sequence) would let the
            // silent host's ping report the loopback's replies as its own.
            EXPECT_EQ(silent->writes, ThreeTimeOuts);

            std::set<long> seen;
            for (const auto& client : {alive, also_alive})
            {
                ASSERT_EQ(client->writes.size(), 3u) << client->Output();
                for (std::size_t i = 0; i < 3; ++i)
                {
                    const long sequence = SequenceOf(client->writes[i], i == 2);
                    EXPECT_NE(sequence, -1) << client->writes[i];
                    EXPECT_TRUE(seen.insert(sequence).second) << "icmp_seq " << sequence << " answered twice";
                }
            }
        });
    }

    // Every ping holds a raw socket and a 64 KiB buffer: one client, one client address and the
    // whole server may each run only so many, and a client's ping goes with the client.
    TEST(PingerNetwork, PingsAreBoundedPerClientPerAddressAndInAll)
    {
        IN_FRESH_NETWORK([] {
            PingRun run;
            PingCounter& pings = *run.server.pings;
            std::vector<boost::shared_ptr<FakeRequestor>> clients;
            // A ping the client is told nothing about yet (its answers come later), or the error
            // reply's last error.
            auto ping = [&](const std::string& address, std::uint16_t port) {
                clients.push_back(boost::make_shared<FakeRequestor>(run.io, run.server, address, port));
                return Ping(*clients.back());
            };

            // A ping that has ended holds nothing: the client may ping again.
            auto done = boost::make_shared<FakeRequestor>(run.io, run.server, "10.0.0.1", 999);
            done->Type("ping 127.0.0.1\r");
            EXPECT_TRUE(done->PingRunning());
            EXPECT_EQ(pings.Running(), 1);
            EXPECT_TRUE(run.RunUntil([&] { return !done->writes.empty() && pings.Running() == 0; }));
            EXPECT_NE(SequenceOf(done->Output(), true), -1) << done->Output();
            EXPECT_FALSE(done->PingRunning());
            EXPECT_EQ(Ping(*done), "");
            done->Close();
            EXPECT_TRUE(run.RunUntil([&] { return pings.Running() == 0; }));

            EXPECT_EQ(ping("10.0.0.1", 1000), "");
            EXPECT_EQ(Ping(*clients[0]), "ping already running");
            EXPECT_TRUE(clients[0]->PingRunning());
            for (std::uint16_t port = 1001; port < 1004; ++port)
                EXPECT_EQ(ping("10.0.0.1", port), "");
            EXPECT_EQ(ping("10.0.0.1", 1004), "too many pings running");
            EXPECT_FALSE(clients.back()->PingRunning());
            EXPECT_EQ(pings.RunningFrom("10.0.0.1"), PingCounter::MaxPerAddress);

            // Each address well below its own bound, the server at its.
            for (int i = PingCounter::MaxPerAddress; i < PingCounter::MaxRunning; ++i)
                EXPECT_EQ(ping("10.0.1." + std::to_string(i), 1000), "") << i;
            EXPECT_EQ(pings.Running(), PingCounter::MaxRunning);
            EXPECT_EQ(ping("10.0.2.1", 1000), "too many pings running");

            // A client that leaves takes its ping with it, and its place is free again.
            clients[0]->Close();
            EXPECT_FALSE(clients[0]->PingRunning());
            EXPECT_TRUE(run.RunUntil([&] { return pings.Running() < PingCounter::MaxRunning; }));
            EXPECT_EQ(pings.RunningFrom("10.0.0.1"), PingCounter::MaxPerAddress - 1);
            EXPECT_EQ(Ping(*clients[4]), "");

            for (const auto& client : clients)
                client->Close();
            run.io.restart();
            ASSERT_TRUE(run.Finish());
            EXPECT_EQ(pings.Running(), 0);
            EXPECT_EQ(clients[1]->Output(), "") << "no answer once closed";
            run.server.closed.clear();  // their timers must go before the loop does
        });
    }

    // --- name lookups, through a lookup that the test answers ---------------

    // Three pings of a name whose lookup hangs: a numeric ping and a ping of a name that answers
    // are served meanwhile; each hung one ends alone with the resolve failure at the limit, and
    // keeps its place in the count of pings until its lookup is over.
    TEST(PingerNetwork, AHungLookupHoldsUpOnlyItsOwnPing)
    {
        IN_FRESH_NETWORK([] {
            const int running_before = NameLookup::Running();
            const auto lookups = std::make_shared<Lookups>();
            PingRun run;
            PingCounter& pings = *run.server.pings;
            std::vector<boost::shared_ptr<FakeRequestor>> hung;
            for (int i = 0; i < 3; ++i)
            {
                hung.push_back(run.Client());
                run.Start(Lookups::Hung, 1, hung.back(), Lookups::Resolve(lookups), pings.Take("10.0.0.1"));
            }
            ASSERT_TRUE(run.RunUntil([&] { return lookups->Asked() == 3; })) << "each lookup runs at once";

            auto numeric = run.Client();
            auto named = run.Client();
            run.Start("127.0.0.1", 1, numeric, Lookups::Resolve(lookups));
            run.Start("answers.test", 1, named, Lookups::Resolve(lookups));
            ASSERT_TRUE(run.RunUntil([&] { return numeric->writes.size() == 1 && named->writes.size() == 1; }))
                << numeric->Output() << named->Output();
            EXPECT_NE(SequenceOf(numeric->writes[0], true), -1) << numeric->writes[0];
            EXPECT_NE(SequenceOf(named->writes[0], true), -1) << named->writes[0];
            EXPECT_EQ(lookups->Asked(), 4u) << "a numeric address is never looked up";
            EXPECT_EQ(lookups->Returned(), 1);

            run.Advance(Pinger::ResolveLimit - OneMillisecond);
            for (const auto& client : hung)
                EXPECT_EQ(client->writes.size(), 0u) << client->Output();
            run.Advance(OneMillisecond);
            ASSERT_TRUE(run.RunUntil([&] {
                return std::all_of(hung.begin(), hung.end(), [](const auto& client) { return !client->writes.empty(); });
            }));
            for (const auto& client : hung)
            {
                EXPECT_EQ(client->writes, std::vector<std::string>{"\\"});
                EXPECT_EQ(client->Session().LastError(), "Ping Resolve failed");
            }
            EXPECT_EQ(lookups->Returned(), 1) << "the hung lookups still run";
            EXPECT_EQ(pings.Running(), 3) << "and still count";

            // Their answers come too late: dropped, and the places given back.
            ASSERT_TRUE(lookups->Release(running_before));
            ASSERT_TRUE(run.RunUntil([&] { return pings.Running() == 0; }));
            ASSERT_TRUE(run.Finish());
            for (const auto& client : hung)
                EXPECT_EQ(client->writes, std::vector<std::string>{"\\"});
        });
    }

    // The end of a server's run (the loop stopped, then destroyed) never waits for a lookup; a
    // lookup that ends after that is dropped, on whichever side of the loop's destruction it ends.
    TEST(PingerNetwork, TheLoopEndsAndGoesWhileALookupHangs)
    {
        IN_FRESH_NETWORK([] {
            for (const bool ends_before_destruction : {true, false})
            {
                SCOPED_TRACE(ends_before_destruction ? "ends before the loop goes" : "ends after the loop has gone");
                DeadlineClock::Drive();
                const int running_before = NameLookup::Running();
                const auto lookups = std::make_shared<Lookups>();
                auto server = std::make_unique<FakeServer>();
                const auto pings = server->pings;
                auto io = std::make_unique<boost::asio::io_context>();
                auto client = boost::make_shared<FakeRequestor>(*io, *server);
                {
                    auto pinger = boost::make_shared<Pinger>(*io);
                    pinger->SetResolve(Lookups::Resolve(lookups));
                    pinger->Ping(Lookups::Hung, 3, client, pings->Take("10.0.0.1"));
                    client->SetPing(pinger);
                }
                const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(15);
                while (lookups->Asked() == 0 && std::chrono::steady_clock::now() < limit)
                    io->run_for(std::chrono::milliseconds(5));
                ASSERT_EQ(lookups->Asked(), 1u);

                // The client quits, as the server's tear-down closes every client: nothing is left
                // for the loop to wait for, though the lookup still hangs.
                client->Close();
                io->restart();
                io->run_for(std::chrono::seconds(30));
                EXPECT_TRUE(io->stopped()) << "the loop waited for the lookup";
                EXPECT_EQ(lookups->Returned(), 0);
                EXPECT_EQ(client->writes.size(), 0u);
                client.reset();
                server->closed.clear();

                if (ends_before_destruction)
                {
                    // Its answer is posted to a loop that no longer runs, and goes with the loop.
                    ASSERT_TRUE(lookups->Release(running_before));
                    EXPECT_EQ(pings->Running(), 1);
                    io.reset();
                    EXPECT_EQ(pings->Running(), 0) << "the place goes back as the loop goes";
                }
                else
                {
                    io.reset();
                    EXPECT_EQ(lookups->Returned(), 0) << "the loop's destruction waited for the lookup";
                    // Its answer finds no loop; the thread ends on its own.
                    ASSERT_TRUE(lookups->Release(running_before));
                }
                server.reset();
            }
        });
    }

    // Restarts count pings afresh while the lookups of the last run may still hang: the threads
    // of lookups have a bound of their own, past which a lookup fails at once.
    TEST(PingerNetwork, LookupThreadsAreBoundedInAll)
    {
        // A lookup of an earlier test may still be on its last steps.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (NameLookup::Running() != 0 && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const int running_before = NameLookup::Running();
        ASSERT_EQ(running_before, 0) << "a lookup of another test still runs";
        const auto lookups = std::make_shared<Lookups>();
        boost::asio::io_context io;
        const auto counter = boost::make_shared<PingCounter>();
        int answers = 0;
        const NameLookup::Handler count_answer = [&answers](const boost::system::error_code&,
                                                            const boost::asio::ip::address_v4&,
                                                            PingSlot) { ++answers; };
        for (int i = 0; i < NameLookup::MaxRunning; ++i)
        {
            PingSlot none;
            ASSERT_TRUE(NameLookup::Start(io, Lookups::Hung, Lookups::Resolve(lookups), count_answer, none)) << i;
        }
        EXPECT_EQ(NameLookup::Running(), NameLookup::MaxRunning);
        PingSlot slot = counter->Take("10.0.0.1");
        EXPECT_FALSE(NameLookup::Start(io, "answers.test", Lookups::Resolve(lookups), count_answer, slot));
        EXPECT_TRUE(slot.Held()) << "the slot stays with the ping that could not look up";

        ASSERT_TRUE(lookups->Release(running_before));
        while (io.poll() != 0)
        {
        }
        EXPECT_EQ(answers, NameLookup::MaxRunning);
        PingSlot again;
        EXPECT_TRUE(NameLookup::Start(io, "answers.test", Lookups::Resolve(lookups), count_answer, again));
        ASSERT_TRUE(lookups->Release(running_before));
    }
}
