#include "broker/self_signed_certificate.hpp"

#include "broker/locations.hpp"
#include "broker/openssl_allocations.hpp"
#include "failing_allocations.hpp"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/filesystem.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
    namespace fs = boost::filesystem;

    struct OpenSslFree
    {
        void operator()(X509* p) const { X509_free(p); }
        void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
        void operator()(BIO* p) const { BIO_free(p); }
        void operator()(BIGNUM* p) const { BN_free(p); }
    };
    template <typename T>
    using Ptr = std::unique_ptr<T, OpenSslFree>;

    std::optional<std::string> ReadFile(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    void WriteFile(const std::string& path, const std::string& content)
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        ASSERT_TRUE(out.good()) << path;
    }

    int RefusePassPhrase(char*, int, int, void*) { return -1; }

    Ptr<X509> LoadCertificate(const std::string& pem)
    {
        Ptr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
        return Ptr<X509>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    }

    Ptr<EVP_PKEY> LoadKey(const std::string& pem)
    {
        Ptr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
        return Ptr<EVP_PKEY>(PEM_read_bio_PrivateKey(bio.get(), nullptr, RefusePassPhrase, nullptr));
    }

    std::string KeyToPem(EVP_PKEY* key, const EVP_CIPHER* cipher = nullptr, const char* pass = nullptr)
    {
        Ptr<BIO> bio(BIO_new(BIO_s_mem()));
        PEM_write_bio_PrivateKey(bio.get(), key, cipher, nullptr, 0, nullptr, const_cast<char*>(pass));
        char* data = nullptr;
        const long size = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<size_t>(size));
    }

    std::string CertificateToPem(X509* cert)
    {
        Ptr<BIO> bio(BIO_new(BIO_s_mem()));
        PEM_write_bio_X509(bio.get(), cert);
        char* data = nullptr;
        const long size = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<size_t>(size));
    }

    std::set<std::string> FolderEntries(const std::string& folder)
    {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.insert(entry.path().filename().string());
        return names;
    }

    class SelfSignedCertificateTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            char pattern[] = "/tmp/korvo-identity-XXXXXX";
            ASSERT_NE(::mkdtemp(pattern), nullptr);
            root_ = pattern;
            // Two levels that do not exist yet: the parent must be made too.
            folder_ = root_ + "/Tarvo/korvo";
            Locations::SetSettingsFolder(folder_);
        }

        void TearDown() override
        {
            Locations::SetSettingsFolder("/usr/share/Tarvo/korvo");
            boost::system::error_code ec;
            fs::remove_all(root_, ec);
        }

        std::string File(const std::string& name) const { return folder_ + "/" + name; }

        void UseFolder(const std::string& folder)
        {
            folder_ = folder;
            Locations::SetSettingsFolder(folder_);
        }

        // The pair in the folder reads back as a certificate and an unencrypted key that belong together.
        void ExpectMatchingPair()
        {
            const auto cert_pem = ReadFile(File("cert.pem"));
            const auto key_pem = ReadFile(File("key.pem"));
            ASSERT_TRUE(cert_pem && key_pem);
            const Ptr<X509> cert = LoadCertificate(*cert_pem);
            const Ptr<EVP_PKEY> key = LoadKey(*key_pem);
            ASSERT_TRUE(cert);
            ASSERT_TRUE(key);
            EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
        }

        // A pair made by the code under test in a folder of its own, to seed other folders with.
        static void MakeReferencePair(const std::string& folder, std::string& cert, std::string& key)
        {
            Locations::SetSettingsFolder(folder);
            ASSERT_TRUE(CreateSelfSignedCertificate());
            cert = ReadFile(folder + "/cert.pem").value_or("");
            key = ReadFile(folder + "/key.pem").value_or("");
            ASSERT_FALSE(cert.empty());
            ASSERT_FALSE(key.empty());
        }

        std::string root_;
        std::string folder_;
    };
}

