// Inflating arbitrary payloads as compressed messages, bounded, with every negotiation option;
// and compressing the same bytes, which must come back unchanged.
//
// Input: one option byte, then messages separated by the bytes "\xFF\x00\xFF".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "websocket/qvnWebSocket_Extensions.h"

using namespace qvn;

namespace {

// Enables exactly one of the two extensions and decodes an offer for it. Calls with equal options
// build the same offer text whatever the mode, so a sender and a receiver agree on it.
void Negotiate(TqvnWSExtensions& e, TwsApplicationMode mode, uint8_t options) {
  e.SetMode(mode);
  bool frame = options & 1;
  e.PerMessage_Deflate().SetEnabled(!frame);
  e.DeflateFrame().SetEnabled(frame);
  std::string offer = frame ? "x-webkit-deflate-frame" : "permessage-deflate";
  if (options & 2) offer += "; client_no_context_takeover";
  if (options & 4) offer += "; server_no_context_takeover";
  // The top three bits give 0 to 7, so the window stays within 8 to 15 bits; options 0x68 asks for
  // 8 + 3 = 11.
  if (options & 8) offer += "; server_max_window_bits=" + std::to_string(8 + (options >> 5));
  e.DecodeExtensions(offer);
}

}  // namespace

// The three objects outlive the loop, so compression state can carry over from one message to the
// next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t options = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  TqvnWSExtensions reader, sender, receiver;
  Negotiate(reader, appServer, options);
  Negotiate(sender, appServer, options);
  Negotiate(receiver, appClient, options);
  // The explicit length keeps the zero byte; as a plain C string the separator would end after one
  // byte.
  constexpr std::string_view kSeparator("\xFF\x00\xFF", 3);
  while (true) {
    size_t cut = rest.find(kSeparator);
    std::string_view message = rest.substr(0, cut);
    TBytes payload(message.begin(), message.end());
    reader.DecodeHeader(0xC1);
    try {
      // Arbitrary bytes may fail to inflate, so exceptions are swallowed here. The round trip
      // below has no such guard: an exception there is a finding.
      reader.ReadBytes(payload, 1 << 20);
    } catch (const Exception&) {
    }
    TBytes plain(message.begin(), message.end()), wire = plain;
    sender.WriteBytes(wire);
    receiver.DecodeHeader(0xC2);
    receiver.ReadBytes(wire);
    if (wire != plain) std::abort();
    if (cut == std::string_view::npos) break;
    rest = rest.substr(cut + kSeparator.size());
  }
  return 0;
}
