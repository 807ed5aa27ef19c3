// The security support provider interface with its SChannel package, over OpenSSL memory BIOs.
//
// One outbound (client) credential and context model:
// - AcquireCredentialsHandleW takes an SCHANNEL_CRED: grbitEnabledProtocols becomes the version
//   range (SSL 2/3 have no counterpart and are ignored; gaps inside the range are excluded),
//   palgSupportedAlgs restricts the cipher suites (see below), paCred[0] is the client
//   certificate (it needs its private key), SCH_CRED_MANUAL_CRED_VALIDATION leaves the server
//   certificate to the caller, SCH_CRED_NO_DEFAULT_CREDS reports a server's certificate request
//   as SEC_I_INCOMPLETE_CREDENTIALS when no certificate is configured.
// - InitializeSecurityContextW runs the handshake token by token: whole records of the input
//   token are consumed, a partial record at the end comes back as SECBUFFER_EXTRA (or, with no
//   whole record, SEC_E_INCOMPLETE_MESSAGE); bytes received past the handshake come back as
//   SECBUFFER_EXTRA with SEC_E_OK. A SECBUFFER_APPLICATION_PROTOCOLS input offers ALPN.
// - EncryptMessage makes one record of at most cbMaximumMessage bytes from the buffers
//   [STREAM_HEADER, DATA, STREAM_TRAILER, EMPTY]; DecryptMessage takes [DATA, EMPTY x3] and opens
//   the first record (STREAM_HEADER, DATA, STREAM_TRAILER, EXTRA), SEC_E_INCOMPLETE_MESSAGE with
//   SECBUFFER_MISSING for a partial record, SEC_I_CONTEXT_EXPIRED at the peer's close_notify.
//   Post-handshake messages (session tickets, key updates) are handled inside and decrypt to no
//   data. A server's renegotiation request (TLS 1.2) gives SEC_I_RENEGOTIATE: the caller then
//   calls InitializeSecurityContextW on the same context (with any extra bytes as input) until
//   SEC_E_OK; messages cannot be encrypted meanwhile.
//
// Supported-algorithm lists: identifiers fall into bulk ciphers (CALG_AES, CALG_AES_128,
// CALG_AES_256, CALG_3DES, CALG_DES, CALG_RC4, CALG_RC2), hashes (CALG_SHA/CALG_SHA1,
// CALG_SHA_256, CALG_SHA_384, CALG_MD5), key exchanges (CALG_RSA_KEYX, CALG_DH_EPHEM,
// CALG_ECDH, CALG_ECDH_EPHEM) and signatures (CALG_RSA_SIGN, CALG_ECDSA, CALG_DSS_SIGN). A suite
// is allowed when, for every category the list names, one of its identifiers matches the suite
// (for AEAD suites the hash is the handshake hash; TLS 1.3 suites have no exchange or signature
// of their own). Identifiers of no category are ignored; a list that leaves no suite fails with
// SEC_E_ALGORITHM_MISMATCH.
//
// Threads: a context may be used by one reading and one writing thread at once (calls on one
// context are serialised inside). Handles are checked: a stale handle gives SEC_E_INVALID_HANDLE.
#pragma once
#include "platform/sspi/SecurityTypes.h"

namespace qvn::sspi {

PSecurityFunctionTableW InitSecurityInterfaceW();

SECURITY_STATUS AcquireCredentialsHandleW(LPWSTR pszPrincipal, LPWSTR pszPackage, ULONG fCredentialUse,
                                          void* pvLogonId, void* pAuthData, SEC_GET_KEY_FN pGetKeyFn,
                                          void* pvGetKeyArgument, PCredHandle phCredential, PTimeStamp ptsExpiry);
SECURITY_STATUS FreeCredentialsHandle(PCredHandle phCredential);
SECURITY_STATUS InitializeSecurityContextW(PCredHandle phCredential, PCtxtHandle phContext, LPWSTR pszTargetName,
                                           ULONG fContextReq, ULONG Reserved1, ULONG TargetDataRep,
                                           PSecBufferDesc pInput, ULONG Reserved2, PCtxtHandle phNewContext,
                                           PSecBufferDesc pOutput, ULONG* pfContextAttr, PTimeStamp ptsExpiry);
SECURITY_STATUS DeleteSecurityContext(PCtxtHandle phContext);
// SECPKG_ATTR_STREAM_SIZES, _CONNECTION_INFO, _APPLICATION_PROTOCOL, _REMOTE_CERT_CONTEXT (a
// certificate context whose store holds the chain the server sent; free it with
// CertFreeCertificateContext) and _ISSUER_LIST_EX (the authorities of the server's certificate
// request; free aIssuers with FreeContextBuffer).
SECURITY_STATUS QueryContextAttributesW(PCtxtHandle phContext, ULONG ulAttribute, void* pBuffer);
SECURITY_STATUS FreeContextBuffer(void* pvContextBuffer);
SECURITY_STATUS EncryptMessage(PCtxtHandle phContext, ULONG fQOP, PSecBufferDesc pMessage, ULONG MessageSeqNo);
SECURITY_STATUS DecryptMessage(PCtxtHandle phContext, PSecBufferDesc pMessage, ULONG MessageSeqNo, ULONG* pfQOP);

}  // namespace qvn::sspi
