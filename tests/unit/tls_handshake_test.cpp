// The TLS handshake of a client connection: a deadline of its own, far shorter
// than the idle timeout, on a clock the tests drive; and the listener's count
// of handshakes in progress, which it uses to stop accepting. Then what an
// established connection keeps: its buffers after a quiet spell or a burst,
// and its peer's hang-up while it is not being read.

#include "broker/backlog.hpp"
#include "broker/client_limits.hpp"
#include "broker/deadline_clock.hpp"
#include "broker/handshake_limits.hpp"
#include "broker/openssl_allocations.hpp"
#include "broker/tcp_requestor.hpp"
#include "failing_allocations.hpp"
#include "fakes.hpp"
#include "loopback_clients.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace
{
    namespace asio = boost::asio;
    using asio::ip::tcp;
    using namespace std::chrono_literals;
    using fakes::FakeResource;

    class FakeListener : public TlsListener
    {
    public:
        bool admit = true;
        bool admit_client = true;
        int accepts_next = 0;
        // As the server's when not even a retry of the next accept could be armed.
        bool accept_next_fails = false;
        std::vector<std::string> connected;
        std::vector<std::string> disconnected;
        std::vector<std::string> started;
        std::vector<std::string> ended;

        void AcceptNext(boost::shared_ptr<Requestor>) override
        {
            ++accepts_next;
            if (accept_next_fails)
                throw std::bad_alloc();
        }
        void AcceptFailed(boost::shared_ptr<Requestor>, const boost::system::error_code&) override {}
        bool ClientConnected(const std::string& address) override
        {
            if (admit_client)
                connected.push_back(address);
            return admit_client;
        }
        void ClientDisconnected(const std::string& address) override { disconnected.push_back(address); }
        bool HandshakeStarted(TcpRequestor& connection) override
        {
            if (admit)
                started.push_back(connection.Address());
            return admit;
        }
        void HandshakeEnded(TcpRequestor& connection) override { ended.push_back(connection.Address()); }
        int releases = 0;
        void RecordBuffersReleased() override { ++releases; }
    };

    // A throwaway identity: an EC key and a certificate it signs itself.
    void UseNewIdentity(asio::ssl::context& context)
    {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* certificate = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
        X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
        X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
        X509_set_pubkey(certificate, key);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("handshake test"), -1, -1, 0);
        X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
        X509_sign(certificate, key, EVP_sha256());
        SSL_CTX_use_certificate(context.native_handle(), certificate);
        SSL_CTX_use_PrivateKey(context.native_handle(), key);
        X509_free(certificate);
        EVP_PKEY_free(key);
    }

    class TlsHandshakeTest : public ::testing::Test
    {
    protected:
        TlsHandshakeTest()
        {
            DeadlineClock::Drive();
            UseNewIdentity(server_context);
            acceptor.open(tcp::v4());
            acceptor.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
            acceptor.listen();
        }

        boost::shared_ptr<TcpRequestor> MakeRequestor()
        {
            return boost::make_shared<TcpRequestor>(io, server_context, server, listener);
        }

        // Accepts one connection the way the server does, from a plain socket
        // that the test connects; returns once the accept has been handled.
        boost::shared_ptr<TcpRequestor> Accept(tcp::socket& client, boost::shared_ptr<TcpRequestor> requestor = {})
        {
            if (!requestor)
                requestor = MakeRequestor();
            bool accepted = false;
            acceptor.async_accept(requestor->Socket(), [&, requestor](const boost::system::error_code& error) {
                requestor->HandleAccept(error);
                accepted = true;
            });
            client.connect(acceptor.local_endpoint());
            RunUntil([&] { return accepted; });
            return requestor;
        }

        // Accepts the client and completes its handshake.
        boost::shared_ptr<TcpRequestor> Shake(asio::ssl::stream<tcp::socket>& client,
                                              boost::shared_ptr<TcpRequestor> requestor = {})
        {
            requestor = Accept(client.next_layer(), requestor);
            bool shaken = false;
            client.async_handshake(asio::ssl::stream_base::client,
                                   [&](const boost::system::error_code& error) { shaken = !error; });
            RunUntil([&] { return shaken; });
            EXPECT_TRUE(shaken);
            return requestor;
        }

        // An empty line, answered by an empty shell reply.
        void Exchange(asio::ssl::stream<tcp::socket>& client)
        {
            asio::write(client, asio::buffer("\r", 1));
            char reply = 0;
            bool read = false;
            asio::async_read(client, asio::buffer(&reply, 1),
                             [&](const boost::system::error_code& error, std::size_t) { read = !error; });
            RunUntil([&] { return read; });
            EXPECT_EQ(reply, '~');
        }

        // Runs the loop until the condition holds; fails the test after a generous while.
        void RunUntil(const std::function<bool()>& condition)
        {
            const auto give_up = std::chrono::steady_clock::now() + 20s;
            while (!condition() && std::chrono::steady_clock::now() < give_up)
            {
                io.restart();
                io.run_for(5ms);
            }
            ASSERT_TRUE(condition());
        }

        // Lets whatever is due now run: the driven clock's waits wake every millisecond.
        void Settle()
        {
            io.restart();
            io.run_for(50ms);
        }

        asio::io_context io;
        fakes::FakeServer server;
        FakeListener listener;
        asio::ssl::context server_context{asio::ssl::context::tls_server};
        asio::ssl::context client_context{asio::ssl::context::tls_client};
        tcp::acceptor acceptor{io};
    };

    TEST_F(TlsHandshakeTest, AStalledHandshakeIsClosedAtItsDeadlineAndEndedOnce)
    {
        // What the peer sends after connecting: nothing, or the first bytes of a ClientHello.
        const std::string openings[] = {"", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)};
        for (const std::string& opening : openings)
        {
            SCOPED_TRACE(opening.size());
            listener.started.clear();
            listener.ended.clear();
            tcp::socket client(io);
            auto requestor = Accept(client);
            asio::write(client, asio::buffer(opening));

            EXPECT_EQ(listener.started, std::vector<std::string>{"127.0.0.1"});
            EXPECT_GT(listener.accepts_next, 0);
            DeadlineClock::Advance(10s - 1ms);
            Settle();
            EXPECT_FALSE(requestor->IsClosed()) << "closed before its deadline";
            EXPECT_TRUE(listener.ended.empty());

            DeadlineClock::Advance(1ms);
            RunUntil([&] { return requestor->IsClosed(); });
            // The broker hung up: the peer reads the end of the stream.
            char byte;
            boost::system::error_code ec;
            client.read_some(asio::buffer(&byte, 1), ec);
            EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
            // The handshake's own completion, an error after the close, counts nothing more.
            Settle();
            EXPECT_EQ(listener.ended, std::vector<std::string>{"127.0.0.1"});
        }
    }

    // Each OpenSSL allocation in turn fails while a connection is made: it
    // is made whole (and serves), or it is not made at all.
    TEST_F(TlsHandshakeTest, AConnectionShortOfMemoryIsMadeWholeOrNotAtAll)
    {
        ASSERT_TRUE(FailingAllocations::OpenSslWatched());
        int refused = 0;
        for (long n = 0;; ++n)
        {
            SCOPED_TRACE(n);
            const unsigned long before = OpenSslAllocations::Failures();
            OpenSslAllocations::FailNth(n);
            boost::shared_ptr<TcpRequestor> requestor;
            try
            {
                requestor = MakeRequestor();
            }
            catch (const std::exception&)
            {
            }
            OpenSslAllocations::FailNth(-1);
            const bool fired = OpenSslAllocations::Failures() != before;
            if (!requestor)
            {
                ++refused;
                continue;
            }
            asio::ssl::stream<tcp::socket> client(io, client_context);
            Shake(client, requestor);
            Exchange(client);
            requestor->Close();
            if (!fired)
                break;
        }
        EXPECT_GT(refused, 0);
    }

    // Even the error that says why a connection could not be made may find
    // no memory (a thread's first error needs some): still no connection, and an exception.
    TEST_F(TlsHandshakeTest, AConnectionThatCannotBeMadeAtAllIsAnException)
    {
        bool thrown = false;
        std::thread fresh([&] {
            OpenSslAllocations::FailNth(0, std::numeric_limits<unsigned long>::max());
            try
            {
                MakeRequestor();
            }
            catch (const std::exception&)
            {
                thrown = true;
            }
            OpenSslAllocations::FailNth(-1);
        });
        fresh.join();
        EXPECT_TRUE(thrown);
    }

    TEST_F(TlsHandshakeTest, APeerThatHangsUpMidHandshakeEndsItOnce)
    {
        tcp::socket client(io);
        auto requestor = Accept(client);
        asio::write(client, asio::buffer("\x16\x03\x01\x02\x00", 5));
        client.close();
        RunUntil([&] { return requestor->IsClosed(); });
        Settle();
        EXPECT_EQ(listener.ended, std::vector<std::string>{"127.0.0.1"});
        // Its deadline, long after, finds nothing to do.
        DeadlineClock::Advance(10s);
        Settle();
        EXPECT_EQ(listener.ended.size(), 1u);
    }

    TEST_F(TlsHandshakeTest, AFinishedHandshakeLeavesTheClientToItsIdleTimer)
    {
        asio::ssl::stream<tcp::socket> client(io, client_context);
        auto requestor = Shake(client);
        RunUntil([&] { return !listener.ended.empty(); });
        EXPECT_EQ(listener.ended, std::vector<std::string>{"127.0.0.1"});

        // Ten times the handshake's deadline.
        DeadlineClock::Advance(100s);
        Settle();
        EXPECT_FALSE(requestor->IsClosed());
        // Still answers.
        Exchange(client);
        EXPECT_EQ(listener.ended.size(), 1u);

        // The idle timeout after that line closes it.
        DeadlineClock::Advance(std::chrono::milliseconds(Requestor::DefaultIdleTimeout));
        RunUntil([&] { return requestor->IsClosed(); });
        EXPECT_TRUE(requestor->IsClosed());
    }

    TEST_F(TlsHandshakeTest, AQuietConnectionGivesItsRecordBuffersBackAndServesOn)
    {
        asio::ssl::stream<tcp::socket> client(io, client_context);
        auto requestor = Shake(client);

        // Busy within every quiet time: the buffers stay.
        for (int round = 0; round < 3; ++round)
        {
            Exchange(client);
            DeadlineClock::Advance(TcpRequestor::QuietTime);
            Settle();
        }
        EXPECT_EQ(requestor->RecordBufferReleases(), 0u);

        DeadlineClock::Advance(TcpRequestor::QuietTime - 1ms);
        Settle();
        EXPECT_EQ(requestor->RecordBufferReleases(), 0u);
        DeadlineClock::Advance(1ms);
        RunUntil([&] { return requestor->RecordBufferReleases() == 1; });
        EXPECT_EQ(listener.releases, 1);

        // Made again for the next record, and given back after the next quiet spell.
        Exchange(client);
        DeadlineClock::Advance(TcpRequestor::QuietTime);
        Settle();
        DeadlineClock::Advance(TcpRequestor::QuietTime);
        RunUntil([&] { return requestor->RecordBufferReleases() == 2; });
        Exchange(client);
        EXPECT_FALSE(requestor->IsClosed());
        EXPECT_EQ(listener.releases, 2);
    }

    // Each allocation in turn fails once where the quiet-time wait, finding the
    // connection busy, waits again (in a loop like the server's, with other
    // work on it): the buffers are still given back after a quiet spell.
    TEST_F(TlsHandshakeTest, AQuietWaitThatCannotBeMadeAgainIsTriedAgain)
    {
        int failed = 0;
        std::string kept;
        listener.ended.reserve(256);
        listener.connected.reserve(256);
        listener.started.reserve(256);
        for (long n = 0; n < 100; ++n)
        {
            asio::ssl::stream<tcp::socket> client(io, client_context);
            auto requestor = Shake(client);
            Settle();
            DeadlineClock::Advance(TcpRequestor::QuietTime);
            RunUntil([&] { return requestor->RecordBufferReleases() == 1; });
            // Busy within the next quiet time: its wait finds that and waits again.
            Exchange(client);
            fakes::QueueOtherWork(io);
            fakes::ElapseLikeTheServer(io, TcpRequestor::QuietTime, n);
            const bool fired = FailingAllocations::Disarm();
            if (fired)
            {
                ++failed;
                for (int spell = 0; spell < 3; ++spell)
                    fakes::ElapseLikeTheServer(io, TcpRequestor::QuietTime);
                if (requestor->RecordBufferReleases() != 2)
                    kept += " " + std::to_string(n);
            }
            requestor->Close();
            Settle();
            if (!fired)
                break;
        }
        EXPECT_EQ(kept, "") << "buffers never given back again after these allocations failed";
        EXPECT_GT(failed, 0);
    }

    TEST_F(TlsHandshakeTest, ARecordLeftHalfSentKeepsItsBuffer)
    {
        asio::ssl::stream<tcp::socket> client(io, client_context);
        auto requestor = Shake(client);
        Settle();

        // The header of a 100-byte record and a tenth of its body; the rest never comes.
        const std::string part = std::string("\x17\x03\x03\x00\x64", 5) + std::string(10, 'x');
        asio::write(client.next_layer(), asio::buffer(part));
        Settle();
        for (int round = 0; round < 3; ++round)
        {
            DeadlineClock::Advance(TcpRequestor::QuietTime);
            Settle();
        }
        EXPECT_EQ(requestor->RecordBufferReleases(), 0u);
        EXPECT_EQ(listener.releases, 0);
        EXPECT_FALSE(requestor->IsClosed());
    }

    TEST_F(TlsHandshakeTest, ABurstLeavesNoMoreWriteBufferThanAnIdleClientKeeps)
    {
        asio::ssl::stream<tcp::socket> client(io, client_context);
        auto requestor = Shake(client);
        Exchange(client);

        // Replies pile up while the first piece is on its way: 300 KiB in all.
        const std::string piece(3072, 'r');
        for (int n = 0; n < 100; ++n)
            requestor->Write(fakes::Bytes(piece), static_cast<unsigned>(piece.size()));
        EXPECT_GT(requestor->WriteBufferCapacity(), 64 * piece.size());
        std::string received(100 * piece.size(), '\0');
        bool read = false;
        asio::async_read(client, asio::buffer(received),
                         [&](const boost::system::error_code& error, std::size_t) { read = !error; });
        RunUntil([&] { return read; });
        Settle();
        EXPECT_EQ(received.find_first_not_of('r'), std::string::npos);
        // At most an ordinary reply's worth in each of its two buffers.
        EXPECT_LE(requestor->WriteBufferCapacity(), 2 * TcpRequestor::KeptBuffer);
        Exchange(client);
    }

    // A client linked to a controller that takes none of its commands, sending
    // `count` of them: past its backlog's bound.
    class PausedClientTest : public TlsHandshakeTest
    {
    protected:
        boost::shared_ptr<TcpRequestor> Flood(asio::ssl::stream<tcp::socket>& client, std::size_t count)
        {
            server.ids.insert(3);
            auto requestor = Shake(client);
            requestor->Session().Link(3);
            std::string commands = "\033C";
            for (std::size_t n = 0; n < count; ++n)
                commands += "1;";
            asio::write(client, asio::buffer(commands));
            RunUntil([&] { return requestor->IsReadingPaused(); });
            Settle();
            EXPECT_GE(requestor->Session().Queued().Requests(), Backlog::MaxRequests);
            return requestor;
        }

        // Bytes the broker has not taken from its end of the connection.
        static std::size_t Unread(TcpRequestor& requestor)
        {
            boost::system::error_code ec;
            return requestor.Socket().available(ec);
        }

        boost::shared_ptr<FakeResource> resource = boost::make_shared<FakeResource>(io, server, 3);
    };

    TEST_F(PausedClientTest, IsClosedWhenItsPeerHangsUpAndItsWaitingRequestsAreSkipped)
    {
        for (const bool reset : {false, true})
        {
            SCOPED_TRACE(reset ? "reset" : "end of stream");
            server.requests.clear();
            asio::ssl::stream<tcp::socket> client(io, client_context);
            // More than one TLS record: some of it is still in the socket when reading stops.
            auto requestor = Flood(client, 20000);
            EXPECT_GT(Unread(*requestor), 0u) << "nothing left unread to look like a sign of life";
            EXPECT_FALSE(requestor->IsClosed());
            EXPECT_TRUE(requestor->WatchingHangUp());

            if (reset)
                client.next_layer().set_option(asio::socket_base::linger(true, 0));
            client.next_layer().close();
            RunUntil([&] { return requestor->IsClosed(); });
            EXPECT_FALSE(requestor->WatchingHangUp());

            // Its turn comes: the controller is released at once, nothing written.
            const int releases = resource->releases;
            requestor->Grant(server.requests.front(), resource);
            EXPECT_EQ(resource->releases, releases + 1);
            EXPECT_TRUE(resource->writes.empty());
        }
    }

    TEST_F(PausedClientTest, StaysWhileItsPeerDoesAndIsReadAgainOnceItsBacklogDrains)
    {
        asio::ssl::stream<tcp::socket> client(io, client_context);
        // Just past the bound: nothing more to read once it drains.
        auto requestor = Flood(client, Backlog::MaxRequests + 10);
        requestor->SetIdleTimeout(1000);
        for (int period = 0; period < 3; ++period)
        {
            DeadlineClock::Advance(std::chrono::milliseconds(1000));
            Settle();
        }
        EXPECT_FALSE(requestor->IsClosed());
        EXPECT_TRUE(requestor->IsReadingPaused());

        server.requests.clear();
        RunUntil([&] { return !requestor->IsReadingPaused() || !requestor->WatchingHangUp(); });
        // Read again: the read, not the watch, sees the peer go.
        EXPECT_FALSE(requestor->WatchingHangUp());
        client.next_layer().close();
        RunUntil([&] { return requestor->IsClosed(); });
    }

    // Each allocation in turn fails while the server reads a line and
    // answers it, in a loop like the server's. A read or write that the
    // failure drops, before or while it is under way, may have taken a record
    // from the socket or sealed one and not sent it: the server's check
    // closes the client. It is never left connected and unread.
    TEST_F(TlsHandshakeTest, AReadOrWriteThatAFailureDropsIsFoundByTheCheck)
    {
        int failed = 0;
        std::string unserved;
        for (long n = 0; n < 1000; ++n)
        {
            asio::ssl::stream<tcp::socket> client(io, client_context);
            auto requestor = Shake(client);
            Settle();
            asio::write(client, asio::buffer("\r", 1));
            fakes::ElapseLikeTheServer(io, DeadlineClock::duration::zero(), n);
            const bool fired = FailingAllocations::Disarm();
            // As the server's check does after a failure it caught.
            requestor->Rearm();

            boost::system::error_code ec;
            asio::write(client, asio::buffer("\r", 1), ec);
            std::string replies;
            bool ended = static_cast<bool>(ec);
            bool reading = false;
            char bytes[64];
            const auto answered = [&] { return replies.find('~') != std::string::npos; };
            for (int turn = 0; turn < 400 && !ended && !answered(); ++turn)
            {
                if (!reading)
                {
                    reading = true;
                    client.async_read_some(asio::buffer(bytes), [&](const boost::system::error_code& error,
                                                                    std::size_t count) {
                        reading = false;
                        ended = static_cast<bool>(error);
                        replies.append(bytes, count);
                    });
                }
                io.restart();
                io.run_for(5ms);
            }
            const bool served = ended || answered();
            if (reading)
            {
                client.next_layer().close();
                RunUntil([&] { return !reading; });
            }
            if (!served)
                unserved += " " + std::to_string(n);
            requestor->Close();
            Settle();
            if (!fired)
                break;
            ++failed;
        }
        EXPECT_EQ(unserved, "") << "connected and unserved after these allocations failed";
        EXPECT_GT(failed, 0);
    }

    // Each allocation in turn fails on the server's side of a handshake, in a
    // loop like the server's; the peer runs on a thread of its own, where
    // nothing fails. A handshake that the failure drops is found by the
    // server's check, which closes the client: it does not wait for the
    // deadline (the test's clock does not move).
    TEST_F(TlsHandshakeTest, AHandshakeThatAFailureDropsIsClosedByTheCheck)
    {
        const unsigned short port = acceptor.local_endpoint().port();
        int failed = 0;
        std::string left;
        for (long n = 0; n < 1000; ++n)
        {
            auto requestor = boost::make_shared<TcpRequestor>(io, server_context, server, listener);
            // An accept that the failure drops closes the connection it took.
            bool accepted = false;
            acceptor.async_accept(requestor->Socket(), [requestor, &accepted](const boost::system::error_code& error) {
                accepted = true;
                requestor->HandleAccept(error);
            });
            std::atomic<bool> shaken{false};
            std::atomic<bool> go{false};
            std::atomic<bool> done{false};
            std::string reply;
            std::thread peer([&] {
                loopback::TlsClient client;
                shaken = client.Connect(port, 1s);
                while (!go)
                    std::this_thread::sleep_for(1ms);
                if (shaken)
                    reply = client.Exchange("\r", loopback::ShellReplyEnds, 2s);
                done = true;
            });
            // Until the peer's handshake is over (or its 1 s is up), or the client closed.
            for (int turn = 0; turn < 40 && !shaken && !requestor->IsClosed(); ++turn)
                fakes::ElapseLikeTheServer(io, DeadlineClock::duration::zero(), turn == 0 ? n : -1);
            const bool fired = FailingAllocations::Disarm();
            // As the server's check does after a failure it caught.
            requestor->Rearm();
            go = true;
            while (!done)
                fakes::ElapseLikeTheServer(io, DeadlineClock::duration::zero());
            peer.join();
            if (accepted && !requestor->IsClosed() && reply != "~")
                left += " " + std::to_string(n);
            requestor->Close();
            Settle();
            if (!fired)
                break;
            ++failed;
        }
        EXPECT_EQ(left, "") << "connected and neither served nor closed after these allocations failed";
        EXPECT_GT(failed, 0);
    }

    // A client past its bound of unsent bytes whose close cannot be posted:
    // the server is told, and its check closes the client.
    TEST_F(TlsHandshakeTest, AClientPastItsUnsentBoundIsClosedWhenItsCloseCannotBePosted)
    {
        asio::ssl::stream<tcp::socket> client(io, client_context);
        auto requestor = Shake(client);
        const std::string flood(TcpRequestor::MaxUnsent + 1, 'x');
        FailingAllocations::FailNth(0);
        requestor->Write(fakes::Bytes(flood), static_cast<unsigned>(flood.size()));
        EXPECT_TRUE(FailingAllocations::Disarm());
        EXPECT_EQ(server.handler_failures, 1);
        Settle();
        EXPECT_FALSE(requestor->IsClosed());

        requestor->Rearm();
        EXPECT_TRUE(requestor->IsClosed());
    }

    // The backlog drains where there is no memory to post the resume (in a
    // ticket's destructor): the server is told, and its check reads the
    // client again.
    TEST_F(PausedClientTest, AResumeThatCannotBePostedIsLeftToTheServersCheck)
    {
        asio::ssl::stream<tcp::socket> client(io, client_context);
        auto requestor = Flood(client, Backlog::MaxRequests + 10);
        FailingAllocations::FailNth(0);
        server.requests.clear();
        EXPECT_TRUE(FailingAllocations::Disarm());
        EXPECT_EQ(server.handler_failures, 1);
        Settle();
        EXPECT_TRUE(requestor->IsReadingPaused());

        requestor->Rearm();
        EXPECT_FALSE(requestor->IsReadingPaused());
        Settle();
        EXPECT_FALSE(requestor->WatchingHangUp()) << "read again";
    }

    // Past the handshake bound or past the client bound, a connection is closed
    // at once and the next accept goes on; what was not counted is not given back.
    TEST_F(TlsHandshakeTest, AConnectionTheListenerRefusesIsClosedAtOnceAndTheNextAcceptGoesOn)
    {
        struct Case
        {
            const char* name;
            bool admit_client;
            bool admit;
        };
        for (const Case& c : {Case{"PastTheHandshakeBound", true, false}, Case{"PastTheClientBound", false, true}})
        {
            SCOPED_TRACE(c.name);
            listener.admit_client = c.admit_client;
            listener.admit = c.admit;
            const int accepts = listener.accepts_next;
            tcp::socket client(io);
            auto requestor = Accept(client);
            EXPECT_TRUE(requestor->IsClosed());
            EXPECT_EQ(listener.accepts_next, accepts + 1);
            char byte;
            boost::system::error_code ec;
            client.read_some(asio::buffer(&byte, 1), ec);
            EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
            Settle();
            // No handshake started or ended; a client is given back only if it was counted.
            EXPECT_TRUE(listener.started.empty());
            EXPECT_TRUE(listener.ended.empty());
            EXPECT_EQ(listener.disconnected, listener.connected);
        }
    }

    // The next accept cannot be set up: the failure still reaches the loop,
    // but the connection in hand has its handshake under its deadline, which
    // gives its places back; it never keeps them for good.
    TEST_F(TlsHandshakeTest, AConnectionWhoseNextAcceptFailsStillHasItsHandshakeAndDeadline)
    {
        listener.accept_next_fails = true;
        auto requestor = boost::make_shared<TcpRequestor>(io, server_context, server, listener);
        bool accepted = false;
        bool failed = false;
        acceptor.async_accept(requestor->Socket(), [&, requestor](const boost::system::error_code& error) {
            try
            {
                requestor->HandleAccept(error);
            }
            catch (const std::bad_alloc&)
            {
                failed = true;
            }
            accepted = true;
        });
        tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        RunUntil([&] { return accepted; });
        EXPECT_TRUE(failed);
        EXPECT_EQ(listener.started, std::vector<std::string>{"127.0.0.1"});

        DeadlineClock::Advance(TcpRequestor::HandshakeTimeout);
        RunUntil([&] { return requestor->IsClosed(); });
        Settle();
        EXPECT_EQ(listener.ended, std::vector<std::string>{"127.0.0.1"});
        EXPECT_EQ(listener.disconnected, listener.connected);
    }

    TEST_F(TlsHandshakeTest, AClientIsCountedFromItsAcceptToItsCloseOnce)
    {
        asio::ssl::stream<tcp::socket> client(io, client_context);
        auto requestor = Shake(client);
        Exchange(client);
        EXPECT_EQ(listener.connected, std::vector<std::string>{"127.0.0.1"});
        // Past its handshake, still counted.
        EXPECT_TRUE(listener.disconnected.empty());
        client.next_layer().close();
        RunUntil([&] { return requestor->IsClosed(); });
        requestor->Close();
        Settle();
        EXPECT_EQ(listener.disconnected, std::vector<std::string>{"127.0.0.1"});
    }

    TEST(ClientLimits, EachAddressHasItsShareAndAllOfThemACap)
    {
        ClientLimits limits;
        for (int i = 0; i < ClientLimits::MaxPerAddress; ++i)
            ASSERT_TRUE(limits.Start("10.0.0.1"));
        EXPECT_FALSE(limits.Start("10.0.0.1"));
        EXPECT_TRUE(limits.Start("10.0.0.2"));
        EXPECT_EQ(limits.Connected("10.0.0.1"), ClientLimits::MaxPerAddress);
        limits.End("10.0.0.1");
        EXPECT_TRUE(limits.Start("10.0.0.1"));

        // Other addresses fill up to the cap in all, below their own share.
        for (int n = 0; limits.Connected() < ClientLimits::MaxInAll; ++n)
            ASSERT_TRUE(limits.Start("10.1." + std::to_string(n / 100) + ".1"));
        EXPECT_FALSE(limits.Start("10.2.0.1"));
        EXPECT_EQ(limits.Connected("10.2.0.1"), 0);
        limits.End("10.0.0.2");
        EXPECT_TRUE(limits.Start("10.2.0.1"));
        // An address with nobody connected ends nothing.
        limits.End("192.0.2.9");
        EXPECT_EQ(limits.Connected(), ClientLimits::MaxInAll);
    }

    TEST(HandshakeLimits, EachAddressHasItsShareAndAllOfThemACap)
    {
        HandshakeLimits limits;
        for (int i = 0; i < HandshakeLimits::MaxPerAddress; ++i)
            ASSERT_TRUE(limits.Start("10.0.0.1"));
        EXPECT_FALSE(limits.Start("10.0.0.1"));
        EXPECT_EQ(limits.InProgress("10.0.0.1"), HandshakeLimits::MaxPerAddress);
        limits.End("10.0.0.1");
        EXPECT_TRUE(limits.Start("10.0.0.1"));

        // Other addresses fill up to the cap; the cap holds until one ends.
        for (int n = 0; !limits.Full(); ++n)
            ASSERT_TRUE(limits.Start("10.1." + std::to_string(n / HandshakeLimits::MaxPerAddress) + ".1"));
        EXPECT_EQ(limits.InProgress(), HandshakeLimits::MaxInProgress);
        EXPECT_FALSE(limits.Start("10.2.0.1"));
        EXPECT_FALSE(limits.AddressFull("10.2.0.1"));
        EXPECT_TRUE(limits.AddressFull("10.0.0.1"));
        limits.End("10.0.0.1");
        EXPECT_FALSE(limits.Full());
        // An address with nothing in progress ends nothing.
        limits.End("192.0.2.9");
        EXPECT_EQ(limits.InProgress(), HandshakeLimits::MaxInProgress - 1);
    }

    TEST(HandshakeLimits, AFloodIsOverOnceWhenItsLastHandshakeEnds)
    {
        HandshakeLimits limits;
        // A few at a time are no flood.
        limits.Start("10.0.0.1");
        limits.Start("10.0.0.2");
        limits.End("10.0.0.1");
        limits.End("10.0.0.2");
        EXPECT_FALSE(limits.FloodOver());

        for (int i = 0; i < HandshakeLimits::FloodSize; ++i)
            limits.Start("10.0.1." + std::to_string(i));
        for (int i = 0; i < HandshakeLimits::FloodSize; ++i)
        {
            EXPECT_FALSE(limits.FloodOver()) << i << " ended";
            limits.End("10.0.1." + std::to_string(i));
        }
        EXPECT_TRUE(limits.FloodOver());
        EXPECT_FALSE(limits.FloodOver());
    }
}
