// The TLS context kept between accepts: made again exactly when cert.pem or
// key.pem changed, could not be looked at or could not be loaded, and never
// while the pair stays as it was.

#include "broker/locations.hpp"
#include "broker/tls_context_cache.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/filesystem.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/time.h>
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

    TEST_F(TlsContextCacheTest, APairThatCannotBeStampedOrLoadedIsLoadedAgainAtEveryAccept)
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
            c.spoil();
            const unsigned loads = cache.Loads();
            for (int accept = 1; accept <= 3; ++accept)
            {
                EXPECT_EQ(Serves(cache.ForNextAccept()), "");
                EXPECT_EQ(cache.Loads(), loads + accept);
            }
            c.mend();
            EXPECT_EQ(Serves(cache.ForNextAccept()), "first");
            cache.ForNextAccept();
            EXPECT_EQ(cache.Loads(), loads + 4) << "kept again once it loads";
        }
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
