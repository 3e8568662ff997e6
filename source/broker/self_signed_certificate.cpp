#include "broker/self_signed_certificate.hpp"

#include "broker/locations.hpp"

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
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
    struct OpenSslFree
    {
        void operator()(X509* p) const { X509_free(p); }
        void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    };
    template <typename T>
    using OpenSslPtr = std::unique_ptr<T, OpenSslFree>;

    struct FileClose
    {
        void operator()(FILE* f) const { std::fclose(f); }
    };
    using FilePtr = std::unique_ptr<FILE, FileClose>;

    const long kLifetimeSeconds = 1576800000L;   // 18250 days

    // An encrypted key is not one the server can load unattended, and the default
    // callback would prompt on the terminal: refuse every pass phrase.
    int RefusePassPhrase(char*, int, int, void*) { return -1; }

    OpenSslPtr<X509> ReadCertificate(const std::string& path)
    {
        FilePtr file(std::fopen(path.c_str(), "re"));
        if (!file)
            return nullptr;
        // The _AUX reader also takes a certificate block that carries trust settings.
        return OpenSslPtr<X509>(PEM_read_X509_AUX(file.get(), nullptr, nullptr, nullptr));
    }

    OpenSslPtr<EVP_PKEY> ReadPrivateKey(const std::string& path)
    {
        FilePtr file(std::fopen(path.c_str(), "re"));
        if (!file)
            return nullptr;
        return OpenSslPtr<EVP_PKEY>(PEM_read_PrivateKey(file.get(), nullptr, RefusePassPhrase, nullptr));
    }

    bool PairIsUsable(const std::string& cert_path, const std::string& key_path)
    {
        const OpenSslPtr<X509> cert = ReadCertificate(cert_path);
        if (!cert)
            return false;
        const OpenSslPtr<EVP_PKEY> key = ReadPrivateKey(key_path);
        return key && X509_check_private_key(cert.get(), key.get()) == 1;
    }

    // Keeps a broken file for whoever wants to find out what happened to it.
    bool MoveAside(const std::string& path)
    {
        return std::rename(path.c_str(), (path + ".bad").c_str()) == 0 || errno == ENOENT;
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

        // Creates the file fresh (never reusing one that is there), owner-only when it
        // is `secret`, lets `write` fill it, and makes it durable before the rename.
        bool Write(const std::string& final_path, bool secret, const std::function<int(FILE*)>& write)
        {
            const mode_t mode = secret ? 0600 : 0666;
            int fd = -1;
            for (int attempt = 0; attempt < 100 && fd < 0; ++attempt)
            {
                const std::string path = final_path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(attempt);
                fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode);
                if (fd >= 0)
                    path_ = path;
                else if (errno != EEXIST)
                    return false;
            }
            if (fd < 0)
                return false;
            // The umask may only narrow the mode; pin it so the key is exactly owner-only.
            if (secret && ::fchmod(fd, 0600) != 0)
            {
                ::close(fd);
                return false;
            }

            FILE* file = ::fdopen(fd, "w");
            if (!file)
            {
                ::close(fd);
                return false;
            }
            bool ok = write(file) == 1;
            ok = std::fflush(file) == 0 && ok;
            ok = ::fsync(::fileno(file)) == 0 && ok;
            ok = std::fclose(file) == 0 && ok;
            return ok;
        }

        bool RenameTo(const std::string& final_path)
        {
            if (std::rename(path_.c_str(), final_path.c_str()) != 0)
                return false;
            path_.clear();
            return true;
        }

    private:
        std::string path_;
    };

    bool SyncFolder(const std::string& folder)
    {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return false;
        // Some file systems cannot sync a directory at all; that is not a failure of ours.
        const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
        ::close(fd);
        return ok;
    }

    bool EnsureIdentity()
    {
        std::string error;
        if (!Locations::EnsureSettingsFolder(error))
            return false;

        const std::string cert_path = Locations::SettingsFile("cert.pem");
        const std::string key_path = Locations::SettingsFile("key.pem");
        if (PairIsUsable(cert_path, key_path))
        {
            // A key left readable by others by an older install is closed off, not replaced.
            struct stat status;
            if (stat(key_path.c_str(), &status) == 0 && (status.st_mode & 077) != 0)
                chmod(key_path.c_str(), 0600);
            return true;
        }
        if (!MoveAside(cert_path) || !MoveAside(key_path))
            return false;

        const OpenSslPtr<EVP_PKEY> key(EVP_RSA_gen(2048));
        if (!key)
            return false;
        const OpenSslPtr<X509> cert = MakeCertificate(key.get());
        if (!cert)
            return false;

        TemporaryFile key_file;
        TemporaryFile cert_file;
        if (!key_file.Write(key_path, true, [&](FILE* f)
                { return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr); })
            || !cert_file.Write(cert_path, false, [&](FILE* f) { return PEM_write_X509(f, cert.get()); }))
            return false;

        // Key first: a run stopped in between leaves a key without a certificate,
        // which the next start moves aside, never a certificate with a stranger's key.
        if (!key_file.RenameTo(key_path) || !cert_file.RenameTo(cert_path))
            return false;
        return SyncFolder(Locations::SettingsFolder());
    }
}

bool CreateSelfSignedCertificate()
{
    const bool usable = EnsureIdentity();
    // Failed reads of a bad pair leave errors queued on this thread; later TLS calls
    // here would otherwise mistake them for their own.
    ERR_clear_error();
    return usable;
}
