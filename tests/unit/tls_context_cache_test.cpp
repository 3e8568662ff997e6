// The TLS context kept between accepts: made again exactly when cert.pem or
// key.pem changed, and never while the pair stays as it was. A pair that
// could not be looked at or loaded whole (short of memory too) never takes
// the place of a whole one, and is tried again after a pause.

#include "broker/locations.hpp"
#include "broker/openssl_allocations.hpp"
#include "broker/self_signed_certificate.hpp"
#include "broker/tls_context_cache.hpp"
#include "failing_allocations.hpp"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/filesystem.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
    namespace fs = boost::filesystem;
    using namespace std::chrono_literals;

    struct Pair
    {
        std::string cert;
        std::string key;
    };

    std::string Pem(const std::function<int(BIO*)>& write)
    {
        BIO* bio = BIO_new(BIO_s_mem());
        write(bio);
        char* data = nullptr;
        const long size = BIO_get_mem_data(bio, &data);
        std::string pem(data, static_cast<std::size_t>(size));
        BIO_free(bio);
        return pem;
    }

    // A throwaway identity whose certificate names `who` as its organisation.
    Pair MakePair(const std::string& who)
    {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(who.c_str()), -1, -1, 0);
        X509_set_issuer_name(cert, X509_get_subject_name(cert));
        X509_sign(cert, key, EVP_sha256());
        Pair pair{Pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert); }),
                  Pem([&](BIO* bio) {
                      return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
                  })};
        X509_free(cert);
        EVP_PKEY_free(key);
        return pair;
    }

    // Whom the context's certificate names; "" when it has none or no key for it.
    std::string Serves(boost::asio::ssl::context& context)
    {
        X509* cert = SSL_CTX_get0_certificate(context.native_handle());
        if (!cert || !SSL_CTX_get0_privatekey(context.native_handle()))
            return "";
        char name[128] = "";
        X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_organizationName, name, sizeof name);
        return name;
    }

    // Whether a client completes a handshake with a connection of `context`, in memory.
    bool Handshakes(boost::asio::ssl::context& context)
    {
        SSL_CTX* client_context = SSL_CTX_new(TLS_client_method());
        SSL* client = client_context ? SSL_new(client_context) : nullptr;
        SSL* server = SSL_new(context.native_handle());
        BIO* client_end = nullptr;
        BIO* server_end = nullptr;
        bool done = false;
        if (client && server && BIO_new_bio_pair(&server_end, 0, &client_end, 0) == 1)
        {
            SSL_set_bio(server, server_end, server_end);
            SSL_set_bio(client, client_end, client_end);
            SSL_set_accept_state(server);
            SSL_set_connect_state(client);
            int client_result = 0;
            int server_result = 0;
            const auto going = [](SSL* ssl, int result) {
                return result == 1 || SSL_get_error(ssl, result) == SSL_ERROR_WANT_READ;
            };
            for (int round = 0; round < 20 && !(client_result == 1 && server_result == 1); ++round)
            {
                if (client_result != 1 && !going(client, client_result = SSL_do_handshake(client)))
                    break;
                if (server_result != 1 && !going(server, server_result = SSL_do_handshake(server)))
                    break;
            }
            done = client_result == 1 && server_result == 1;
        }
        SSL_free(server);
        SSL_free(client);
        SSL_CTX_free(client_context);
        ERR_clear_error();
        return done;
    }

    // Every how many allocations a sweep fails one: KORVO_SWEEP_STRIDE, or 15
    // (1 tries every one, which takes a while).
    long SweepStride()
    {
        const char* set = std::getenv("KORVO_SWEEP_STRIDE");
        const long stride = set ? std::atol(set) : 15;
        return stride > 0 ? stride : 1;
    }

    // Runs `work` in a process of its own; whether it returned true.
    bool InChild(const std::function<bool()>& work)
    {
        const pid_t child = ::fork();
        if (child == 0)
            ::_exit(work() ? 0 : 1);
        int status = 0;
        return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // As the broker starts: the pair read, the library prepared. Then each
    // OpenSSL allocation in turn fails once, in a process of its own, while a
    // context is made and a client shakes hands; after the pause the next
    // client must get in. The number of every allocation after which none did
    // is written to standard error. The exit status: 0 when there was none.
    int SweepAfterThePreparation()
    {
        char pattern[] = "/tmp/korvo-tls-library-XXXXXX";
        if (!::mkdtemp(pattern))
            return 2;
        const std::string folder = pattern;
        Locations::SetSettingsFolder(folder);
        // Made in a process of its own: this one has not used the library yet.
        bool ready = InChild([] { return CreateSelfSignedCertificate(); });
        std::string failure;
        bool for_now = false;
        ready = ready && CreateSelfSignedCertificate(failure, for_now);
        if (ready)
            TlsContextCache::PrepareLibrary();

        int refused = 0;
        for (long n = 0; ready && refused < 10; n += SweepStride())
        {
            const pid_t child = ::fork();
            if (child == 0)
            {
                auto now = TlsContextCache::Clock::now();
                TlsContextCache cache{[&] { return now; }};
                const unsigned long failures = OpenSslAllocations::Failures();
                OpenSslAllocations::FailNth(n);
                try
                {
                    Handshakes(cache.ForNextAccept());
                }
                catch (const std::exception&)
                {
                }
                OpenSslAllocations::FailNth(-1);
                if (OpenSslAllocations::Failures() == failures)
                    ::_exit(3);   // past the last one
                now += TlsContextCache::RetryPause;
                bool served = false;
                try
                {
                    served = Handshakes(cache.ForNextAccept());
                }
                catch (const std::exception&)
                {
                }
                ::_exit(served ? 0 : 1);
            }
            int status = 0;
            if (child < 0 || ::waitpid(child, &status, 0) != child)
                return 2;
            if (WIFEXITED(status) && WEXITSTATUS(status) == 3)
                break;
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            {
                std::fprintf(stderr, "no client served after allocation %ld failed\n", n);
                ++refused;
            }
        }
        boost::system::error_code ignored;
        fs::remove_all(folder, ignored);
        return !ready ? 2 : refused == 0 ? 0 : 1;
    }

    class TlsContextCacheTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            char pattern[] = "/tmp/korvo-tls-context-XXXXXX";
            ASSERT_NE(::mkdtemp(pattern), nullptr);
            folder = pattern;
            Locations::SetSettingsFolder(folder);
            Write("cert.pem", first.cert);
            Write("key.pem", first.key);
        }

        void TearDown() override
        {
            Locations::SetSettingsFolder("/usr/share/Tarvo/korvo");
            boost::system::error_code ec;
            fs::remove_all(folder, ec);
        }

        std::string File(const std::string& name) const { return folder + "/" + name; }

        // In place: the file keeps its inode.
        void Write(const std::string& name, const std::string& content) const
        {
            std::ofstream out(File(name), std::ios::binary | std::ios::trunc);
            out << content;
            ASSERT_TRUE(out.good());
        }

        // Beside, then renamed over the old one: a new inode.
        void Replace(const std::string& name, const std::string& content) const
        {
            Write(name + ".new", content);
            ASSERT_EQ(std::rename(File(name + ".new").c_str(), File(name).c_str()), 0);
        }

        TlsContextCache::Clock::time_point ChangeTime(const std::string& name) const
        {
            struct stat status;
            if (::stat(File(name).c_str(), &status) != 0)
                return {};
            return TlsContextCache::Clock::time_point(std::chrono::duration_cast<TlsContextCache::Clock::duration>(
                std::chrono::seconds(status.st_ctim.tv_sec) + std::chrono::nanoseconds(status.st_ctim.tv_nsec)));
        }

        std::string folder;
        const Pair first = MakePair("first");
        const Pair second = MakePair("second");
        // Long after every change the test makes, unless a case says otherwise.
        TlsContextCache::Clock::time_point now = TlsContextCache::Clock::now() + 1h;
        TlsContextCache cache{[this] { return now; }};
    };

    TEST_F(TlsContextCacheTest, AnUnchangedPairIsLoadedOnce)
    {
        boost::asio::ssl::context& context = cache.ForNextAccept();
        EXPECT_EQ(Serves(context), "first");
        for (int accept = 0; accept < 5; ++accept)
            EXPECT_EQ(&cache.ForNextAccept(), &context);
        EXPECT_EQ(cache.Loads(), 1u);
    }

    TEST_F(TlsContextCacheTest, AChangedPairIsLoadedAtTheNextAcceptAndThenKept)
    {
        struct Case
        {
            const char* name;
            std::function<void()> change;
            const char* served;
        };
        const Case cases[] = {
            {"both replaced", [&] { Replace("cert.pem", second.cert); Replace("key.pem", second.key); }, "second"},
            {"both rewritten in place", [&] { Write("cert.pem", second.cert); Write("key.pem", second.key); },
             "second"},
            {"back to the first pair", [&] { Write("cert.pem", first.cert); Write("key.pem", first.key); }, "first"},
            {"certificate touched", [&] { ASSERT_EQ(::utimes(File("cert.pem").c_str(), nullptr), 0); }, "first"},
            {"key's mode changed", [&] { ASSERT_EQ(::chmod(File("key.pem").c_str(), 0600), 0); }, "first"},
            {"key replaced by the same bytes", [&] { Replace("key.pem", first.key); }, "first"},
        };
        cache.ForNextAccept();
        unsigned loads = cache.Loads();
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            // File times are coarse: make sure the change shows in them.
            ::usleep(20000);
            c.change();
            EXPECT_EQ(Serves(cache.ForNextAccept()), c.served);
            EXPECT_EQ(cache.Loads(), ++loads);
            boost::asio::ssl::context& kept = cache.ForNextAccept();
            EXPECT_EQ(&cache.ForNextAccept(), &kept);
            EXPECT_EQ(cache.Loads(), loads);
        }
    }

    TEST_F(TlsContextCacheTest, APairThatIsGoneOrSpoiltAppliesAtTheNextAcceptAndIsTriedAgainAfterAPause)
    {
        struct Case
        {
            const char* name;
            std::function<void()> spoil;
            std::function<void()> mend;
        };
        const Case cases[] = {
            {"certificate removed", [&] { fs::rename(File("cert.pem"), File("cert.kept")); },
             [&] { fs::rename(File("cert.kept"), File("cert.pem")); }},
            {"key removed", [&] { fs::rename(File("key.pem"), File("key.kept")); },
             [&] { fs::rename(File("key.kept"), File("key.pem")); }},
            {"certificate a FIFO",
             [&] {
                 fs::rename(File("cert.pem"), File("cert.kept"));
                 ASSERT_EQ(::mkfifo(File("cert.pem").c_str(), 0600), 0);
             },
             [&] {
                 fs::remove(File("cert.pem"));
                 fs::rename(File("cert.kept"), File("cert.pem"));
             }},
            {"key of another pair", [&] { Write("key.pem", second.key); }, [&] { Write("key.pem", first.key); }},
            {"certificate garbage", [&] { Write("cert.pem", "garbage\n"); }, [&] { Write("cert.pem", first.cert); }},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(Serves(cache.ForNextAccept()), "first");
            c.spoil();
            const unsigned long loads = cache.Loads();
            // As any change of the pair: the next client fails its handshake.
            boost::asio::ssl::context& spoilt = cache.ForNextAccept();
            EXPECT_EQ(Serves(spoilt), "");
            for (int accept = 0; accept < 3; ++accept)
                EXPECT_EQ(&cache.ForNextAccept(), &spoilt);
            EXPECT_EQ(cache.Loads(), loads + 1) << "tried once";
            now += TlsContextCache::RetryPause - 1ms;
            EXPECT_EQ(&cache.ForNextAccept(), &spoilt);
            EXPECT_EQ(cache.Loads(), loads + 1);
            now += 1ms;
            EXPECT_EQ(Serves(cache.ForNextAccept()), "");
            EXPECT_EQ(cache.Loads(), loads + 2) << "tried again after the pause";

            // Mended: loaded at the next accept, as any changed pair, and kept.
            c.mend();
            EXPECT_EQ(Serves(cache.ForNextAccept()), "first");
            EXPECT_EQ(&cache.ForNextAccept(), &cache.ForNextAccept());
            EXPECT_EQ(cache.Loads(), loads + 3);
        }
    }

    // Out of descriptors the pair cannot be read just now: that is a shortage,
    // not a spoilt pair, and the whole context serves on.
    TEST_F(TlsContextCacheTest, APairThatCannotBeReadJustNowLeavesTheWholeOneServing)
    {
        boost::asio::ssl::context& whole = cache.ForNextAccept();
        Replace("cert.pem", first.cert);
        struct rlimit limit;
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
        std::vector<int> held;
        {
            struct rlimit low = limit;
            low.rlim_cur = 64;
            ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
            for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;)
                held.push_back(fd);
            boost::asio::ssl::context* served = nullptr;
            EXPECT_NO_THROW(served = &cache.ForNextAccept());
            for (const int fd : held)
                ::close(fd);
            ::setrlimit(RLIMIT_NOFILE, &limit);
            EXPECT_EQ(served, &whole);
        }
        EXPECT_EQ(cache.Loads(), 2u);
        EXPECT_EQ(&cache.ForNextAccept(), &whole) << "not again before the pause";
        now += TlsContextCache::RetryPause;
        EXPECT_EQ(Serves(cache.ForNextAccept()), "first");
        EXPECT_EQ(cache.Loads(), 3u);
    }

    TEST_F(TlsContextCacheTest, APairThatChangesAgainAfterAFailedLoadIsLoadedAtTheNextAccept)
    {
        cache.ForNextAccept();
        // The key is written first: for a moment the pair does not match.
        Replace("key.pem", second.key);
        EXPECT_EQ(Serves(cache.ForNextAccept()), "");
        Replace("cert.pem", second.cert);
        EXPECT_EQ(Serves(cache.ForNextAccept()), "second");
        EXPECT_EQ(cache.Loads(), 3u);
    }

    TEST_F(TlsContextCacheTest, WithNoWholeContextYetTheLastOneMadeServesUntilThePairLoads)
    {
        Write("cert.pem", "garbage\n");
        boost::asio::ssl::context& made = cache.ForNextAccept();
        EXPECT_EQ(Serves(made), "");
        EXPECT_EQ(&cache.ForNextAccept(), &made);
        EXPECT_EQ(cache.Loads(), 1u);
        now += TlsContextCache::RetryPause;
        cache.ForNextAccept();
        EXPECT_EQ(cache.Loads(), 2u);

        Write("cert.pem", first.cert);
        EXPECT_EQ(Serves(cache.ForNextAccept()), "first");
    }

    // Each OpenSSL allocation of a load in turn fails, with a whole context
    // there and with none yet. A context made short of memory may lack what
    // OpenSSL left out without a word (signature schemes, so that no handshake
    // succeeds): it never serves while a whole one exists. After the pause the
    // pair loads whole, and serves.
    TEST_F(TlsContextCacheTest, ALoadShortOfMemoryIsNotWholeAndIsTriedAgainAfterThePause)
    {
        ASSERT_TRUE(FailingAllocations::OpenSslWatched());
        for (const bool whole_before : {true, false})
        {
            SCOPED_TRACE(whole_before ? "a whole one there" : "none yet");
            TlsContextCache kept{[this] { return now; }};
            kept.ForNextAccept();
            int failed = 0;
            for (long n = 0;; n += SweepStride())
            {
                SCOPED_TRACE(n);
                TlsContextCache fresh{[this] { return now; }};
                TlsContextCache& cache = whole_before ? kept : fresh;
                boost::asio::ssl::context* const before = whole_before ? &cache.ForNextAccept() : nullptr;
                // Each round a pair other than the one served so far.
                const bool odd = failed % 2 != 0;
                Replace("cert.pem", odd ? first.cert : second.cert);
                Replace("key.pem", odd ? first.key : second.key);
                const char* const pair = odd ? "first" : "second";
                // As a connection of the context before does, this keeps it from
                // being freed when a new one takes its place (freeing allocates).
                std::unique_ptr<SSL, void (*)(SSL*)> in_hand(before ? SSL_new(before->native_handle()) : nullptr,
                                                              &SSL_free);

                const unsigned long failures = OpenSslAllocations::Failures();
                OpenSslAllocations::FailNth(n);
                boost::asio::ssl::context* served = nullptr;
                try
                {
                    served = &cache.ForNextAccept();
                }
                catch (const std::exception&)
                {
                }
                OpenSslAllocations::FailNth(-1);
                in_hand.reset();
                if (OpenSslAllocations::Failures() == failures)
                {
                    ASSERT_NE(served, nullptr);
                    EXPECT_EQ(Serves(*served), pair);
                    EXPECT_TRUE(Handshakes(*served));
                    break;
                }
                ++failed;
                const unsigned long loads = cache.Loads();
                if (whole_before)
                {
                    EXPECT_EQ(served, before) << "a context made short of memory serves";
                    EXPECT_EQ(&cache.ForNextAccept(), before);
                }
                else if (served)
                {
                    EXPECT_EQ(&cache.ForNextAccept(), served);
                }
                else
                {
                    // Nothing to serve with: tried again at once.
                    EXPECT_EQ(Serves(cache.ForNextAccept()), pair);
                    EXPECT_EQ(cache.Loads(), loads + 1);
                    continue;
                }
                EXPECT_EQ(cache.Loads(), loads) << "tried again before the pause";
                now += TlsContextCache::RetryPause;
                boost::asio::ssl::context& after = cache.ForNextAccept();
                EXPECT_EQ(Serves(after), pair);
                EXPECT_TRUE(Handshakes(after));
            }
            EXPECT_GT(failed, 100);
        }
    }

    // Not even the error that says why could be kept (a thread's first error
    // needs memory): no context, and an exception; or the whole one serves on.
    TEST_F(TlsContextCacheTest, AContextThatCannotBeMadeAtAllIsAnException)
    {
        // As the broker does first: a shortage in the library's first use would spoil it for good.
        TlsContextCache::PrepareLibrary();
        for (const bool whole_before : {false, true})
        {
            SCOPED_TRACE(whole_before ? "a whole one there" : "none yet");
            TlsContextCache fresh{[this] { return now; }};
            boost::asio::ssl::context* before = whole_before ? &fresh.ForNextAccept() : nullptr;
            Replace("cert.pem", first.cert);
            boost::asio::ssl::context* served = nullptr;
            bool thrown = false;
            std::thread shortage([&] {
                OpenSslAllocations::FailNth(0, std::numeric_limits<unsigned long>::max());
                try
                {
                    served = &fresh.ForNextAccept();
                }
                catch (const std::exception&)
                {
                    thrown = true;
                }
                OpenSslAllocations::FailNth(-1);
            });
            shortage.join();
            EXPECT_EQ(served, before);
            EXPECT_EQ(thrown, !whole_before);
        }
    }

    // What the library makes once, on first use, and never again once that
    // failed, belongs to the process: looked at in one that has not used the
    // library yet, as the broker at its start.
    TEST(TlsLibrary, AfterThePreparationNoFailedAllocationRefusesTlsForGood)
    {
        ASSERT_TRUE(FailingAllocations::OpenSslWatched());
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_EXIT(std::exit(SweepAfterThePreparation()), ::testing::ExitedWithCode(0), "");
    }

    // A preparation that met a shortage may have left something out for good:
    // it fails (and with it the start), whichever allocation failed.
    TEST_F(TlsContextCacheTest, APreparationShortOfMemoryFails)
    {
        ASSERT_TRUE(FailingAllocations::OpenSslWatched());
        // Once whole, so that a failure below cannot spoil the library's first use.
        TlsContextCache::PrepareLibrary();
        int failed = 0;
        for (long n = 0;; n += SweepStride())
        {
            SCOPED_TRACE(n);
            const unsigned long failures = OpenSslAllocations::Failures();
            OpenSslAllocations::FailNth(n);
            bool thrown = false;
            try
            {
                TlsContextCache::PrepareLibrary();
            }
            catch (const std::exception&)
            {
                thrown = true;
            }
            OpenSslAllocations::FailNth(-1);
            if (OpenSslAllocations::Failures() == failures)
            {
                EXPECT_FALSE(thrown);
                break;
            }
            ++failed;
            EXPECT_TRUE(thrown);
        }
        EXPECT_GT(failed, 10);
    }

    TEST_F(TlsContextCacheTest, APairChangedWithinTheSettlingTimeIsNotKeptYet)
    {
        Replace("cert.pem", second.cert);
        Replace("key.pem", second.key);
        // A write still going on could change the file again within the same tick of its times.
        now = ChangeTime("key.pem") + TlsContextCache::Settling - 1ms;
        EXPECT_EQ(Serves(cache.ForNextAccept()), "second");
        EXPECT_EQ(Serves(cache.ForNextAccept()), "second");
        EXPECT_EQ(cache.Loads(), 2u);

        now = ChangeTime("key.pem") + TlsContextCache::Settling;
        cache.ForNextAccept();
        cache.ForNextAccept();
        EXPECT_EQ(cache.Loads(), 3u);

        // A change time far ahead of the clock: the clock was set back, not a write going on.
        Write("cert.pem", second.cert);
        now = ChangeTime("cert.pem") - 1h;
        cache.ForNextAccept();
        cache.ForNextAccept();
        EXPECT_EQ(cache.Loads(), 4u);
    }
}
