#include "broker/tls_context_cache.hpp"

#include "broker/locations.hpp"
#include "broker/openssl_allocations.hpp"
#include "broker/self_signed_certificate.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <exception>
#include <new>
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

    std::unique_ptr<asio::ssl::context> MakeContext(IdentityLoad& load)
    {
        // Asio's own constructor throws only when OpenSSL leaves an error
        // behind, and short of memory it may leave none: Asio would then go on
        // with no context at all. The same settings as that constructor's.
        std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> handle(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
        if (!handle || SSL_CTX_set_min_proto_version(handle.get(), TLS1_VERSION) != 1)
            throw std::bad_alloc();
        auto made = std::make_unique<asio::ssl::context>(handle.get());
        handle.release();
        made->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression);
        SSL_CTX* native = made->native_handle();
        // Session ids are still handed out, but no session is stored or looked
        // up: nothing to resume, and nothing that grows with every client.
        SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL);
        SSL_CTX_set_tlsext_ticket_key_evp_cb(native, SealTicketForNobody);
        load = LoadIdentity(*made);
        return made;
    }

    template <typename T>
    void Ignore(T*, void*)
    {
    }

    template <typename T>
    void Each(void (*do_all)(OSSL_LIB_CTX*, void (*)(T*, void*), void*))
    {
        do_all(nullptr, &Ignore<T>, nullptr);
    }
}

bool TlsContextCache::Stamp::operator==(const Stamp& other) const
{
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

bool TlsContextCache::Pair::operator==(const Pair& other) const
{
    return taken == other.taken && (!taken || (cert == other.cert && key == other.key));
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

TlsContextCache::Pair TlsContextCache::TakePair()
{
    Pair pair;
    pair.taken = Take(Locations::SettingsFile("cert.pem"), pair.cert) && Take(Locations::SettingsFile("key.pem"), pair.key);
    if (!pair.taken)
        pair = Pair();
    return pair;
}

bool TlsContextCache::Apart(Clock::time_point then, Clock::duration by) const
{
    const auto age = now() - then;
    // Far ahead of the clock is a clock set back, not something just done.
    return age >= by || age <= -by;
}

bool TlsContextCache::Settled(const Stamp& stamp) const
{
    const auto changed = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(stamp.changed.tv_sec) + std::chrono::nanoseconds(stamp.changed.tv_nsec)));
    return Apart(changed, Settling);
}

void TlsContextCache::PrepareLibrary()
{
    const unsigned long before = OpenSslAllocations::Failures();
    // The library asks each provider once for all its algorithms of a kind,
    // and one that it could not take in then (no memory for it) is missing
    // for good. A handshake asks for some kinds (key derivation, MAC) only at
    // the first client: every kind is asked for now.
    Each<EVP_MD>(EVP_MD_do_all_provided);
    Each<EVP_CIPHER>(EVP_CIPHER_do_all_provided);
    Each<EVP_MAC>(EVP_MAC_do_all_provided);
    Each<EVP_KDF>(EVP_KDF_do_all_provided);
    Each<EVP_RAND>(EVP_RAND_do_all_provided);
    Each<EVP_KEYMGMT>(EVP_KEYMGMT_do_all_provided);
    Each<EVP_KEYEXCH>(EVP_KEYEXCH_do_all_provided);
    Each<EVP_SIGNATURE>(EVP_SIGNATURE_do_all_provided);
    Each<EVP_ASYM_CIPHER>(EVP_ASYM_CIPHER_do_all_provided);
    Each<EVP_KEM>(EVP_KEM_do_all_provided);
    Each<OSSL_ENCODER>(OSSL_ENCODER_do_all_provided);
    Each<OSSL_DECODER>(OSSL_DECODER_do_all_provided);
    IdentityLoad load = IdentityLoad::Unusable;
    MakeContext(load);
    unsigned char byte;
    const bool random = RAND_bytes(&byte, 1) == 1 && RAND_priv_bytes(&byte, 1) == 1;
    if (OpenSslAllocations::ShortageSince(before))
        throw std::runtime_error("cannot prepare the TLS library: out of memory");
    if (!random)
        throw std::runtime_error("cannot prepare the TLS library's random numbers");
}

asio::ssl::context& TlsContextCache::ForNextAccept()
{
    const Pair pair = TakePair();
    if (whole && kept && pair.taken && pair == whole_pair)
        return *whole;
    // The same pair did not load whole a moment ago: not again before the
    // pause, while there is a context to serve with meanwhile.
    if (failed && pair == failed_pair && !Apart(failed_at, RetryPause) && (whole || partial))
        return whole ? *whole : *partial;

    // Stamped before the files are read: a change made meanwhile shows at the next accept.
    ++loads;
    const unsigned long before = OpenSslAllocations::Failures();
    std::unique_ptr<asio::ssl::context> made;
    IdentityLoad load = IdentityLoad::Unusable;
    std::exception_ptr error;
    try
    {
        made = MakeContext(load);
    }
    catch (const std::exception&)
    {
        error = std::current_exception();
    }
    const bool shortage = !made || load == IdentityLoad::NotJustNow || OpenSslAllocations::ShortageSince(before);
    if (!shortage && load == IdentityLoad::Loaded)
    {
        whole = std::move(made);
        whole_pair = pair;
        kept = pair.taken && Settled(pair.cert) && Settled(pair.key);
        failed = false;
        partial.reset();
        return *whole;
    }

    failed = true;
    failed_pair = pair;
    failed_at = now();
    if (!shortage)
    {
        // The pair itself is gone or spoilt, not cut short: it applies as any
        // change does, and the clients fail their handshake until it is mended.
        whole.reset();
        partial = std::move(made);
        return *partial;
    }
    if (whole)
        return *whole;
    // Never whole yet: what was made serves, and its clients fail their handshake.
    if (made)
        partial = std::move(made);
    if (partial)
        return *partial;
    if (error)
        std::rethrow_exception(error);
    throw std::bad_alloc();
}
