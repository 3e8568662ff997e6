#include "broker/tls_context_cache.hpp"

#include "broker/locations.hpp"
#include "broker/self_signed_certificate.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <stdexcept>

#include <sys/stat.h>

namespace asio = boost::asio;

namespace
{
    // Tickets look as they always did, but each is sealed with keys made for it
    // alone and forgotten at once: none can be opened again, by us or anyone
    // who later reads our memory, so every offered ticket means a full handshake.
    int SealTicketForNobody(SSL*, unsigned char* key_name, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                            EVP_MAC_CTX* mac, int encrypt)
    {
        if (!encrypt)
            return 0;   // not ours: a full handshake follows
        const EVP_CIPHER* aes = EVP_aes_256_cbc();
        unsigned char keys[64];
        bool sealed = RAND_bytes(key_name, 16) == 1 && RAND_bytes(iv, EVP_CIPHER_get_iv_length(aes)) == 1 &&
                      RAND_priv_bytes(keys, sizeof keys) == 1;
        if (sealed)
        {
            char digest[] = "SHA256";
            const OSSL_PARAM params[] = {
                OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, keys + 32, 32),
                OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                OSSL_PARAM_construct_end(),
            };
            sealed = EVP_EncryptInit_ex(cipher, aes, nullptr, keys, iv) == 1 && EVP_MAC_CTX_set_params(mac, params) == 1;
        }
        OPENSSL_cleanse(keys, sizeof keys);
        return sealed ? 1 : -1;
    }

    std::unique_ptr<asio::ssl::context> MakeContext(bool& complete)
    {
        auto made = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        made->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression);
        SSL_CTX* handle = made->native_handle();
        // Session ids are still handed out, but no session is stored or looked
        // up: nothing to resume, and nothing that grows with every client.
        SSL_CTX_set_session_cache_mode(handle, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL);
        SSL_CTX_set_tlsext_ticket_key_evp_cb(handle, SealTicketForNobody);
        complete = LoadIdentity(*made);
        return made;
    }
}

bool TlsContextCache::Stamp::operator==(const Stamp& other) const
{
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

TlsContextCache::TlsContextCache(std::function<Clock::time_point()> now_) : now(std::move(now_))
{
}

bool TlsContextCache::Take(const std::string& path, Stamp& stamp)
{
    // What the reader will open: links followed.
    struct stat status;
    if (::stat(path.c_str(), &status) != 0)
        return false;
    stamp.device = status.st_dev;
    stamp.inode = status.st_ino;
    stamp.size = status.st_size;
    stamp.modified = status.st_mtim;
    stamp.changed = status.st_ctim;
    return true;
}

bool TlsContextCache::Settled(const Stamp& stamp) const
{
    const auto changed = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(stamp.changed.tv_sec) + std::chrono::nanoseconds(stamp.changed.tv_nsec)));
    const auto age = now() - changed;
    // A change time far ahead of the clock is a clock set back, not a write going on.
    return age >= Settling || age <= -Settling;
}

void TlsContextCache::PrepareLibrary()
{
    bool complete = false;
    MakeContext(complete);
    unsigned char byte;
    if (RAND_bytes(&byte, 1) != 1)
        throw std::runtime_error("cannot prepare the TLS library's random numbers");
}

asio::ssl::context& TlsContextCache::ForNextAccept()
{
    Stamp cert_now;
    Stamp key_now;
    const bool stamped =
        Take(Locations::SettingsFile("cert.pem"), cert_now) && Take(Locations::SettingsFile("key.pem"), key_now);
    if (context && kept && stamped && cert_now == cert && key_now == key)
        return *context;

    // Stamped before the files are read: a change made meanwhile shows at the next accept.
    bool complete = false;
    context = MakeContext(complete);
    ++loads;
    cert = cert_now;
    key = key_now;
    // A pair that failed to load may have met a passing shortage (descriptors,
    // memory): it is tried again at the next accept, as is one that cannot be stamped.
    kept = stamped && complete && Settled(cert_now) && Settled(key_now);
    return *context;
}
