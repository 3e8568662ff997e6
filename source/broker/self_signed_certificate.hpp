#pragma once

#include <string>

#include <boost/asio/ssl/context.hpp>

// Makes sure the settings folder holds a usable TLS identity: cert.pem and the
// unencrypted private key in key.pem that matches it. A usable pair is kept as
// it is; anything else is moved aside (NAME.bad, or NAME.bad.N when that is
// taken), which is said in one line on stderr, and a new self-signed RSA pair is
// written. Returns false when the pair could not be made or written, or could
// not be read just now; `failure` then says why (a path and the system's error).
bool CreateSelfSignedCertificate(std::string& failure);
// As above; `for_now` tells a failure that may pass (no memory or descriptors
// just now: whatever pair there is stays as it is) from one that will not.
bool CreateSelfSignedCertificate(std::string& failure, bool& for_now);
bool CreateSelfSignedCertificate();

// Loads the pair from the settings folder into a server context, read as
// carefully as at start-up; a pair that cannot be read leaves the context without one.
enum class IdentityLoad
{
    Loaded,       // both files were read and the context took them
    Unusable,     // missing, no regular file, or not a matching PEM pair
    NotJustNow,   // a file could not be opened or read just now (descriptors, memory, rights)
};
IdentityLoad LoadIdentity(boost::asio::ssl::context& context);
