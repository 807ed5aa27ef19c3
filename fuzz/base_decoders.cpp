// Base64 (MIME and base64url) and hexadecimal decoding of untrusted text. Decoding either
// succeeds or raises a conversion error; what decodes must encode back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/qvnBase_Helpers.h"
#include "platform/net/Hashes.h"

using namespace qvn;

namespace {
bool IsWhite(char c) { return c == '\r' || c == '\n' || c == ' ' || c == '\t'; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  try {
    TBytes bytes = net::TDecoderMIME::DecodeBytes(text);
    // Canonical re-encoding decodes to the same bytes.
    if (net::TDecoderMIME::DecodeBytes(net::TEncoderMIME::EncodeBytes(bytes)) != bytes) std::abort();
    if (net::TDecoderMIME::DecodeBytes(net::TEncoderMIME::EncodeBytes(bytes, 76)) != bytes) std::abort();
    // Without white space and fill the input is the canonical text minus its fill.
    std::string stripped;
    for (char c : text)
      if (!IsWhite(c) && c != '=') stripped += c;
    std::string canonical = net::TEncoderMIME::EncodeBytes(bytes);
    while (!canonical.empty() && canonical.back() == '=') canonical.pop_back();
    if (stripped.size() != canonical.size()) std::abort();
  } catch (const EConvertError&) {
  }

  try {
    TBytes bytes = net::DecodeBase64URL(text);
    if (net::DecodeBase64URL(net::EncodeBase64URL(bytes)) != bytes) std::abort();
  } catch (const EConvertError&) {
  }

  try {
    qvnDecodeBase64(text);
  } catch (const EConvertError&) {
  }

  try {
    TBytes bytes = qvnHexToBytes(text);
    if (bytes.size() > size / 2) std::abort();
    if (qvnHexToBytes(net::BytesToHex(bytes)) != bytes) std::abort();
  } catch (const EConvertError&) {
  }
  return 0;
}
