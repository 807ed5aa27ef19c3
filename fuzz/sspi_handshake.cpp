// The security provider's client handshake fed arbitrary bytes as the server's answers: each
// input is cut into up to four tokens at the lengths its first bytes give.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/sspi/Sspi.h"

using namespace qvn::sspi;

// Opens a client handshake, drops its first output, then hands over slices of the input as server
// answers while the provider asks for more. The credential is made once and shared by later runs;
// the context lives for one run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CredHandle cred = [] {
    CredHandle c{};
    SCHANNEL_CRED sc{};
    sc.dwVersion = SCHANNEL_CRED_VERSION;
    sc.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;
    sc.dwFlags = SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_MANUAL_CRED_VALIDATION;
    std::u16string pkg = UNISP_NAME_W;
    AcquireCredentialsHandleW(nullptr, pkg.data(), SECPKG_CRED_OUTBOUND, nullptr, &sc, nullptr, nullptr, &c, nullptr);
    return c;
  }();
  CtxtHandle ctx{};
  SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
  ULONG attrs = 0;
  std::u16string target = u"fuzz.test";
  SECURITY_STATUS st = InitializeSecurityContextW(&cred, nullptr, target.data(), 0xC11C, 0, SECURITY_NATIVE_DREP,
                                                  nullptr, 0, &ctx, &outDesc, &attrs, nullptr);
  // The buffer pointer went in null, so a pointer found here came from the provider and must go
  // back through FreeContextBuffer.
  if (out.pvBuffer) FreeContextBuffer(out.pvBuffer);
  size_t pos = 0;
  for (int round = 0; round < 4 && st == SEC_I_CONTINUE_NEEDED && pos < size; ++round) {
    size_t n = size - pos;
    // The length bytes are also part of the tokens, as pos starts at 0. A byte of 3 gives 3 * 64 +
    // 1 = 193 bytes, and 0 still gives one, so each round advances. Under four bytes data[round]
    // could run past the end, so the input goes as one token.
    if (size >= 4) n = std::min(n, static_cast<size_t>(data[round]) * 64 + 1);
    std::vector<uint8_t> token(data + pos, data + pos + n);
    pos += n;
    SecBuffer in[2] = {{ULONG(token.size()), SECBUFFER_TOKEN, token.data()}, {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
    SecBuffer o{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc oDesc{SECBUFFER_VERSION, 1, &o};
    st = InitializeSecurityContextW(&cred, &ctx, nullptr, 0xC11C, 0, SECURITY_NATIVE_DREP, &inDesc, 0, nullptr, &oDesc,
                                    &attrs, nullptr);
    if (o.pvBuffer) FreeContextBuffer(o.pvBuffer);
    // A slice that stops inside a record does not end the handshake; the next slice follows.
    if (st == SEC_E_INCOMPLETE_MESSAGE) st = SEC_I_CONTINUE_NEEDED;
  }
  DeleteSecurityContext(&ctx);
  return 0;
}