TEST_F(SelfSignedCertificateTest, MakesPairWithFoldersWhenNothingExists)
{
    ASSERT_FALSE(fs::exists(root_ + "/Tarvo"));
    ASSERT_TRUE(CreateSelfSignedCertificate());

    EXPECT_TRUE(fs::is_directory(root_ + "/Tarvo/korvo"));
    EXPECT_EQ(FolderEntries(folder_), (std::set<std::string>{"cert.pem", "key.pem"}));
    ExpectMatchingPair();

    struct stat key_stat {};
    ASSERT_EQ(::stat(File("key.pem").c_str(), &key_stat), 0);
    EXPECT_EQ(key_stat.st_mode & 07777, 0600u);
    struct stat cert_stat {};
    ASSERT_EQ(::stat(File("cert.pem").c_str(), &cert_stat), 0);
    EXPECT_EQ(cert_stat.st_mode & 0022, 0u) << "certificate must not be writable by others";

    const std::string key_pem = ReadFile(File("key.pem")).value();
    EXPECT_EQ(key_pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << key_pem.substr(0, 40);
    const std::string cert_pem = ReadFile(File("cert.pem")).value();
    EXPECT_EQ(cert_pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    EXPECT_EQ(cert_pem.find("-----BEGIN", 1), std::string::npos) << "one block only";
}

TEST_F(SelfSignedCertificateTest, CertificateCarriesTheIdentity)
{
    ASSERT_TRUE(CreateSelfSignedCertificate());
    const Ptr<X509> cert = LoadCertificate(ReadFile(File("cert.pem")).value());
    ASSERT_TRUE(cert);

    EXPECT_EQ(X509_get_version(cert.get()), 0);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert.get())), 1);
    EXPECT_EQ(X509_get_ext_count(cert.get()), 0);

    const X509_NAME* subject = X509_get_subject_name(cert.get());
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(cert.get()), subject), 0);
    const std::vector<std::pair<int, std::string>> expected = {
        {NID_countryName, "US"},
        {NID_stateOrProvinceName, "CA"},
        {NID_localityName, "Modesto"},
        {NID_organizationName, "Tarvo Motion Control"},
        {NID_organizationalUnitName, "rnd"},
        {NID_commonName, "tarvomotion.example"},
    };
    ASSERT_EQ(X509_NAME_entry_count(subject), static_cast<int>(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i)
    {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, static_cast<int>(i));
        const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
        EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), expected[i].first) << i;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                      static_cast<size_t>(ASN1_STRING_length(data))),
            expected[i].second) << i;
    }

    EVP_PKEY* public_key = X509_get0_pubkey(cert.get());
    ASSERT_NE(public_key, nullptr);
    EXPECT_EQ(EVP_PKEY_get_base_id(public_key), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(public_key), 2048);
    BIGNUM* raw_exponent = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(public_key, OSSL_PKEY_PARAM_RSA_E, &raw_exponent), 1);
    const Ptr<BIGNUM> exponent(raw_exponent);
    EXPECT_EQ(BN_get_word(exponent.get()), 65537u);

    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);
    EXPECT_EQ(X509_verify(cert.get(), public_key), 1);

    int days = 0;
    int seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())), 1);
    EXPECT_EQ(days, 18250);
    EXPECT_EQ(seconds, 0);
    // Past 2049, which X.509 must encode as a generalized time.
    EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(cert.get())), V_ASN1_GENERALIZEDTIME);
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()), nullptr), 1);
    EXPECT_EQ(days, 0);
    EXPECT_GE(seconds, 0);
    EXPECT_LE(seconds, 60);
}

