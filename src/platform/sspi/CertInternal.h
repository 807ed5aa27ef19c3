// What the SSPI side of the shim needs to know about certificate contexts and stores.
#pragma once
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <vector>

#include "platform/sspi/CertTypes.h"

namespace qvn::sspi::detail {

// The certificate behind a context (owned by the context), or null for a foreign pointer.
X509* CertX509(PCCERT_CONTEXT ctx);
// Its private key, or null.
EVP_PKEY* CertPrivateKey(PCCERT_CONTEXT ctx);
// A new memory store holding the certificates (references are taken); the first one's context.
// The context is freed with CertFreeCertificateContext; the store lives as long as it does.
PCCERT_CONTEXT NewContextInMemoryStore(const std::vector<X509*>& certs);
// The certificates of a store handle (no references taken; valid while the store is open).
std::vector<X509*> StoreCertificates(HCERTSTORE store);

}  // namespace qvn::sspi::detail
