#pragma once

// Makes sure the settings folder holds a usable TLS identity: cert.pem and the
// unencrypted private key in key.pem that matches it. A usable pair is kept as
// it is; anything else is moved aside (*.bad) and a new self-signed RSA pair is
// written. Returns false when the pair could not be made or written. Prints nothing.
bool CreateSelfSignedCertificate();