TEST_F(SelfSignedCertificateTest, SecondCallKeepsThePairUntouched)
{
    ASSERT_TRUE(CreateSelfSignedCertificate());
    const std::string cert = ReadFile(File("cert.pem")).value();
    const std::string key = ReadFile(File("key.pem")).value();
    struct stat before {};
    ASSERT_EQ(::stat(File("key.pem").c_str(), &before), 0);

    ASSERT_TRUE(CreateSelfSignedCertificate());

    EXPECT_EQ(ReadFile(File("cert.pem")), cert);
    EXPECT_EQ(ReadFile(File("key.pem")), key);
    struct stat after {};
    ASSERT_EQ(::stat(File("key.pem").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "key.pem was replaced";
    EXPECT_EQ(FolderEntries(folder_), (std::set<std::string>{"cert.pem", "key.pem"}));
}

// Any access for group or others is taken away; a mode of the owner's alone is left.
TEST_F(SelfSignedCertificateTest, KeptPairWithAKeyOpenToOthersIsClosedOff)
{
    ASSERT_TRUE(CreateSelfSignedCertificate());
    const std::string key = ReadFile(File("key.pem")).value();
    const std::pair<mode_t, mode_t> modes[] = {
        {0644, 0600}, {0640, 0600}, {0604, 0600}, {0660, 0600}, {0620, 0600},
        {0610, 0600}, {0602, 0600}, {0601, 0600}, {0600, 0600}, {0400, 0400},
    };
    for (const auto& [before, after] : modes)
    {
        SCOPED_TRACE(::testing::Message() << std::oct << "mode 0" << before);
        ASSERT_EQ(::chmod(File("key.pem").c_str(), before), 0);

        ASSERT_TRUE(CreateSelfSignedCertificate());

        EXPECT_EQ(ReadFile(File("key.pem")), key);
        struct stat status {};
        ASSERT_EQ(::stat(File("key.pem").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, after);
    }
}

TEST_F(SelfSignedCertificateTest, KeepsAUsablePairWithAKeyOfAnotherType)
{
    const Ptr<EVP_PKEY> key(EVP_EC_gen("P-256"));
    ASSERT_TRUE(key);
    const Ptr<X509> cert(X509_new());
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
        reinterpret_cast<const unsigned char*>("elsewhere"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);

    fs::create_directories(folder_);
    WriteFile(File("cert.pem"), CertificateToPem(cert.get()));
    WriteFile(File("key.pem"), KeyToPem(key.get()));

    ASSERT_TRUE(CreateSelfSignedCertificate());
    EXPECT_EQ(ReadFile(File("cert.pem")), CertificateToPem(cert.get()));
    EXPECT_EQ(ReadFile(File("key.pem")), KeyToPem(key.get()));
    EXPECT_EQ(FolderEntries(folder_), (std::set<std::string>{"cert.pem", "key.pem"}));
}

TEST_F(SelfSignedCertificateTest, UnusablePairIsMovedAsideUnderOneFreeNumberSaidAndReplaced)
{
    std::string cert_a, key_a, cert_b, key_b;
    MakeReferencePair(root_ + "/a", cert_a, key_a);
    MakeReferencePair(root_ + "/b", cert_b, key_b);
    const Ptr<EVP_PKEY> key_a_loaded = LoadKey(key_a);
    ASSERT_TRUE(key_a_loaded);
    const std::string key_a_encrypted = KeyToPem(key_a_loaded.get(), EVP_aes_256_cbc(), "secret");
    ASSERT_NE(key_a_encrypted.find("ENCRYPTED"), std::string::npos);

    enum Older { None, Both, CertOnly };   // *.bad from earlier runs, never to be replaced
    struct Case
    {
        const char* name;
        std::optional<std::string> cert;   // "fifo": a FIFO, "zero": a link to /dev/zero
        std::optional<std::string> key;
        Older older;
        const char* reason;   // in the line that says so
    };
    const std::vector<Case> cases = {
        {"cert missing", std::nullopt, key_a, None, "cert.pem is missing"},
        {"key missing", cert_a, std::nullopt, Both, "key.pem is missing"},
        {"cert garbage", std::string("not a certificate\n"), key_a, None, "cert.pem holds no certificate"},
        {"cert empty", std::string(), key_a, CertOnly, "cert.pem holds no certificate"},
        {"key garbage", cert_a, std::string("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"), Both,
         "key.pem holds no private key"},
        {"key encrypted", cert_a, key_a_encrypted, None, "key.pem holds no private key"},
        {"key of another pair", cert_a, key_b, None, "key.pem does not belong to"},
        // Neither may hold up the start, nor feed it without end.
        {"cert a fifo", std::string("fifo"), key_a, None, "cert.pem is not a regular file"},
        {"key a link to a device", cert_a, std::string("zero"), CertOnly, "key.pem is not a regular file"},
    };

    for (size_t i = 0; i < cases.size(); ++i)
    {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        UseFolder(root_ + "/case" + std::to_string(i));
        fs::create_directories(folder_);
        if (c.older != None)
            WriteFile(File("cert.pem.bad"), "older cert");
        if (c.older == Both)
            WriteFile(File("key.pem.bad"), "older key");
        const auto put = [&](const std::string& name, const std::optional<std::string>& content) {
            if (!content)
                return;
            if (*content == "fifo")
                ASSERT_EQ(::mkfifo(File(name).c_str(), 0600), 0);
            else if (*content == "zero")
                fs::create_symlink("/dev/zero", File(name));
            else
                WriteFile(File(name), *content);
        };
        put("cert.pem", c.cert);
        put("key.pem", c.key);

        ::testing::internal::CaptureStderr();
        const bool made = CreateSelfSignedCertificate();
        const std::string said = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(made);
        ExpectMatchingPair();

        // Both go to the first number free for both names; a missing one leaves no new *.bad.
        const std::string suffix = c.older == None ? ".bad" : ".bad.1";
        std::string expected = "korvo: moved ";
        if (c.cert)
            expected += File("cert.pem") + " to " + File("cert.pem" + suffix);
        if (c.cert && c.key)
            expected += " and ";
        if (c.key)
            expected += File("key.pem") + " to " + File("key.pem" + suffix);
        expected += ": ";
        EXPECT_EQ(said.rfind(expected, 0), 0u) << said;
        EXPECT_NE(said.find(c.reason), std::string::npos) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        EXPECT_EQ(said.back(), '\n');

        const auto moved = [&](const char* name, const std::optional<std::string>& content) {
            const std::string path = File(std::string(name) + suffix);
            if (!content)
                EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
            else if (*content == "fifo")
                EXPECT_EQ(fs::status(path).type(), fs::fifo_file) << path;
            else if (*content == "zero")
                EXPECT_EQ(fs::read_symlink(path), "/dev/zero") << path;
            else
                EXPECT_EQ(ReadFile(path), content) << path;
        };
        moved("cert.pem", c.cert);
        moved("key.pem", c.key);
        if (c.older != None)
        {
            EXPECT_EQ(ReadFile(File("cert.pem.bad")), std::string("older cert"));
        }
        if (c.older == Both)
        {
            EXPECT_EQ(ReadFile(File("key.pem.bad")), std::string("older key"));
        }

        struct stat key_stat {};
        ASSERT_EQ(::stat(File("key.pem").c_str(), &key_stat), 0);
        EXPECT_EQ(key_stat.st_mode & 07777, 0600u);
        for (const std::string& name : FolderEntries(folder_))
            EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }
}

TEST_F(SelfSignedCertificateTest, KeyReachedThroughALinkIsReadButItsTargetLeftAlone)
{
    std::string cert, key;
    MakeReferencePair(root_ + "/reference", cert, key);
    const std::string outside = root_ + "/outside-key.pem";
    WriteFile(outside, key);

    struct Case
    {
        const char* name;
        mode_t mode;
        bool hard;
        bool said;   // a line that the key can be read by others
    };
    const Case cases[] = {
        {"symbolic link, key readable by others", 0644, false, true},
        {"symbolic link, key readable by the group", 0640, false, true},
        {"symbolic link, key writable by the group only", 0620, false, false},
        {"symbolic link, key owner-only", 0600, false, false},
        {"hard link, key readable by others", 0644, true, true},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        UseFolder(root_ + "/case" + std::to_string(i));
        fs::create_directories(folder_);
        WriteFile(File("cert.pem"), cert);
        ASSERT_EQ(::chmod(outside.c_str(), c.mode), 0);
        if (c.hard)
            fs::create_hard_link(outside, File("key.pem"));
        else
            fs::create_symlink(outside, File("key.pem"));

        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(CreateSelfSignedCertificate());
        const std::string said = ::testing::internal::GetCapturedStderr();

        // The pair was used as it is, and nothing outside the folder changed.
        EXPECT_EQ(ReadFile(File("cert.pem")), cert);
        EXPECT_EQ(ReadFile(outside), key);
        struct stat status {};
        ASSERT_EQ(::stat(outside.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, c.mode);
        if (c.said)
            EXPECT_EQ(said, "korvo: " + File("key.pem") +
                                " is a link to a key that group or others can read; left as it is\n");
        else
            EXPECT_EQ(said, "");
        if (c.hard)
            fs::remove(File("key.pem"));
    }
}

TEST_F(SelfSignedCertificateTest, PairThatCannotBeReadNowIsKeptAndTheStartFails)
{
    ASSERT_TRUE(CreateSelfSignedCertificate());
    const std::set<std::string> before = FolderEntries(folder_);
    const std::string cert = ReadFile(File("cert.pem")).value();

    // No new descriptor, as for a process that ran out of them; those open stay usable.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    rlimit lowered = limit;
    lowered.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::string failure;
    const bool made = CreateSelfSignedCertificate(failure);
    ::setrlimit(RLIMIT_NOFILE, &limit);

    EXPECT_FALSE(made);
    EXPECT_EQ(failure, "cannot read " + File("cert.pem") + ": Too many open files");
    EXPECT_EQ(FolderEntries(folder_), before);
    EXPECT_EQ(ReadFile(File("cert.pem")), cert);
}

TEST_F(SelfSignedCertificateTest, ContextGetsThePairWithoutWaitingOnWhatIsNoFile)
{
    ASSERT_TRUE(CreateSelfSignedCertificate());
    const auto loaded = [] {
        boost::asio::ssl::context context(boost::asio::ssl::context::tls_server);
        EXPECT_NE(LoadIdentity(context), IdentityLoad::NotJustNow);
        return SSL_CTX_get0_certificate(context.native_handle()) != nullptr &&
               SSL_CTX_get0_privatekey(context.native_handle()) != nullptr;
    };
    EXPECT_TRUE(loaded());

    // A FIFO would hold the reader until someone writes to it.
    fs::rename(File("cert.pem"), File("cert.pem.kept"));
    ASSERT_EQ(::mkfifo(File("cert.pem").c_str(), 0600), 0);
    EXPECT_FALSE(loaded());
    fs::remove(File("cert.pem"));
    fs::rename(File("cert.pem.kept"), File("cert.pem"));
    EXPECT_TRUE(loaded());
}

TEST_F(SelfSignedCertificateTest, FailsWhenTheFolderCannotBeMadeAndSaysWhy)
{
    WriteFile(root_ + "/plain-file", "x");
    UseFolder(root_ + "/plain-file/korvo");
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    std::string failure;
    EXPECT_FALSE(CreateSelfSignedCertificate(failure));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_NE(failure.find(root_ + "/plain-file"), std::string::npos) << failure;
    EXPECT_NE(failure.find("File exists"), std::string::npos) << failure;
}

TEST_F(SelfSignedCertificateTest, FailedWriteLeavesNoTemporaryFileAndNoLoneKey)
{
    // Occupy every name the certificate's temporary file could take, so its
    // write fails after the key's temporary file was written.
    fs::create_directories(folder_);
    for (int attempt = 0; attempt < 100; ++attempt)
        WriteFile(File("cert.pem.tmp." + std::to_string(::getpid()) + "." + std::to_string(attempt)), "");
    const std::set<std::string> before = FolderEntries(folder_);

    std::string failure;
    EXPECT_FALSE(CreateSelfSignedCertificate(failure));
    EXPECT_EQ(FolderEntries(folder_), before);
    EXPECT_EQ(failure, "cannot write " + File("cert.pem.tmp." + std::to_string(::getpid()) + ".99") +
                           ": File exists");
}

TEST_F(SelfSignedCertificateTest, TemporaryFilesNeverGoThroughALink)
{
    // A link planted at the first temporary name is passed over, never written through.
    fs::create_directories(folder_);
    const std::string outside = root_ + "/outside";
    WriteFile(outside, "not the broker's");
    ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
    const std::string planted = File("key.pem.tmp." + std::to_string(::getpid()) + ".0");
    fs::create_symlink(outside, planted);

    ASSERT_TRUE(CreateSelfSignedCertificate());
    ExpectMatchingPair();
    EXPECT_EQ(ReadFile(outside), std::string("not the broker's"));
    struct stat status {};
    ASSERT_EQ(::stat(outside.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    EXPECT_TRUE(fs::is_symlink(planted));
}

TEST_F(SelfSignedCertificateTest, AFailedAllocationWhileReadingAGoodPairLeavesItAndTheStartFails)
{
    ASSERT_TRUE(FailingAllocations::OpenSslWatched());
    ASSERT_TRUE(CreateSelfSignedCertificate());
    const std::set<std::string> entries = FolderEntries(folder_);
    const std::string cert = ReadFile(File("cert.pem")).value();
    const std::string key = ReadFile(File("key.pem")).value();

    // Each allocation in turn fails once, in OpenSSL or in the broker itself.
    struct Kind
    {
        const char* name;
        std::function<void(long)> fail_nth;
        std::function<bool()> disarm;   // whether the failure happened
    };
    unsigned long openssl_failures = 0;
    const std::vector<Kind> kinds = {
        {"OpenSSL",
         [&](long n) {
             openssl_failures = OpenSslAllocations::Failures();
             OpenSslAllocations::FailNth(n);
         },
         [&] {
             OpenSslAllocations::FailNth(-1);
             return OpenSslAllocations::Failures() != openssl_failures;
         }},
        {"operator new", FailingAllocations::FailNth, FailingAllocations::Disarm},
    };
    for (const Kind& kind : kinds)
    {
        int failed = 0;
        for (long n = 0;; ++n)
        {
            std::string failure;
            bool for_now = false;
            ::testing::internal::CaptureStderr();
            kind.fail_nth(n);
            bool made = false;
            EXPECT_NO_THROW(made = CreateSelfSignedCertificate(failure, for_now));
            const bool fired = kind.disarm();
            const std::string said = ::testing::internal::GetCapturedStderr();
            if (!fired)
                break;
            ++failed;
            SCOPED_TRACE(std::string(kind.name) + " allocation " + std::to_string(n) + ": " + failure + said);
            EXPECT_EQ(said, "");
            EXPECT_EQ(FolderEntries(folder_), entries);
            EXPECT_EQ(ReadFile(File("cert.pem")), cert);
            EXPECT_EQ(ReadFile(File("key.pem")), key);
            // Kept in use (the failure struck where it does no harm) or not read just now.
            if (!made)
            {
                EXPECT_TRUE(for_now);
                EXPECT_NE(failure.find("out of memory"), std::string::npos);
            }
            if (HasFailure())
                return;
        }
        EXPECT_GT(failed, 5) << kind.name;
    }
    ASSERT_TRUE(CreateSelfSignedCertificate());
    EXPECT_EQ(ReadFile(File("cert.pem")), cert);
}
