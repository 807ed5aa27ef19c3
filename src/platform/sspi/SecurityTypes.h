// Types, constants and status codes of the security support provider interface and its SChannel
// package, declared with the documented names and values.
#pragma once
#include "platform/sspi/CertTypes.h"
#include "platform/sspi/WinTypes.h"

namespace qvn::sspi {

using SECURITY_STATUS = int32_t;
using ALG_ID = uint32_t;

// The Windows handle of credentials or a security context.
struct SecHandle {
  // The two words are opaque to callers. CredHandle and CtxtHandle are aliases of this one type,
  // so the compiler does not notice when a credentials handle is passed where a context handle
  // belongs.
  ULONG_PTR dwLower;
  ULONG_PTR dwUpper;
};
using CredHandle = SecHandle;
using CtxtHandle = SecHandle;
using PCredHandle = CredHandle*;
using PCtxtHandle = CtxtHandle*;

// The Windows expiry time of credentials or a context.
struct TimeStamp {
  // Unsigned, while the high half is signed: join them as HighPart * 2^32 + LowPart in 64 bits.
  // High 1 and low 5 give 4294967301.
  uint32_t LowPart;
  int32_t HighPart;
};
using PTimeStamp = TimeStamp*;

// The Windows record of one buffer passed to the security provider.
struct SecBuffer {
  // Size in bytes. Under the SSPI contract a call may change it, for instance from the room
  // offered to the bytes produced, so set it again before reusing the buffer.
  ULONG cbBuffer;
  // One of the SECBUFFER_ kinds. DecryptMessage may rewrite the kinds in the caller's array, so
  // look for a result by its kind and not by its position.
  ULONG BufferType;
  // A plain pointer with no ownership recorded; who frees the memory depends on the call and its
  // flags.
  void* pvBuffer;
};
using PSecBuffer = SecBuffer*;
// The Windows record of a list of buffers passed to the security provider.
struct SecBufferDesc {
  // Takes SECBUFFER_VERSION. That constant and SECBUFFER_EMPTY are both 0 but belong to different
  // fields.
  ULONG ulVersion;
  // Number of elements in the array at pBuffers, not a size in bytes.
  ULONG cBuffers;
  PSecBuffer pBuffers;
};
using PSecBufferDesc = SecBufferDesc*;

constexpr ULONG SECBUFFER_VERSION = 0;
constexpr ULONG SECBUFFER_EMPTY = 0;
constexpr ULONG SECBUFFER_DATA = 1;
constexpr ULONG SECBUFFER_TOKEN = 2;
constexpr ULONG SECBUFFER_PKG_PARAMS = 3;
constexpr ULONG SECBUFFER_MISSING = 4;
// Marks input that was not consumed: the last cbBuffer bytes of what was passed in. With 100 bytes
// given and 20 left over, the next call must start with the bytes from offset 80.
constexpr ULONG SECBUFFER_EXTRA = 5;
constexpr ULONG SECBUFFER_STREAM_TRAILER = 6;
constexpr ULONG SECBUFFER_STREAM_HEADER = 7;
constexpr ULONG SECBUFFER_ALERT = 17;
// For one ALPN list with "h2" and "http/1.1", the list takes 3 + 9 = 12 bytes. The leading size is
// then 4 + 2 + 12 = 18, and the whole buffer has 22 bytes.
constexpr ULONG SECBUFFER_APPLICATION_PROTOCOLS = 18;

// Status codes.
constexpr SECURITY_STATUS Status(uint32_t v) { return static_cast<SECURITY_STATUS>(v); }
constexpr SECURITY_STATUS SEC_E_OK = 0;
// The SEC_I_ codes have the top bit clear and are positive as SECURITY_STATUS. They are not
// failures, yet they differ from SEC_E_OK, so a test for zero alone would take a handshake in
// progress for an error.
constexpr SECURITY_STATUS SEC_I_CONTINUE_NEEDED = Status(0x00090312);
constexpr SECURITY_STATUS SEC_I_COMPLETE_NEEDED = Status(0x00090313);
constexpr SECURITY_STATUS SEC_I_CONTEXT_EXPIRED = Status(0x00090317);
constexpr SECURITY_STATUS SEC_I_INCOMPLETE_CREDENTIALS = Status(0x00090320);
constexpr SECURITY_STATUS SEC_I_RENEGOTIATE = Status(0x00090321);
// From here on the top bit is set, which does not fit a signed 32-bit literal; Status() converts
// it to a negative number. A check for "less than zero" therefore finds the SEC_E_ errors.
constexpr SECURITY_STATUS SEC_E_INSUFFICIENT_MEMORY = Status(0x80090300);
constexpr SECURITY_STATUS SEC_E_INVALID_HANDLE = Status(0x80090301);
constexpr SECURITY_STATUS SEC_E_UNSUPPORTED_FUNCTION = Status(0x80090302);
constexpr SECURITY_STATUS SEC_E_TARGET_UNKNOWN = Status(0x80090303);
constexpr SECURITY_STATUS SEC_E_INTERNAL_ERROR = Status(0x80090304);
constexpr SECURITY_STATUS SEC_E_SECPKG_NOT_FOUND = Status(0x80090305);
constexpr SECURITY_STATUS SEC_E_INVALID_TOKEN = Status(0x80090308);
constexpr SECURITY_STATUS SEC_E_UNKNOWN_CREDENTIALS = Status(0x8009030D);
constexpr SECURITY_STATUS SEC_E_NO_CREDENTIALS = Status(0x8009030E);
constexpr SECURITY_STATUS SEC_E_MESSAGE_ALTERED = Status(0x8009030F);
// Differs from SEC_I_CONTEXT_EXPIRED only in the top bit, so compare whole values, never just the
// low part.
constexpr SECURITY_STATUS SEC_E_CONTEXT_EXPIRED = Status(0x80090317);
// More bytes are needed before the message can be processed: keep what has been received, append
// to it and call again.
constexpr SECURITY_STATUS SEC_E_INCOMPLETE_MESSAGE = Status(0x80090318);
// Shares its low bits with SEC_I_RENEGOTIATE, which has an unrelated meaning.
constexpr SECURITY_STATUS SEC_E_BUFFER_TOO_SMALL = Status(0x80090321);
constexpr SECURITY_STATUS SEC_E_WRONG_PRINCIPAL = Status(0x80090322);
constexpr SECURITY_STATUS SEC_E_UNTRUSTED_ROOT = Status(0x80090325);
constexpr SECURITY_STATUS SEC_E_ILLEGAL_MESSAGE = Status(0x80090326);
constexpr SECURITY_STATUS SEC_E_CERT_UNKNOWN = Status(0x80090327);
constexpr SECURITY_STATUS SEC_E_CERT_EXPIRED = Status(0x80090328);
constexpr SECURITY_STATUS SEC_E_DECRYPT_FAILURE = Status(0x80090330);
constexpr SECURITY_STATUS SEC_E_ALGORITHM_MISMATCH = Status(0x80090331);
constexpr SECURITY_STATUS SEC_E_INVALID_PARAMETER = Status(0x8009035D);
constexpr SECURITY_STATUS SEC_E_APPLICATION_PROTOCOL_MISMATCH = Status(0x80090367);

constexpr ULONG SECPKG_CRED_INBOUND = 1;
constexpr ULONG SECPKG_CRED_OUTBOUND = 2;
constexpr ULONG SECURITY_NATIVE_DREP = 0x10;
constexpr ULONG SECURITY_NETWORK_DREP = 0x00;

// The SChannel package names.
constexpr const char16_t* UNISP_NAME_W = u"Microsoft Unified Security Protocol Provider";
// Both names are const, while the package parameter of AcquireCredentialsHandleW is a plain
// LPWSTR, so a caller needs a cast or a writable copy.
constexpr const char16_t* SCHANNEL_NAME_W = u"Schannel";

// Context requirements and attributes (the ISC_RET_ bits have the same values).
constexpr ULONG ISC_REQ_DELEGATE = 0x00000001;
constexpr ULONG ISC_REQ_MUTUAL_AUTH = 0x00000002;
constexpr ULONG ISC_REQ_REPLAY_DETECT = 0x00000004;
constexpr ULONG ISC_REQ_SEQUENCE_DETECT = 0x00000008;
constexpr ULONG ISC_REQ_CONFIDENTIALITY = 0x00000010;
constexpr ULONG ISC_REQ_USE_SESSION_KEY = 0x00000020;
constexpr ULONG ISC_REQ_PROMPT_FOR_CREDS = 0x00000040;
constexpr ULONG ISC_REQ_USE_SUPPLIED_CREDS = 0x00000080;
// Asks the provider to allocate the output token, which the caller then gives back with
// FreeContextBuffer.
constexpr ULONG ISC_REQ_ALLOCATE_MEMORY = 0x00000100;
constexpr ULONG ISC_REQ_EXTENDED_ERROR = 0x00004000;
constexpr ULONG ISC_REQ_STREAM = 0x00008000;
// Leaves judging the server certificate to the caller, who has to build the chain and check its
// policy.
constexpr ULONG ISC_REQ_MANUAL_CRED_VALIDATION = 0x00080000;
// Lets the returned attributes be tested with the same bit as the request.
constexpr ULONG ISC_RET_ALLOCATED_MEMORY = ISC_REQ_ALLOCATE_MEMORY;

// SCHANNEL_CRED.
constexpr DWORD SCHANNEL_CRED_VERSION = 4;
// The Windows SChannel credential settings: protocols, certificates, flags.
struct SCHANNEL_CRED {
  // Set this to SCHANNEL_CRED_VERSION. The record travels as an untyped pAuthData pointer, so the
  // version is what identifies its layout.
  DWORD dwVersion;
  DWORD cCreds;
  // Array of cCreds certificate contexts, a pointer to pointers even for a single certificate.
  PCCERT_CONTEXT* paCred;
  HCERTSTORE hRootStore;
  DWORD cMappers;
  void** aphMappers;
  DWORD cSupportedAlgs;
  ALG_ID* palgSupportedAlgs;
  // A combination of SP_PROT_ bits. TLS 1.2 and 1.3 for a client is 0x800 | 0x2000 = 0x2800.
  DWORD grbitEnabledProtocols;
  DWORD dwMinimumCipherStrength;
  DWORD dwMaximumCipherStrength;
  DWORD dwSessionLifespan;
  DWORD dwFlags;
  DWORD dwCredFormat;
};

// Each protocol has two neighbouring bits, the client bit being twice the server bit. Both roles
// of TLS 1.2 together are 0x400 | 0x800 = 0xC00.
constexpr DWORD SP_PROT_SSL2_SERVER = 0x00000004;
constexpr DWORD SP_PROT_SSL2_CLIENT = 0x00000008;
constexpr DWORD SP_PROT_SSL3_SERVER = 0x00000010;
constexpr DWORD SP_PROT_SSL3_CLIENT = 0x00000020;
constexpr DWORD SP_PROT_TLS1_0_SERVER = 0x00000040;
constexpr DWORD SP_PROT_TLS1_0_CLIENT = 0x00000080;
constexpr DWORD SP_PROT_TLS1_1_SERVER = 0x00000100;
constexpr DWORD SP_PROT_TLS1_1_CLIENT = 0x00000200;
constexpr DWORD SP_PROT_TLS1_2_SERVER = 0x00000400;
constexpr DWORD SP_PROT_TLS1_2_CLIENT = 0x00000800;
constexpr DWORD SP_PROT_TLS1_3_SERVER = 0x00001000;
constexpr DWORD SP_PROT_TLS1_3_CLIENT = 0x00002000;

constexpr DWORD SCH_CRED_NO_SYSTEM_MAPPER = 0x00000002;
constexpr DWORD SCH_CRED_NO_SERVERNAME_CHECK = 0x00000004;
constexpr DWORD SCH_CRED_MANUAL_CRED_VALIDATION = 0x00000008;
constexpr DWORD SCH_CRED_NO_DEFAULT_CREDS = 0x00000010;
// The opposite of SCH_CRED_MANUAL_CRED_VALIDATION; choose one of the two.
constexpr DWORD SCH_CRED_AUTO_CRED_VALIDATION = 0x00000020;
constexpr DWORD SCH_CRED_USE_DEFAULT_CREDS = 0x00000040;

// Context attributes.
constexpr ULONG SECPKG_ATTR_STREAM_SIZES = 4;
// The attribute decides what pBuffer must point to, here a SecPkgContext_ApplicationProtocol. The
// parameter is void*, so a mismatch compiles and may write past a smaller record.
constexpr ULONG SECPKG_ATTR_APPLICATION_PROTOCOL = 35;
// Fills in a PCCERT_CONTEXT that the caller releases with CertFreeCertificateContext.
constexpr ULONG SECPKG_ATTR_REMOTE_CERT_CONTEXT = 0x53;
constexpr ULONG SECPKG_ATTR_ISSUER_LIST_EX = 0x59;
constexpr ULONG SECPKG_ATTR_CONNECTION_INFO = 0x5a;

// The Windows record of a TLS session's header, trailer and message sizes.
struct SecPkgContext_StreamSizes {
  // A record is laid out as header, data, trailer, so a send buffer needs the sum. Sizes of 5,
  // 16384 and 36 would need 16425 bytes, with the data starting at offset 5.
  ULONG cbHeader;
  ULONG cbTrailer;
  // Upper limit for the data of one EncryptMessage call; longer data must be split.
  ULONG cbMaximumMessage;
  ULONG cBuffers;
  ULONG cbBlockSize;
};

// The Windows record of a TLS session's protocol and algorithms.
struct SecPkgContext_ConnectionInfo {
  DWORD dwProtocol;
  ALG_ID aiCipher;
  DWORD dwCipherStrength;
  ALG_ID aiHash;
  DWORD dwHashStrength;
  ALG_ID aiExch;
  DWORD dwExchStrength;
};

// aIssuers is one context buffer: give it back with FreeContextBuffer.
struct SecPkgContext_IssuerListInfoEx {
  // Has the type of rgIssuer in CERT_CHAIN_FIND_BY_ISSUER_PARA, so the list can go straight into
  // CertFindChainInStore. Free it only after that search.
  PCERT_NAME_BLOB aIssuers;
  DWORD cIssuers;
};

// Application-protocol negotiation.
enum SEC_APPLICATION_PROTOCOL_NEGOTIATION_STATUS : uint32_t {
  SecApplicationProtocolNegotiationStatus_None = 0,
  SecApplicationProtocolNegotiationStatus_Success = 1,
  SecApplicationProtocolNegotiationStatus_SelectedClientOnly = 2,
};
enum SEC_APPLICATION_PROTOCOL_NEGOTIATION_EXT : uint32_t {
  SecApplicationProtocolNegotiationExt_None = 0,
  SecApplicationProtocolNegotiationExt_NPN = 1,
  SecApplicationProtocolNegotiationExt_ALPN = 2,
};
// ALPN stores a protocol's length in one byte, hence the limit of 255, which also fits
// ProtocolIdSize.
constexpr size_t MAX_PROTOCOL_ID_SIZE = 0xff;
// The Windows record of the application protocol (ALPN) a TLS session agreed on.
struct SecPkgContext_ApplicationProtocol {
  // Read the protocol fields only when this is SecApplicationProtocolNegotiationStatus_Success.
  SEC_APPLICATION_PROTOCOL_NEGOTIATION_STATUS ProtoNegoStatus;
  SEC_APPLICATION_PROTOCOL_NEGOTIATION_EXT ProtoNegoExt;
  unsigned char ProtocolIdSize;
  // Not zero-terminated, as a 255-byte name fills it completely; take exactly ProtocolIdSize
  // bytes, 2 for "h2".
  unsigned char ProtocolId[MAX_PROTOCOL_ID_SIZE];
};
// The input buffer of kind SECBUFFER_APPLICATION_PROTOCOLS holds, packed without padding:
// a 32-bit size of what follows, then per list a 32-bit extension kind, a 16-bit list size and
// the list itself (each protocol a length byte and its bytes).

// Algorithm identifiers reported as connection information or used in SCHANNEL_CRED.
constexpr ALG_ID CALG_MD5 = 0x00008003;
// These identifiers are sums of a class, a type and a number. CALG_AES_256 is 0x6000 (encryption)
// + 0x600 (block cipher) + 0x10, while the hashes start at 0x8000.
constexpr ALG_ID CALG_SHA1 = 0x00008004;
constexpr ALG_ID CALG_SHA_256 = 0x0000800c;
constexpr ALG_ID CALG_SHA_384 = 0x0000800d;
constexpr ALG_ID CALG_SHA_512 = 0x0000800e;
constexpr ALG_ID CALG_RC2 = 0x00006602;
constexpr ALG_ID CALG_RC4 = 0x00006801;
constexpr ALG_ID CALG_DES = 0x00006601;
constexpr ALG_ID CALG_3DES_112 = 0x00006609;
constexpr ALG_ID CALG_3DES = 0x00006603;
constexpr ALG_ID CALG_AES = 0x00006611;
constexpr ALG_ID CALG_AES_128 = 0x0000660e;
constexpr ALG_ID CALG_AES_192 = 0x0000660f;
constexpr ALG_ID CALG_AES_256 = 0x00006610;
constexpr ALG_ID CALG_RSA_SIGN = 0x00002400;
constexpr ALG_ID CALG_DSS_SIGN = 0x00002200;
constexpr ALG_ID CALG_ECDSA = 0x00002203;
constexpr ALG_ID CALG_RSA_KEYX = 0x0000a400;
constexpr ALG_ID CALG_DH_SF = 0x0000aa01;
constexpr ALG_ID CALG_DH_EPHEM = 0x0000aa02;
constexpr ALG_ID CALG_ECDH = 0x0000aa05;
constexpr ALG_ID CALG_ECDH_EPHEM = 0x0000ae06;

// The function table InitSecurityInterfaceW hands out.
using SEC_GET_KEY_FN = void (*)(void* Arg, void* Principal, ULONG KeyVer, void** Key, SECURITY_STATUS* Status);
using ACQUIRE_CREDENTIALS_HANDLE_FN_W = SECURITY_STATUS (*)(LPWSTR pszPrincipal, LPWSTR pszPackage,
                                                            ULONG fCredentialUse, void* pvLogonId, void* pAuthData,
                                                            SEC_GET_KEY_FN pGetKeyFn, void* pvGetKeyArgument,
                                                            PCredHandle phCredential, PTimeStamp ptsExpiry);
using FREE_CREDENTIALS_HANDLE_FN = SECURITY_STATUS (*)(PCredHandle phCredential);
using INITIALIZE_SECURITY_CONTEXT_FN_W = SECURITY_STATUS (*)(PCredHandle phCredential, PCtxtHandle phContext,
                                                             LPWSTR pszTargetName, ULONG fContextReq,
                                                             ULONG Reserved1, ULONG TargetDataRep,
                                                             PSecBufferDesc pInput, ULONG Reserved2,
                                                             PCtxtHandle phNewContext, PSecBufferDesc pOutput,
                                                             ULONG* pfContextAttr, PTimeStamp ptsExpiry);
using DELETE_SECURITY_CONTEXT_FN = SECURITY_STATUS (*)(PCtxtHandle phContext);
using QUERY_CONTEXT_ATTRIBUTES_FN_W = SECURITY_STATUS (*)(PCtxtHandle phContext, ULONG ulAttribute, void* pBuffer);
using FREE_CONTEXT_BUFFER_FN = SECURITY_STATUS (*)(void* pvContextBuffer);
using ENCRYPT_MESSAGE_FN = SECURITY_STATUS (*)(PCtxtHandle phContext, ULONG fQOP, PSecBufferDesc pMessage,
                                               ULONG MessageSeqNo);
using DECRYPT_MESSAGE_FN = SECURITY_STATUS (*)(PCtxtHandle phContext, PSecBufferDesc pMessage, ULONG MessageSeqNo,
                                               ULONG* pfQOP);

// The slots in their documented order; slots the shim does not offer are null.
struct SecurityFunctionTableW {
  // Callers reach the slots by position, so none may be removed or moved, not even a reserved one.
  // With 64-bit pointers the first slot is at offset 8 and AcquireCredentialsHandleW at 8 + 2 * 8
  // = 24.
  ULONG dwVersion;
  void* EnumerateSecurityPackagesW;
  void* QueryCredentialsAttributesW;
  ACQUIRE_CREDENTIALS_HANDLE_FN_W AcquireCredentialsHandleW;
  FREE_CREDENTIALS_HANDLE_FN FreeCredentialsHandle;
  void* Reserved2;
  INITIALIZE_SECURITY_CONTEXT_FN_W InitializeSecurityContextW;
  // Typed void* like the other slots without a function type here, so it cannot be called without
  // a cast.
  void* AcceptSecurityContext;
  void* CompleteAuthToken;
  DELETE_SECURITY_CONTEXT_FN DeleteSecurityContext;
  void* ApplyControlToken;
  QUERY_CONTEXT_ATTRIBUTES_FN_W QueryContextAttributesW;
  void* ImpersonateSecurityContext;
  void* RevertSecurityContext;
  void* MakeSignature;
  void* VerifySignature;
  FREE_CONTEXT_BUFFER_FN FreeContextBuffer;
  void* QuerySecurityPackageInfoW;
  void* Reserved3;
  void* Reserved4;
  void* ExportSecurityContext;
  void* ImportSecurityContextW;
  void* AddCredentialsW;
  void* Reserved8;
  void* QuerySecurityContextToken;
  // The 25th pointer slot, at offset 8 + 24 * 8 = 200 with 64-bit pointers.
  ENCRYPT_MESSAGE_FN EncryptMessage;
  DECRYPT_MESSAGE_FN DecryptMessage;
};
using PSecurityFunctionTableW = SecurityFunctionTableW*;
constexpr ULONG SECURITY_SUPPORT_PROVIDER_INTERFACE_VERSION = 1;
using INIT_SECURITY_INTERFACE_W = PSecurityFunctionTableW (*)();

}  // namespace qvn::sspi
