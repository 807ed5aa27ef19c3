// What the handshake makes of the peer's bytes before any server is involved: the first token, and
// partial, malformed and hostile records as the answer to it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sspi/Sspi.h"

using namespace qvn::sspi;
using Bytes = std::vector<uint8_t>;

namespace {

// Holds a client that has sent its first token and waits for the answer. The constructor makes the
// credentials and the context without a network and keeps the token in Hello.
struct Client {
  CredHandle Cred{};
  CtxtHandle Ctx{};
  Bytes Hello;
  Client() {
    SCHANNEL_CRED sc{};
    sc.dwVersion = SCHANNEL_CRED_VERSION;
    sc.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;
    sc.dwFlags = SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_MANUAL_CRED_VALIDATION;
    std::u16string pkg = UNISP_NAME_W;
    EXPECT_EQ(AcquireCredentialsHandleW(nullptr, pkg.data(), SECPKG_CRED_OUTBOUND, nullptr, &sc, nullptr, nullptr,
                                        &Cred, nullptr),
              SEC_E_OK);
    // The buffer starts with a null pointer and the call allocates the token. Its bytes are copied
    // to Hello before FreeContextBuffer gives the memory back.
    SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
    ULONG attrs = 0;
    std::u16string target = u"example.test";
    EXPECT_EQ(InitializeSecurityContextW(&Cred, nullptr, target.data(), 0xC11C, 0, SECURITY_NATIVE_DREP, nullptr, 0,
                                         &Ctx, &outDesc, &attrs, nullptr),
              SEC_I_CONTINUE_NEEDED);
    Hello.assign(static_cast<uint8_t*>(out.pvBuffer), static_cast<uint8_t*>(out.pvBuffer) + out.cbBuffer);
    FreeContextBuffer(out.pvBuffer);
  }
  // The context goes first, since it was made from the credentials.
  ~Client() {
    DeleteSecurityContext(&Ctx);
    FreeCredentialsHandle(&Cred);
  }
  // Feeds bytes as the answer; gives the status and the second input buffer as it came back.
  SECURITY_STATUS Feed(Bytes in, SecBuffer& second) {
    // The first buffer points straight into in, which is a copy owned by this call. The second
    // starts empty, as the place where the call can report how many bytes are missing.
    SecBuffer b[2] = {{ULONG(in.size()), SECBUFFER_TOKEN, in.data()}, {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc d{SECBUFFER_VERSION, 2, b};
    SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
    ULONG attrs = 0;
    // Passing Ctx as the existing context continues the handshake begun in the constructor.
    SECURITY_STATUS st = InitializeSecurityContextW(&Cred, &Ctx, nullptr, 0xC11C, 0, SECURITY_NATIVE_DREP, &d, 0,
                                                    nullptr, &outDesc, &attrs, nullptr);
    // An output token can be present or not, whatever the status, so the pointer decides about the
    // release.
    if (out.pvBuffer) FreeContextBuffer(out.pvBuffer);
    second = b[1];
    return st;
  }
};

TEST(HandshakeInput, FirstTokenIsAClientHelloNamingTheTarget) {
  Client c;
  ASSERT_GT(c.Hello.size(), 50u);
  // A record header takes five bytes, the first being the record type, so index 5 is the first
  // byte of the handshake message.
  EXPECT_EQ(c.Hello[0], 0x16);  // handshake record
  EXPECT_EQ(c.Hello[5], 0x01);  // ClientHello
  std::string raw(c.Hello.begin(), c.Hello.end());
  EXPECT_NE(raw.find("example.test"), std::string::npos);  // server name indication
}

struct InputCase {
  const char* Name;
  Bytes Input;
  SECURITY_STATUS Status;
  ULONG SecondType;
  ULONG SecondSize;
};

TEST(HandshakeInput, PartialMalformedAndHostileAnswers) {
  // A header has five bytes, so two leave 3 missing. In PartialBody the length 0x0010 makes a
  // record of 5 + 16 = 21 bytes, of which 7 are there and 14 missing. The length 0xFFFF is over
  // the TLS limit and is refused at once instead of waiting for the rest. GarbageServerHello is a
  // complete record holding a ServerHello with an empty body, so it is illegal and not incomplete.
  const InputCase cases[] = {
      {"PartialHeader", {0x16, 0x03}, SEC_E_INCOMPLETE_MESSAGE, SECBUFFER_MISSING, 3},
      {"PartialBody", {0x16, 0x03, 0x03, 0x00, 0x10, 0x02, 0x00}, SEC_E_INCOMPLETE_MESSAGE, SECBUFFER_MISSING, 14},
      {"NotTls", {'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '4', '0', '0'}, SEC_E_ILLEGAL_MESSAGE, SECBUFFER_EMPTY, 0},
      {"OversizedRecord", {0x16, 0x03, 0x03, 0xFF, 0xFF, 0x02}, SEC_E_ILLEGAL_MESSAGE, SECBUFFER_EMPTY, 0},
      {"HandshakeFailureAlert", {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28}, SEC_E_ALGORITHM_MISMATCH, SECBUFFER_EMPTY, 0},
      {"ProtocolVersionAlert", {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x46}, SEC_E_ALGORITHM_MISMATCH, SECBUFFER_EMPTY, 0},
      {"GarbageServerHello", {0x16, 0x03, 0x03, 0x00, 0x04, 0x02, 0x00, 0x00, 0x00}, SEC_E_ILLEGAL_MESSAGE,
       SECBUFFER_EMPTY, 0},
  };
  for (const auto& c : cases) {
    // Each row needs a new client, because feeding an answer moves the context on from its first
    // token.
    Client client;
    SecBuffer second{};
    EXPECT_EQ(client.Feed(c.Input, second), c.Status) << c.Name;
    EXPECT_EQ(second.BufferType, c.SecondType) << c.Name;
    EXPECT_EQ(second.cbBuffer, c.SecondSize) << c.Name;
  }
}

TEST(HandshakeInput, StaleAndForeignHandlesAreRefused) {
  CtxtHandle none{12345, 0x43545854};
  SecPkgContext_StreamSizes sizes{};
  EXPECT_EQ(QueryContextAttributesW(&none, SECPKG_ATTR_STREAM_SIZES, &sizes), SEC_E_INVALID_HANDLE);
  EXPECT_EQ(DeleteSecurityContext(&none), SEC_E_INVALID_HANDLE);
  Client c;
  // The context exists, but its handshake is unfinished, so it has no stream sizes yet and gives
  // the same status as an unknown handle. An unknown attribute gets a status of its own.
  EXPECT_EQ(QueryContextAttributesW(&c.Ctx, SECPKG_ATTR_STREAM_SIZES, &sizes), SEC_E_INVALID_HANDLE);  // not yet
  EXPECT_EQ(QueryContextAttributesW(&c.Ctx, 0x7777, &sizes), SEC_E_UNSUPPORTED_FUNCTION);
  std::u16string other = u"Kerberos";
  CredHandle cred{};
  EXPECT_EQ(AcquireCredentialsHandleW(nullptr, other.data(), SECPKG_CRED_OUTBOUND, nullptr, nullptr, nullptr, nullptr,
                                      &cred, nullptr),
            SEC_E_SECPKG_NOT_FOUND);
}

}  // namespace
