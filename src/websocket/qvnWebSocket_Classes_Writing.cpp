/*
 * Turns outgoing text, bytes and streams into wire data and sends it through the connection's
 * write buffer. The DoWriteData overloads pick the form: server-sent events, plain TCP, Hixie-76
 * or RFC 6455 frames. Framed payloads pass through optional compression and then WriteFrame or
 * WriteFragments, while the other forms and the HTTP answers are built whole and handed to
 * WriteRaw. Both paths end in WriteBuffered, which holds the FCS lock for one unit of output, so
 * two threads cannot mix their bytes inside a frame.
 */
#include "websocket/qvnWebSocket_Classes.h"

#include <algorithm>
#include <cstring>

#include "base/qvnBase_Helpers.h"
#include "platform/net/NetExceptions.h"
#include "platform/rtl/CodePages.h"
#include "websocket/qvnWebSocket_Extensions.h"
#include "websocket/qvnWebSocket_StreamView.h"

namespace qvn {

// ---------------------------------------------------------------------------------------------
// Writing

template <class F>
void TqvnWSConnection_Base_Indy::WriteBuffered(F&& aPieces) {
  // The lock is held from opening the buffer to closing it, because header and payload must stay
  // together. It is released between units, so a fragmented message takes it anew for each frame.
  std::lock_guard<TqvnCriticalSection> g(*FCS);
  try {
    WriteBufferOpen();
    aPieces();
    WriteBufferFlush();
    WriteBufferClose();
  } catch (const std::exception& e) {
    // Half-collected bytes must go, or they could end up in front of the next message. A failure
    // while clearing is swallowed so that the caller gets the error that started it.
    try {
      WriteBufferClear();
    } catch (...) {
    }
    throw TqvnWSException(Format("Error writing message %s.", e.what()));
  }
}

void TqvnWSConnection_Base_Indy::WriteFrame(const uint8_t* aData, size_t aSize, TOpcode aOpCode, bool aNotFinal,
                                            bool aCompressed) {
  // In RFC 6455 the first byte holds the FIN bit and the opcode: a final text frame starts with
  // 0x81, one with more to follow with 0x01. EncodeHeader then marks the frame as compressed, so
  // aCompressed must match what aData really holds.
  uint8_t byte0 = OpcodeToWire(aOpCode) | (aNotFinal ? 0 : wsFlagFin);
  if (aCompressed) FExtensions->EncodeHeader(byte0);
  uint8_t key[4];
  const bool masked = FMasked;
  if (masked) TqvnWSMaskKeySource::Default().Next(key);
  uint8_t header[wsMaxFrameHeader];
  const size_t headerSize = BuildFrameHeader(header, byte0, aSize, masked ? key : nullptr);
  // The write buffer collects the pieces, so the frame still leaves in one write.
  WriteBuffered([&] {
    WriteBytes(header, headerSize);
    // An empty payload is legal and leaves just the header, so aData may be null when aSize is
    // zero.
    if (aSize) {
      if (masked) WriteMaskedBytes(aData, aSize, key);
      else WriteBytes(aData, aSize);
    }
  });
}

void TqvnWSConnection_Base_Indy::WriteFragments(const uint8_t* aData, size_t aSize, TOpcode aOpCode,
                                                int aFragmentSize, bool aContinuing, bool aCompressed) {
  const size_t step = aFragmentSize > 0 ? static_cast<size_t>(aFragmentSize) : std::max<size_t>(aSize, 1);
  size_t pos = 0;
  bool first = true;
  // With 10 bytes and a step of 4 the frames carry 4, 4 and 2 bytes, and only the third is final.
  // The body runs before the test, so an empty payload still yields one final frame that ends the
  // message.
  do {
    const size_t n = std::min(step, aSize - pos);
    const bool last = pos + n >= aSize;
    // When earlier frames opened the message, even the first piece here is a continuation. The
    // compressed mark goes on the opening frame alone, since it speaks for the whole message.
    const TOpcode op = (first && !aContinuing) ? aOpCode : opContinuation;
    WriteFrame(aData + pos, n, op, !last, aCompressed && first && !aContinuing);
    pos += n;
    first = false;
  } while (pos < aSize);
}

// Replaces aData with its compressed form, in place. Callers run it before they write a frame, so
// a failure here leaves nothing of the message on the wire.
void TqvnWSConnection_Base_Indy::CompressBytes(TBytes& aData) {
  std::lock_guard<TqvnCriticalSection> g(*FCS);
  try {
    FExtensions->WriteBytes(aData);
  } catch (const std::exception& e) {
    throw TqvnWSException(Format("Error Inflating Frame: %s", e.what()));
  }
}

void TqvnWSConnection_Base_Indy::WriteFrameStream(TStream& aStream, TOpcode aOpCode, bool aNotFinal) {
  aStream.SetPosition(0);
  // Only a whole, non-empty data message is compressed. Control frames must not be, and a part of
  // a streamed message goes out plain because a mark on its first frame would bind the parts that
  // follow.
  const bool compress =
      (aOpCode == opText || aOpCode == opBinary) && !aNotFinal && aStream.Size() > 0 && FExtensions->Compression();
  auto* mem = AsMemoryStream(aStream);
  if (mem && !compress) {
    // Framed straight from the stream's memory.
    WriteFrame(mem->Memory(), static_cast<size_t>(mem->Size()), aOpCode, aNotFinal, false);
  } else {
    TBytes data = StreamBytes(aStream);
    if (compress) CompressBytes(data);
    WriteFrame(data.data(), data.size(), aOpCode, aNotFinal, compress);
  }
  LogWriteStream(aOpCode, aStream, false);
}

void TqvnWSConnection_Base_Indy::WriteFrameText(const std::string& aText, TOpcode aOpCode, bool aNotFinal) {
  const auto* p = reinterpret_cast<const uint8_t*>(aText.data());
  if ((aOpCode == opText || aOpCode == opBinary) && !aNotFinal && !aText.empty() && FExtensions->Compression()) {
    TBytes data(p, p + aText.size());
    CompressBytes(data);
    WriteFrame(data.data(), data.size(), aOpCode, aNotFinal, true);
  } else {
    WriteFrame(p, aText.size(), aOpCode, aNotFinal, false);
  }
  LogWriteText(aOpCode, aText, false);
}

void TqvnWSConnection_Base_Indy::WriteFragmentedText(const std::string& aText, TOpcode aOpCode, int aFragmentSize,
                                                     bool aContinuing) {
  const auto* p = reinterpret_cast<const uint8_t*>(aText.data());
  // The text is compressed as a whole and then cut, so aFragmentSize counts compressed bytes: 1000
  // bytes that shrink to 300 leave in one frame when the size is 400.
  if (!aContinuing && !aText.empty() && FExtensions->Compression()) {
    TBytes data(p, p + aText.size());
    CompressBytes(data);
    WriteFragments(data.data(), data.size(), aOpCode, aFragmentSize, false, true);
  } else {
    WriteFragments(p, aText.size(), aOpCode, aFragmentSize, aContinuing, false);
  }
  LogWriteText(aOpCode, aText, true);
}

void TqvnWSConnection_Base_Indy::WriteFragmentedStream(TStream& aStream, TOpcode aOpCode, int aFragmentSize,
                                                       bool aContinuing) {
  TBytes data = StreamBytes(aStream);
  WriteFragments(data.data(), data.size(), aOpCode, aFragmentSize, aContinuing, false);
  LogWriteStream(aOpCode, aStream, true);
}

void TqvnWSConnection_Base_Indy::DoWriteCompressedStream(TStream& aStream, int aSize) {
  if (!Enabled()) return;
  const TwsTransport t = Transport();
  if (t == trpSSE || t == trpTCP || FSpecification == spHixie76) {
    // These framings have no compression: the compressed bytes cannot be sent as they are.
    throw TqvnWSException(Format("Error writing message %s.", "compression needs RFC 6455 framing"));
  }
  TBytes data = StreamBytes(aStream);
  if (aSize <= 0 || static_cast<size_t>(aSize) >= data.size()) WriteFrame(data.data(), data.size(), opBinary, false, true);
  else WriteFragments(data.data(), data.size(), opBinary, aSize, false, true);
  LogWriteStream(opBinary, aStream, aSize > 0);
}

void TqvnWSConnection_Base_Indy::DoWriteData(const std::string& aText, int aSize, TwsStreaming aStreaming) {
  if (!Enabled()) return;
  const TwsTransport t = Transport();
  if (t == trpSSE) {
    WriteSSE(aText);
    return;
  }
  if (t == trpTCP) {
    WriteTCPText(aText);
    return;
  }
  if (FSpecification == spHixie76) {
    WriteHixie76(aText, opText);
    return;
  }
  // The limit is compared with UTF-16 units, while WriteFragments cuts by bytes. With a limit of
  // 4, four two-byte letters pass as one frame; five of them make 10 bytes, cut uncompressed into
  // 4, 4 and 2. A cut inside a character is legal, as RFC 6455 judges the text of the whole
  // message.
  const bool fits = aSize <= 0 || UTF16Length(aText) <= static_cast<size_t>(aSize);
  switch (aStreaming) {
    case stmNone:
      if (fits) WriteFrameText(aText, opText, false);
      else WriteFragmentedText(aText, opText, aSize, false);
      break;
    case stmFirst: WriteFrameText(aText, opText, true); break;
    case stmContinue: WriteFrameText(aText, opContinuation, true); break;
    case stmLast: WriteFrameText(aText, opContinuation, false); break;
    case stmContinueAndLast:
      if (fits) WriteFrameText(aText, opContinuation, false);
      else WriteFragmentedText(aText, opText, aSize, true);
      break;
  }
}

void TqvnWSConnection_Base_Indy::DoWriteData(TStream& aStream, int aSize, TwsStreaming aStreaming) {
  if (!Enabled()) return;
  const TwsTransport t = Transport();
  if (t == trpSSE) {
    // Server-sent events carry text lines only: a stream goes out as its text.
    TBytes b = StreamBytes(aStream);
    WriteSSE(std::string(b.begin(), b.end()));
    return;
  }
  if (t == trpTCP) {
    WriteTCPStream(aStream);
    return;
  }
  // A Hixie-76 text frame ends at the first 0xFF, a value binary data may contain, so a stream is
  // not sent and no error is raised.
  if (FSpecification == spHixie76) return;
  const int64_t size = aStream.Size();
  const bool fragment = aSize > 0 && aSize < size;
  switch (aStreaming) {
    case stmNone:
      if (!fragment) WriteFrameStream(aStream, opBinary, false);
      else WriteFragmentedStream(aStream, opBinary, aSize, false);
      break;
    case stmFirst: WriteFrameStream(aStream, opBinary, true); break;
    case stmContinue: WriteFrameStream(aStream, opContinuation, true); break;
    case stmLast: WriteFrameStream(aStream, opContinuation, false); break;
    case stmContinueAndLast:
      if (fragment) WriteFragmentedStream(aStream, opBinary, aSize, true);
      else WriteFrameStream(aStream, opContinuation, false);
      break;
  }
}

// Text goes between 0x00 and 0xFF, so "Hi" becomes 00 48 69 FF. UTF-8 never contains 0xFF, which
// keeps the end mark unambiguous. A close is the fixed pair FF 00, and aText is ignored for it.
void TqvnWSConnection_Base_Indy::WriteHixie76(const std::string& aText, TOpcode aOpCode) {
  TBytes frame;
  if (aOpCode == opClose) {
    frame = {0xFF, 0x00};
  } else {
    frame.reserve(aText.size() + 2);
    frame.push_back(0x00);
    frame.insert(frame.end(), aText.begin(), aText.end());
    frame.push_back(0xFF);
  }
  WriteRaw(frame.data(), frame.size());
}

void TqvnWSConnection_Base_Indy::WriteRaw(const uint8_t* aData, size_t aSize) {
  WriteBuffered([&] { WriteBytes(aData, aSize); });
}

const char* const kqvnSSEResponseHead =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/event-stream\r\n"
    "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\n"
    "Expires: Fri, 01 Jan 1990 00:00:00 GMT\r\n"
    "Pragma: no-cache\r\n"
    "Connection: close\r\n"
    "\r\n";

bool qvnIsSSEField(std::string_view aText) {
  return MatchesMask(aText, "data:*") || MatchesMask(aText, "retry:*") || MatchesMask(aText, "event:*") ||
         MatchesMask(aText, "id:*");
}

void TqvnWSConnection_Base_Indy::WriteSSE(const std::string& aText) {
  std::string out = kqvnSSEResponseHead;
  // Text that already starts with a field name stays as it is, such as "id:7"; other text becomes
  // a data field, "hello" turning into "data: hello".
  if (qvnIsSSEField(aText))
    out += aText;
  else
    out += "data: " + aText;
  out += "\r\n";
  WriteRaw(reinterpret_cast<const uint8_t*>(out.data()), out.size());
}

void TqvnWSConnection_Base_Indy::WriteTCPText(const std::string& aText) {
  WriteRaw(reinterpret_cast<const uint8_t*>(aText.data()), aText.size());
}

void TqvnWSConnection_Base_Indy::WriteTCPStream(TStream& aStream) {
  TBytes b = StreamBytes(aStream);
  WriteRaw(b.data(), b.size());
}

// ---------------------------------------------------------------------------------------------
// HTTP answers

namespace {
// Header values never carry line breaks: a CR or LF from outside would start a header of its own.
std::string HeaderSafe(const std::string& v) {
  std::string s;
  s.reserve(v.size());
  for (char c : v)
    if (c != '\r' && c != '\n') s += c;
  return s;
}
}  // namespace

void TqvnWSConnection_Base_Indy::WriteHTTPStatus(int aStatusCode, const std::string& aStatusText) {
  // HTTP/2 carries answers in binary frames, so this HTTP/1.1 text would corrupt such a
  // connection. The redirect and content writers keep to the same rule.
  if (Transport() == trpHTTP2) return;
  std::string out = Format("HTTP/1.1 %d %s", aStatusCode, HeaderSafe(aStatusText)) + "\r\n\r\n";
  WriteRaw(reinterpret_cast<const uint8_t*>(out.data()), out.size());
}

void TqvnWSConnection_Base_Indy::WriteHTTPRedirect(const std::string& aLocation, const TStringList* aHeaders) {
  if (Transport() == trpHTTP2) return;
  std::string out = "HTTP/1.1 302 Moved Temporarily\r\nConnection: close\r\nLocation: " + HeaderSafe(aLocation) + "\r\n";
  if (aHeaders)
    for (int i = 0; i < aHeaders->Count(); ++i) out += HeaderSafe((*aHeaders)[i]) + "\r\n";
  out += "Server: qvnWebSockets 2022.4.0\r\n\r\n";
  WriteRaw(reinterpret_cast<const uint8_t*>(out.data()), out.size());
}

// Takes ownership of aContent, which is freed on the HTTP/2 path as well. A null stream gives a
// head without a body. Head and body are joined first so that they leave in one write.
void TqvnWSConnection_Base_Indy::WriteHTTPContent(std::unique_ptr<TStream> aContent, const std::string& aContentType,
                                                  const TStringList* aHeaders) {
  if (Transport() == trpHTTP2) return;
  std::string out = "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: " + HeaderSafe(aContentType) + "\r\n";
  if (!AltSvc.empty()) out += HeaderSafe(AltSvc) + "\r\n";
  if (aHeaders)
    for (int i = 0; i < aHeaders->Count(); ++i) out += HeaderSafe((*aHeaders)[i]) + "\r\n";
  out += "Server: qvnWebSockets 2022.4.0\r\n\r\n";
  TBytes all(out.begin(), out.end());
  if (aContent) {
    TBytes body = StreamBytes(*aContent);
    all.insert(all.end(), body.begin(), body.end());
  }
  WriteRaw(all.data(), all.size());
}

void TqvnWSConnection_Base_Indy::WriteHTTPText(const std::string& aText, const std::string& aContentType,
                                               const TStringList* aHeaders) {
  WriteHTTPContent(std::make_unique<TStringStream>(aText), aContentType, aHeaders);
}

}  // namespace qvn
