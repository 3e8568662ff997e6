#include "broker/self_signed_certificate.hpp"

#include "broker/locations.hpp"
#include "broker/openssl_allocations.hpp"
#include "broker/settings_files.hpp"
#include "broker/unique_fd.hpp"

#include <boost/asio/error.hpp>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
    using SettingsFiles::SystemError;

    struct OpenSslFree
    {
        void operator()(X509* p) const { X509_free(p); }
        void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
        void operator()(BIO* p) const { BIO_free(p); }
    };
    template <typename T>
    using OpenSslPtr = std::unique_ptr<T, OpenSslFree>;

    const long kLifetimeSeconds = 1576800000L;   // 18250 days

    // An encrypted key is not one the server can load unattended, and the default
    // callback would prompt on the terminal: refuse every pass phrase.
    int RefusePassPhrase(char*, int, int, void*) { return -1; }

    // Key material does not stay behind in freed memory.
    struct Secret
    {
        std::string text;
        ~Secret() { OPENSSL_cleanse(text.data(), text.size()); }
    };

    OpenSslPtr<BIO> MemoryOf(const std::string& pem)
    {
        return OpenSslPtr<BIO>(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    }

    OpenSslPtr<X509> ParseCertificate(const std::string& pem)
    {
        const OpenSslPtr<BIO> bio = MemoryOf(pem);
        if (!bio)
            return nullptr;
        // The _AUX reader also takes a certificate block that carries trust settings.
        return OpenSslPtr<X509>(PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr));
    }

    OpenSslPtr<EVP_PKEY> ParsePrivateKey(const std::string& pem)
    {
        const OpenSslPtr<BIO> bio = MemoryOf(pem);
        if (!bio)
            return nullptr;
        return OpenSslPtr<EVP_PKEY>(PEM_read_bio_PrivateKey(bio.get(), nullptr, RefusePassPhrase, nullptr));
    }

    std::string OpenSslError(const std::string& what)
    {
        const unsigned long code = ERR_peek_last_error();
        if (code == 0)
            return what;
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        return what + ": " + text;
    }

    enum class Verdict { Usable, Replace, Fail };

    // Whether the pair in the folder can serve; `why` says what is wrong with it.
    Verdict JudgePair(const std::string& cert_path, const std::string& key_path, std::string& why)
    {
        std::string cert_pem;
        Secret key_pem;
        const std::pair<std::string, SettingsFiles::ReadResult> files[] = {
            {cert_path, SettingsFiles::ReadWhole(cert_path, cert_pem)},
            {key_path, SettingsFiles::ReadWhole(key_path, key_pem.text)},
        };
        // A file that cannot be read just now (no descriptor or memory left) may
        // be fine, and clients may have pinned it: it is not replaced for that.
        for (const auto& [path, read] : files)
        {
            if (read.outcome == SettingsFiles::Outcome::Unreadable)
            {
                why = "cannot read " + path + ": " + read.reason;
                return Verdict::Fail;
            }
        }
        if (files[0].second.outcome == SettingsFiles::Outcome::Missing &&
            files[1].second.outcome == SettingsFiles::Outcome::Missing)
            return Verdict::Replace;   // a first start: nothing to say
        for (const auto& [path, read] : files)
        {
            if (read.outcome == SettingsFiles::Outcome::Missing)
                why = path + " is missing";
            else if (read.outcome == SettingsFiles::Outcome::Unusable)
                why = path + " is " + read.reason;
            if (!why.empty())
                return Verdict::Replace;
        }

        // OpenSSL short of memory fails as it would on a damaged file; only
        // the failed allocation tells them apart.
        ERR_clear_error();
        const unsigned long failures = OpenSslAllocations::Failures();
        const auto judged = [&](const std::string& path, const std::string& damage) {
            if (OpenSslAllocations::ShortageSince(failures))
            {
                why = "cannot read " + path + " just now: out of memory";
                return Verdict::Fail;
            }
            why = damage;
            return Verdict::Replace;
        };
        const OpenSslPtr<X509> certificate = ParseCertificate(cert_pem);
        if (!certificate)
            return judged(cert_path, cert_path + " holds no certificate");
        const OpenSslPtr<EVP_PKEY> private_key = ParsePrivateKey(key_pem.text);
        if (!private_key)
            return judged(key_path, key_path + " holds no private key that opens without a pass phrase");
        if (X509_check_private_key(certificate.get(), private_key.get()) != 1)
            return judged(key_path, key_path + " does not belong to " + cert_path);
        return Verdict::Usable;
    }

    // A key left readable by others by an older install is closed off, not
    // replaced. Nothing is changed through a link: its target may lie anywhere.
    void CloseOffKey(const std::string& key_path)
    {
        UniqueFd fd(::open(key_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        bool linked = !fd && errno == ELOOP;
        struct stat status;
        if (fd && ::fstat(fd.Get(), &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & 077) != 0)
        {
            if (status.st_nlink == 1)
                ::fchmod(fd.Get(), 0600);
            else
                linked = true;   // a hard link: the same file lives elsewhere too
        }
        fd.Reset();
        if (linked && ::stat(key_path.c_str(), &status) == 0 && (status.st_mode & (S_IRGRP | S_IROTH)) != 0)
            SettingsFiles::Say(key_path + " is a link to a key that group or others can read; left as it is");
    }

    OpenSslPtr<X509> MakeCertificate(EVP_PKEY* key)
    {
        OpenSslPtr<X509> cert(X509_new());
        if (!cert)
            return nullptr;

        // One reading of the clock for both ends, so the lifetime is exact.
        std::time_t now = std::time(nullptr);
        if (!ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1)
            || !X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, 0, &now)
            || !X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, kLifetimeSeconds, &now)
            || !X509_set_pubkey(cert.get(), key))
            return nullptr;

        static const char* const kSubject[][2] = {
            {"C", "US"},
            {"ST", "CA"},
            {"L", "Modesto"},
            {"O", "Tarvo Motion Control"},
            {"OU", "rnd"},
            {"CN", "tarvomotion.example"},
        };
        X509_NAME* name = X509_get_subject_name(cert.get());
        for (const auto& entry : kSubject)
        {
            if (!X509_NAME_add_entry_by_txt(name, entry[0], MBSTRING_ASC,
                    reinterpret_cast<const unsigned char*>(entry[1]), -1, -1, 0))
                return nullptr;
        }
        if (!X509_set_issuer_name(cert.get(), name))
            return nullptr;

        if (X509_sign(cert.get(), key, EVP_sha256()) <= 0)
            return nullptr;
        return cert;
    }

    // A file written beside its final name; removed again unless it was renamed into place.
    class TemporaryFile
    {
    public:
        ~TemporaryFile()
        {
            if (!path_.empty())
                ::unlink(path_.c_str());
        }

        // Creates the file fresh (never reusing one that is there, never through a
        // link), owner-only when it is `secret`, lets `write` fill it, and makes it
        // durable before the rename. On failure `error` says where and why.
        bool Write(const std::string& final_path, bool secret, const std::function<int(FILE*)>& write,
                   std::string& error)
        {
            const mode_t mode = secret ? 0600 : 0666;
            UniqueFd fd;
            std::string path;
            for (int attempt = 0; attempt < 100 && !fd; ++attempt)
            {
                path = final_path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(attempt);
                fd.Reset(::open(path.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, mode));
                if (fd)
                    path_ = path;
                else if (errno != EEXIST)
                    break;
            }
            if (!fd)
            {
                error = "cannot write " + path + ": " + SystemError(errno);
                return false;
            }
            // The umask may only narrow the mode; pin it so the key is exactly owner-only.
            if (secret && ::fchmod(fd.Get(), 0600) != 0)
            {
                error = "cannot make " + path_ + " owner-only: " + SystemError(errno);
                return false;
            }

            FILE* const opened = ::fdopen(fd.Get(), "w");
            if (!opened)
            {
                error = "cannot write " + path_ + ": " + SystemError(errno);
                return false;
            }
            // The stream owns the descriptor from here on.
            fd.Release();
            std::unique_ptr<FILE, int (*)(FILE*)> file(opened, std::fclose);
            errno = 0;
            bool ok = write(file.get()) == 1;
            ok = std::fflush(file.get()) == 0 && ok;
            ok = ::fsync(::fileno(file.get())) == 0 && ok;
            const int failure = errno;
            ok = std::fclose(file.release()) == 0 && ok;
            if (!ok)
                error = "cannot write " + path_ + ": " + SystemError(failure != 0 ? failure : errno);
            return ok;
        }

        bool RenameTo(const std::string& final_path, std::string& error)
        {
            if (std::rename(path_.c_str(), final_path.c_str()) != 0)
            {
                error = "cannot rename " + path_ + " to " + final_path + ": " + SystemError(errno);
                return false;
            }
            path_.clear();
            return true;
        }

    private:
        std::string path_;
    };

    bool SyncFolder(const std::string& folder, std::string& error)
    {
        const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // Some file systems cannot sync a directory at all; that is not a failure of ours.
        const bool ok = fd && (::fsync(fd.Get()) == 0 || errno == EINVAL);
        if (!ok)
            error = "cannot sync " + folder + ": " + SystemError(errno);
        return ok;
    }

    bool EnsureIdentity(std::string& failure, bool& for_now)
    {
        std::string error;
        if (!Locations::EnsureSettingsFolder(error))
        {
            failure = "cannot make the settings folder: " + error;
            return false;
        }

        const std::string cert_path = Locations::SettingsFile("cert.pem");
        const std::string key_path = Locations::SettingsFile("key.pem");
        std::string why;
        switch (JudgePair(cert_path, key_path, why))
        {
        case Verdict::Usable:
            CloseOffKey(key_path);
            return true;
        case Verdict::Fail:
            failure = why;
            for_now = true;
            return false;
        case Verdict::Replace:
            break;
        }

        if (!why.empty())
        {
            // Kept for whoever wants to find out what happened, and said aloud:
            // clients that pinned the old certificate will fail from now on.
            std::vector<std::string> moved;
            if (!SettingsFiles::MoveAside({cert_path, key_path}, moved, error))
            {
                failure = why + "; " + error;
                return false;
            }
            std::string list;
            for (std::size_t i = 0; i < moved.size(); ++i)
            {
                if (moved[i].empty())
                    continue;
                list += (list.empty() ? "" : " and ") + (i == 0 ? cert_path : key_path) + " to " + moved[i];
            }
            SettingsFiles::Say("moved " + list + ": " + why + "; making a new identity");
        }

        ERR_clear_error();
        const unsigned long failures = OpenSslAllocations::Failures();
        const OpenSslPtr<EVP_PKEY> key(EVP_RSA_gen(2048));
        const OpenSslPtr<X509> cert = key ? MakeCertificate(key.get()) : nullptr;
        if (!cert)
        {
            failure = OpenSslError(key ? "cannot make the certificate" : "cannot make an RSA key");
            for_now = OpenSslAllocations::ShortageSince(failures);
            if (for_now)
                failure = std::string(key ? "cannot make the certificate" : "cannot make an RSA key") +
                          " just now: out of memory";
            return false;
        }

        TemporaryFile key_file;
        TemporaryFile cert_file;
        if (!key_file.Write(key_path, true, [&](FILE* f)
                { return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr); }, failure)
            || !cert_file.Write(cert_path, false, [&](FILE* f) { return PEM_write_X509(f, cert.get()); }, failure))
            return false;

        // Key first: a run stopped in between leaves a key without a certificate,
        // which the next start moves aside, never a certificate with a stranger's key.
        if (!key_file.RenameTo(key_path, failure) || !cert_file.RenameTo(cert_path, failure))
            return false;
        return SyncFolder(Locations::SettingsFolder(), failure);
    }
}

bool CreateSelfSignedCertificate(std::string& failure, bool& for_now)
{
    failure.clear();
    for_now = false;
    bool usable = false;
    try
    {
        usable = EnsureIdentity(failure, for_now);
    }
    catch (const std::bad_alloc&)
    {
        // Whatever was found is left as it is: the pair may be fine.
        failure = "cannot use the TLS identity just now: out of memory";
        for_now = true;
    }
    // Failed reads of a bad pair leave errors queued on this thread; later TLS calls
    // here would otherwise mistake them for their own.
    ERR_clear_error();
    return usable;
}

bool CreateSelfSignedCertificate(std::string& failure)
{
    bool for_now = false;
    return CreateSelfSignedCertificate(failure, for_now);
}

bool CreateSelfSignedCertificate()
{
    std::string ignored;
    return CreateSelfSignedCertificate(ignored);
}

IdentityLoad LoadIdentity(boost::asio::ssl::context& context)
{
    // Read as at start-up: never blocking, only regular files, at most 1 MiB.
    // A pair that cannot be read leaves the context without one; that client's
    // handshake fails, and the others are not held up.
    std::string cert_pem;
    Secret key_pem;
    boost::system::error_code cert_error = boost::asio::error::not_found;
    boost::system::error_code key_error = boost::asio::error::not_found;
    const SettingsFiles::Outcome cert_read = SettingsFiles::ReadWhole(Locations::SettingsFile("cert.pem"), cert_pem).outcome;
    if (cert_read == SettingsFiles::Outcome::Read)
        context.use_certificate_chain(boost::asio::buffer(cert_pem), cert_error);
    const SettingsFiles::Outcome key_read = SettingsFiles::ReadWhole(Locations::SettingsFile("key.pem"), key_pem.text).outcome;
    if (key_read == SettingsFiles::Outcome::Read)
        context.use_private_key(boost::asio::buffer(key_pem.text), boost::asio::ssl::context::pem, key_error);
    ERR_clear_error();
    if (cert_read == SettingsFiles::Outcome::Unreadable || key_read == SettingsFiles::Outcome::Unreadable)
        return IdentityLoad::NotJustNow;
    return !cert_error && !key_error ? IdentityLoad::Loaded : IdentityLoad::Unusable;
}
