/*
 * Turns buffered input into messages and events. ReadData loops over the input and picks a reader
 * by transport; for RFC 6455 frames a state machine takes the header, ReadPayload collects the
 * payload, and CompleteFrame, ProcessFrame and the two Dispatch methods deliver it. Progress is
 * kept in the message record, so a frame may arrive in pieces over several calls. Data and control
 * frames have separate records, and FWSMSG selects the current one, which lets a ping arrive
 * between two fragments. Protocol errors go through Fail with a close code, after which callers
 * stop.
 */
#include "websocket/qvnWebSocket_Classes.h"

#include <algorithm>
#include <cstring>

#include "base/qvnBase_Helpers.h"
#include "base/qvnWebSocket_Classes_Queues.h"
#include "platform/net/NetExceptions.h"
#include "platform/rtl/CodePages.h"
#include "websocket/qvnWebSocket_Extensions.h"
#include "websocket/qvnWebSocket_StreamView.h"

namespace qvn {

// ---------------------------------------------------------------------------------------------
// Reading

void TqvnWSConnection_Base_Indy::LogReadFrame(TOpcode, TStream&) {}
// The three log hooks are empty here, so a transport without a traffic log need not supply them;
// TqvnWSConnection_Indy overrides them.
void TqvnWSConnection_Base_Indy::LogWriteText(TOpcode, const std::string&, bool) {}
void TqvnWSConnection_Base_Indy::LogWriteStream(TOpcode, TStream&, bool) {}

int64_t TqvnWSConnection_Base_Indy::GetPayLoadLength() { return Msg().PayLoadLength; }

void TqvnWSConnection_Base_Indy::ReadData(bool aMustBeMasked) {
  // Until the handshake has enabled the connection, a call does nothing else: frames are read from
  // the next call on, and Hixie-76 parsing starts from a clean state.
  if (!Enabled()) {
    DoHandshake();
    FHixieState = 0;
    FHixieText.clear();
    return;
  }
  // Checked again before each step, because a handler called during the last one may have closed
  // the connection.
  while (HasTCPConnection() && !Disconnected() && !MustDisconnect()) {
    if (InputBufferSize() <= 0) {
      WaitForInput(ReadTimeOut);
      // Nothing came within ReadTimeOut, so control goes back to the caller, with a half-read
      // frame kept in its record.
      if (InputBufferSize() <= 0) break;
      continue;
    }
    const TwsTransport t = Transport();
    if (t == trpTCP) {
      ReadTCP();
    } else if (t == trpRFC8441) {
      FReadChunk.clear();
      // Taking the bytes out is necessary: if they stayed buffered, InputBufferSize would remain
      // above zero and the loop would never wait.
      ReadBytes(FReadChunk, static_cast<int>(std::min<int64_t>(InputBufferSize(), INT32_MAX)));
    } else if (FSpecification == spHixie76) {
      ReadHixie76();
    } else {
      ReadFrame(aMustBeMasked);
    }
  }
  AfterRead();
}

// Judges an announced length before its payload is read or memory is reserved. With a maximum of
// 1000 and 600 bytes collected, a fragment of 500 makes 1100 and fails with 1009, while one of 400
// just fits. An FMaxMessageSize of 0 or less sets no such limit. For a compressed message this
// counts compressed bytes; InflateMessage applies the limit to the result.
bool TqvnWSConnection_Base_Indy::CheckMessageSize(uint64_t aAdd) {
  TqvnWSMsg& m = Msg();
  if (aAdd >= wsFrameLengthLimit) {
    Fail("Frame payload length exceeds the supported maximum", 1009);
    return false;
  }
  if (FMaxMessageSize > 0 && static_cast<uint64_t>(m.StreamSize()) + aAdd > static_cast<uint64_t>(FMaxMessageSize)) {
    Fail("Message exceeds the maximum message size", 1009);
    return false;
  }
  return true;
}

void TqvnWSConnection_Base_Indy::ReadFrame(bool aMustBeMasked) {
  TqvnWSMsg& cur = Msg();
  if (cur.State == 4) {
    ReadPayload();
    return;
  }
  // The bytes of a 16-bit length or of the masking key are taken together: nothing in them can
  // stop the frame before their last byte, so no byte is read that would not be read anyway.
  int want = 1;
  if (cur.State == 3) want = 4 - cur.MaskIndex;
  else if (cur.State == 2 && cur.PayLoad == pa16bits) want = 2 - cur.PLState;
  FReadChunk.clear();
  // Fewer bytes than wanted may come back. MaskIndex and PLState record how far the field got, so
  // the next call asks for the remainder, for example 3 key bytes after the first one.
  const int got = ReadBytes(FReadChunk, want);
  for (int i = 0; i < got; ++i) ReadHeaderByte(FReadChunk[static_cast<size_t>(i)], aMustBeMasked);
}

// Takes one header byte and moves the record on: state 0 is the opcode byte, 1 the mask bit and
// short length, 2 the extended length, 3 the masking key, 4 the payload. A masked text frame of
// two bytes starts with 0x81 0x82 and goes through 0, 1, 3 and 4; an unmasked binary frame of 300
// bytes starts with 0x82 0x7E 0x01 0x2C and goes through 0, 1, 2 and 4.
void TqvnWSConnection_Base_Indy::ReadHeaderByte(uint8_t b, bool aMustBeMasked) {
  TqvnWSMsg& cur = Msg();
  switch (cur.State) {
    case 0: {
      FCloseCode = 0;
      SetCloseReason("");
      cur.Continuation = false;
      const uint8_t op = b & wsMaskOpcode;
      switch (op) {
        case wsWireContinuation:
          FWSMSG = &WSMessage();
          Msg().Continuation = true;
          // The data record keeps the opcode of its first fragment until the message is finished
          // and cleared. With opNone there is no message to continue.
          if (Msg().OpCode == opNone) {
            Fail("Unfragmented message after continuation frame with FIN", 1002);
            return;
          }
          break;
        case wsWireText:
        case wsWireBinary: {
          // The data message, not whichever record took the last frame: a control frame between
          // two fragments must not hide an unfinished message.
          TqvnWSMsg& data = WSMessage();
          if (data.OpCode != opNone && data.Fragmented) {
            Fail(op == wsWireText ? "OpCode error, received opText after Continuation not finished"
                                  : "OpCode error, received opBinary after Continuation not finished",
                 1002);
            return;
          }
          data.Clear();
          data.OpCode = op == wsWireText ? opText : opBinary;
          FWSMSG = &data;
          break;
        }
        case wsWireClose:
        case wsWirePing:
        case wsWirePong:
          WSControlCode().Clear();
          WSControlCode().OpCode = op == wsWireClose ? opClose : op == wsWirePing ? opPing : opPong;
          FWSMSG = &WSControlCode();
          break;
        default:
          Fail("Invalid Control OptCode", 1002);
          return;
      }
      // Fetched again, because the switch may have pointed FWSMSG at another record than the one
      // cur refers to.
      TqvnWSMsg& m = Msg();
      m.Header0 = b;
      // A clear FIN bit means that more fragments follow: 0x01 opens a fragmented text, 0x80 is
      // its last continuation, and 0x81 is a whole text in one frame.
      m.Fragmented = (b & wsFlagFin) == 0;
      if (op != wsWireContinuation && (b & wsFlagsRsv) && !FExtensions->ExtensionNegotiated()) {
        Fail("Invalid value of RSV while no Extension Negotiated", 1002);
        return;
      }
      // The compression mark belongs to the data message; control frames are never inflated.
      if (op == wsWireText || op == wsWireBinary) {
        FExtensions->DecodeHeader(b);
        m.Compressed = (b & wsFlagRsv1) != 0 && FExtensions->Compression();
      }
      if (IsControlWireOpcode(op) && m.Fragmented) {
        Fail("Control Message must not be fragmented", 1002);
        return;
      }
      m.State = 1;
      break;
    }
    case 1: {
      cur.ReadMasked = true;
      if (!(b & wsFlagMask)) {
        if (aMustBeMasked) {
          Fail("Message is not masked", 1002);
          return;
        }
        cur.ReadMasked = false;
      }
      cur.MaskIndex = 0;
      cur.PLState = 0;
      cur.LengthAccumulator = 0;
      const uint8_t len = b & wsMaskLength;
      cur.PayLoadLength = len;
      if (len < 126) {
        cur.PayLoad = pa7bits;
        if (!CheckMessageSize(len)) return;
        // An empty unmasked frame has no further bytes, so it must be completed now. An empty
        // masked one still has its four key bytes to come and is completed in state 3.
        if (!cur.ReadMasked && len == 0) CompleteFrame(aMustBeMasked);
        else EnterPayloadState();
      } else {
        // A value of 126 announces a length in the next 2 bytes, 127 one in the next 8.
        cur.PayLoad = len == 126 ? pa16bits : pa64bits;
        if (IsControlOpcode(cur.OpCode) && !cur.Continuation) {
          Fail("Control frames are only allowed to have payload up to and including 125 octets", 1002);
          return;
        }
        cur.State = 2;
      }
      break;
    }
    case 2: {
      // The high byte comes first: 0x01 and then 0x2C give 1 * 256 + 44 = 300.
      cur.LengthAccumulator = (cur.LengthAccumulator << 8) | b;
      const int last = cur.PayLoad == pa16bits ? 1 : 7;
      // A 64-bit length whose top bytes are already set can never fit: stop before it can wrap.
      if (cur.PayLoad == pa64bits && cur.PLState < last && cur.LengthAccumulator >= (wsFrameLengthLimit >> 8)) {
        CheckMessageSize(wsFrameLengthLimit);
        return;
      }
      if (cur.PLState < last) {
        ++cur.PLState;
        break;
      }
      if (!CheckMessageSize(cur.LengthAccumulator)) return;
      // Narrowed only after CheckMessageSize has refused lengths from wsFrameLengthLimit up.
      cur.PayLoadLength = static_cast<int32_t>(cur.LengthAccumulator);
      cur.PLState = 0;
      if (cur.PayLoadLength == 0 && !cur.ReadMasked) CompleteFrame(aMustBeMasked);
      else EnterPayloadState();
      break;
    }
    case 3: {
      cur.Mask[cur.MaskIndex++] = b;
      if (cur.MaskIndex == 4) {
        // MaskIndex has a second use: ReadPayload passes it on as the key position, so unmasking
        // has to begin at 0.
        cur.MaskIndex = 0;
        if (cur.PayLoadLength != 0) cur.State = 4;
        else CompleteFrame(aMustBeMasked);
      }
      break;
    }
    default: break;
  }
}

void TqvnWSConnection_Base_Indy::EnterPayloadState() {
  TqvnWSMsg& m = Msg();
  m.State = m.ReadMasked ? 3 : 4;
  // The length is known and within the limits: make room once instead of growing step by step.
  if (m.PayLoadLength > 0 && m.OpCode != opClose) {
    TBytes& d = static_cast<TqvnWSPayloadStream&>(m.GetStream()).Data();
    // A continuation grows the array at least twofold, so that a message of many small fragments
    // is not moved once per frame.
    const size_t need = d.size() + static_cast<size_t>(m.PayLoadLength);
    // For example, with 900 bytes held, a capacity of 1000 and a continuation of 200, the need is
    // 1100 and 2000 are reserved. The first frame of a message gets just what it needs.
    if (need > d.capacity()) d.reserve(m.Continuation ? std::max(need, 2 * d.capacity()) : need);
  }
}

void TqvnWSConnection_Base_Indy::ReadPayload() {
  TqvnWSMsg& m = Msg();
  // The smallest of three bounds: the read buffer size, what is left of this frame, and what has
  // arrived. With 40000 bytes left, 20000 buffered and ReadBufferSize unset, one call takes 16384.
  // Without the second bound the next frame's header would be swallowed as payload.
  const int64_t want = std::min<int64_t>({static_cast<int64_t>(ReadBufferSize > 0 ? ReadBufferSize : 16384),
                                          static_cast<int64_t>(m.PayLoadLength), InputBufferSize()});
  if (want <= 0) return;
  // Close payloads are collected apart; data, ping and pong payloads go straight to the stream.
  TBytes& dst = m.OpCode == opClose ? m.ReadBuffer : static_cast<TqvnWSPayloadStream&>(m.GetStream()).Data();
  // New bytes are appended after this offset, which is where the UTF-8 check starts, so no byte is
  // fed to it twice.
  const size_t before = dst.size();
  const int got = m.ReadMasked ? ReadUnmaskedBytes(dst, static_cast<int>(want), m.Mask, m.MaskIndex)
                               : ReadBytes(dst, static_cast<int>(want));
  if (got <= 0) return;
  // Checked while the piece is still in the cache.
  if (m.OpCode == opText && FValidateUTF8 && !m.Compressed) m.UTF8.Feed(dst.data() + before, got);
  // PayLoadLength counts down while ReadLength counts up. A payload of 300 read as 200 and 100
  // ends with 0 and 300, and the full length is then put back.
  m.PayLoadLength -= got;
  m.ReadLength += got;
  if (m.PayLoadLength == 0) {
    m.PayLoadLength = static_cast<int32_t>(m.ReadLength);
    m.ReadLength = 0;
    CompleteFrame(m.ReadMasked);
  }
}

// Reached once per frame, from ReadPayload after the last payload byte or straight from the header
// when the payload is empty.
void TqvnWSConnection_Base_Indy::CompleteFrame(bool) {
  TqvnWSMsg& m = Msg();
  m.ReadLength = 0;
  if (m.OpCode == opClose) {
    ProcessClosePayload();
    return;
  }
  if (m.Stream) m.Stream->Seek(0, soEnd);
  // A text fragment that already broke UTF-8 ends the connection now; the last frame is judged
  // when the message is decoded.
  if (m.OpCode == opText && FValidateUTF8 && !m.Compressed &&
      ((m.UTF8.Failed() && m.Fragmented) ||
       // Fragments only: no whole message is decoded, so the end of the last one is judged here.
       (!m.Fragmented && FFragmentedMessages == frgOnlyFragmented && !m.UTF8.Finish()))) {
    Fail("Invalid UTF8 message", 1007);
    return;
  }
  m.PayLoadLength = 0;
  if (HasTCPConnection()) ProcessFrame();
}

void TqvnWSConnection_Base_Indy::ProcessClosePayload() {
  TqvnWSMsg& m = Msg();
  const TBytes& p = m.ReadBuffer;
  // A close code takes two bytes, so a payload is either empty or at least that long.
  if (p.size() == 1) {
    Fail("Invalid Payload length for close code", 1002);
    return;
  }
  if (p.empty()) FCloseReceived = true;
  if (p.size() >= 2) {
    // The code is sent high byte first: 0x03 0xE8 gives 1000.
    const int code = (p[0] << 8) | p[1];
    FCloseCode = code;
    // A reason after the code does not make a reserved or unassigned code acceptable.
    if (!IsAcceptedCloseCode(code)) {
      Fail("Invalid close code", 1002);
      return;
    }
    FCloseReceived = true;
    if (p.size() > 2) {
      TqvnWSPayloadStream reason;
      reason.Data().assign(p.begin() + 2, p.end());
      std::string text;
      DecodeUTF8Text(reason, text);
      SetCloseReason(text);
      // DecodeUTF8Text has already failed the connection over a malformed reason, so the close
      // frame is not processed any further.
      if (Disconnected()) return;
    }
  }
  m.PayLoadLength = 0;
  if (HasTCPConnection()) ProcessFrame();
}

// Chooses between delivering whole messages and delivering fragments. Control frames,
// frgOnlyBuffer and compressed messages wait for the last frame; other data frames are reported as
// they come in.
void TqvnWSConnection_Base_Indy::ProcessFrame() {
  TqvnWSMsg& m = Msg();
  if (IsControlOpcode(m.OpCode) || FFragmentedMessages == frgOnlyBuffer || m.Compressed) {
    // A compressed message is only meaningful whole: its fragment notification (if any) is made
    // from the inflated message once the last frame is in.
    if (m.Fragmented) {
      // Back to state 0 without clearing the record: the next byte is a header again, while opcode
      // and collected payload stay for the continuation.
      m.State = 0;
      m.PLState = 0;
      return;
    }
    if (!IsControlOpcode(m.OpCode) && m.Compressed && FFragmentedMessages != frgOnlyBuffer) {
      // Inflating here clears the Compressed mark, so the same call inside DispatchMessage returns
      // at once and does not inflate the data a second time.
      if (!InflateMessage(m)) return;
      DispatchFragment();
      if (FFragmentedMessages == frgOnlyFragmented) {
        m.Clear();
        return;
      }
    }
    DispatchMessage();
    return;
  }
  const bool last = !m.Fragmented;
  DispatchFragment();
  if (FFragmentedMessages == frgAll && last) {
    DispatchMessage();
  } else if (last) {
    // The fragments were already delivered, so there is no whole message to report. Clearing also
    // resets the opcode, without which the next text or binary frame could not be told from a
    // continuation.
    m.Clear();
  }
}

bool TqvnWSConnection_Base_Indy::InflateMessage(TqvnWSMsg& aMsg) {
  if (!aMsg.Compressed || !aMsg.Stream) return true;
  std::lock_guard<TqvnCriticalSection> g(*FCS);
  try {
    // Inflates in place and enforces the maximum on the inflated size, since a small compressed
    // payload can grow far beyond what CheckMessageSize saw.
    FExtensions->ReadBytes(aMsg.Stream->Data(), FMaxMessageSize);
  } catch (const TqvnWSMessageTooBigException&) {
    aMsg.Compressed = false;
    Fail("Message exceeds the maximum message size", 1009);
    return false;
  } catch (const std::exception& e) {
    throw TqvnWSException(Format("Error Deflating Frame: %s", e.what()));
  }
  aMsg.Compressed = false;
  aMsg.Stream->SetPosition(0);
  // The inflated text is checked whole when it is decoded.
  aMsg.UTF8.Reset();
  // Sends DecodeMessageText to the full check; the incremental one was never fed with these bytes.
  aMsg.UTF8Unchecked = true;
  return true;
}

void TqvnWSConnection_Base_Indy::DispatchFragment() {
  TqvnWSMsg& m = Msg();
  const bool more = m.Fragmented;
  TMemoryStream& s = m.GetStream();
  // The handler gets the stream from its start. For fragments "ab" and "cd", frgAll shows "ab" and
  // then "abcd", because the data keeps collecting for the whole message; frgOnlyFragmented clears
  // the stream after each call and shows "ab" and then "cd".
  s.SetPosition(0);
  if (OnFragmented) OnFragmented(this, s, m.OpCode, more);
  m.State = 0;
  m.PLState = 0;
  if (FFragmentedMessages == frgOnlyFragmented) m.ClearStream();
  else if (m.Stream) m.Stream->Seek(0, soEnd);
}

void TqvnWSConnection_Base_Indy::DispatchMessage() {
  TqvnWSMsg& m = Msg();
  if (!IsControlOpcode(m.OpCode) && !InflateMessage(m)) return;
  TMemoryStream& s = m.GetStream();
  s.SetPosition(0);
  LogReadFrame(m.OpCode, s);
  switch (m.OpCode) {
    case opText: {
      // The text's memory is reused from the last message, within the same bound as the payload's.
      std::string text;
      text.swap(FTextSpare);
      DecodeMessageText(m, text);
      if (Disconnected() && FRaiseDisconnectExceptions) return;
      StoreMessageReceived(text);
      if (OnMessage) OnMessage(this, text);
      // Keeps the string's memory for the next text unless it grew past RetainLimit, so one huge
      // message does not hold on to its memory.
      if (text.capacity() <= m.RetainLimit) {
        text.clear();
        FTextSpare.swap(text);
      }
      break;
    }
    case opBinary:
      if (OnBinary) OnBinary(this, s);
      break;
    case opClose:
      // The record is reset before the disconnect, so it is in order whatever that call does; the
      // shared cleanup after the switch is skipped.
      m.Clear();
      FWSMSG = &WSMessage();
      DisconnectWithReason("", 1000);
      return;
    case opPing: {
      // The pong carries the ping's payload back unchanged, so the peer can match the two.
      WriteFrameStream(s, opPong, false);
      break;
    }
    case opPong: {
      // Any pong is stamped, asked for or not. Only when pings are queued must its text match one,
      // and a mismatch ends the connection.
      StampPong();
      if (FQueuePingList && FQueuePingList->Count() > 0) {
        std::string text;
        DecodeUTF8Text(s, text);
        if (Disconnected()) return;
        bool wasEmpty = false;
        if (FQueuePingList->MatchPong(text, wasEmpty)) {
          if (!wasEmpty) StorePong(text);
        } else {
          m.Clear();
          FWSMSG = &WSMessage();
          DisconnectWithReason("Received Pong is different from Sent Ping", 1000);
          return;
        }
      }
      break;
    }
    default: break;
  }
  m.Clear();
  // Points back to the data record, so a continuation after a control frame finds its unfinished
  // message.
  FWSMSG = &WSMessage();
}

bool TqvnWSConnection_Base_Indy::IsValidUTF8(TStream& aStream) {
  if (!FValidateUTF8) return true;
  // Payload streams are checked in place; other streams have to be copied into a byte array first.
  if (auto* p = dynamic_cast<TqvnWSPayloadStream*>(&aStream))
    return p->Data().empty() || IsWellFormedUTF8(p->Data().data(), p->Data().size());
  TBytes b = StreamBytes(aStream);
  return b.empty() || IsWellFormedUTF8(b.data(), b.size());
}

void TqvnWSConnection_Base_Indy::DecodeUTF8Text(TStream& aStream, std::string& aText) {
  const bool valid = IsValidUTF8(aStream);
  if (auto* m = AsMemoryStream(aStream)) {
    m->SetPosition(0);
    aText.assign(reinterpret_cast<const char*>(m->Memory()), static_cast<size_t>(m->Size()));
  } else {
    TBytes b = StreamBytes(aStream);
    aText.assign(reinterpret_cast<const char*>(b.data()), b.size());
  }
  // aText is filled even when the bytes are malformed. Callers learn of the failure from
  // Disconnected, not from the text.
  if (!valid) Fail("Invalid UTF8 message", 1007);
}

void TqvnWSConnection_Base_Indy::DecodeMessageText(TqvnWSMsg& aMsg, std::string& aText) {
  if (!FValidateUTF8 || aMsg.UTF8Unchecked || aMsg.Compressed) {
    DecodeUTF8Text(aMsg.GetStream(), aText);
    return;
  }
  // The bytes went through the incremental check as they arrived.
  const TBytes& d = static_cast<TqvnWSPayloadStream&>(aMsg.GetStream()).Data();
  aText.assign(reinterpret_cast<const char*>(d.data()), d.size());
  // Finish gives the verdict on the complete message, including a character cut off at its end,
  // such as a lone 0xC3.
  if (!d.empty() && !aMsg.UTF8.Finish()) Fail("Invalid UTF8 message", 1007);
}

// Reads the older framing, where a text stands between 0x00 and 0xFF: the bytes 00 48 69 FF
// deliver "Hi". State and collected text are members, so a text may be spread over several reads.
// Outside a text, bytes other than these two markers are skipped.
void TqvnWSConnection_Base_Indy::ReadHixie76() {
  FReadChunk.clear();
  const int64_t avail = InputBufferSize();
  const int got = ReadBytes(FReadChunk, static_cast<int>(std::min<int64_t>(avail, ReadBufferSize > 0 ? ReadBufferSize : 16384)));
  for (int i = 0; i < got && !Disconnected(); ++i) {
    const uint8_t b = FReadChunk[i];
    switch (FHixieState) {
      case 0:
        if (b == 0x00) FHixieState = 1;
        else if (b == 0xFF) FHixieState = 2;
        break;
      case 1:
        if (b == 0xFF) {
          TqvnWSPayloadStream s;
          s.Data().swap(FHixieText);
          FHixieText.clear();
          FHixieState = 0;
          std::string text;
          DecodeUTF8Text(s, text);
          if (Disconnected() && FRaiseDisconnectExceptions) return;
          StoreMessageReceived(text);
          if (OnMessage) OnMessage(this, text);
        } else {
          if (FMaxMessageSize > 0 && static_cast<int64_t>(FHixieText.size()) >= FMaxMessageSize) {
            FHixieText.clear();
            FHixieState = 0;
            Fail("Message exceeds the maximum message size", 1009);
            return;
          }
          FHixieText.push_back(b);
        }
        break;
      case 2:
        FHixieState = 0;
        // 0xFF followed by 0x00 is the closing handshake and is answered in kind; after any other
        // byte the parser is simply outside a text again.
        if (b == 0x00) WriteHixie76("", opClose);
        break;
    }
  }
}

void TqvnWSConnection_Base_Indy::ReadTCP() {
  TqvnWSMsg& m = WSMessage();
  FReadChunk.clear();
  const int64_t avail = InputBufferSize();
  if (ReadBytes(FReadChunk, static_cast<int>(std::min<int64_t>(avail, INT32_MAX))) <= 0) return;
  const TBytes& eof = FTCPEndOfFrame;
  auto deliver = [&](TqvnWSPayloadStream& s) {
    s.SetPosition(0);
    LogReadFrame(opBinary, s);
    if (OnBinary) OnBinary(this, s);
  };
  // Raw TCP has no frames, so the end marker divides the stream. Without a marker, each chunk read
  // is delivered as a message of its own.
  const TtcpEOFScanBuffer scan = eof.empty() ? eofScanNone : FTCPEndOfFrameScanBuffer;
  if (scan != eofScanAllBytes) {
    auto& s = static_cast<TqvnWSPayloadStream&>(m.GetStream());
    if (FMaxMessageSize > 0 && static_cast<int64_t>(s.Data().size() + FReadChunk.size()) > FMaxMessageSize) {
      m.ClearStream();
      Fail("Message exceeds the maximum message size", 1009);
      return;
    }
    s.Data().insert(s.Data().end(), FReadChunk.begin(), FReadChunk.end());
    const bool ends = scan == eofScanNone ||
                      (FReadChunk.size() >= eof.size() &&
                       std::equal(eof.begin(), eof.end(), FReadChunk.end() - static_cast<std::ptrdiff_t>(eof.size())));
    if (ends) {
      deliver(s);
      m.ClearStream();
    }
    return;
  }
  TBytes& buf = m.ReadBuffer;
  if (FMaxMessageSize > 0 && static_cast<int64_t>(buf.size() + FReadChunk.size()) > FMaxMessageSize) {
    buf.clear();
    Fail("Message exceeds the maximum message size", 1009);
    return;
  }
  buf.insert(buf.end(), FReadChunk.begin(), FReadChunk.end());
  for (;;) {
    // Searches all that is buffered, so a marker split between two reads is found once its second
    // part is in. With the marker CR LF, "a\r\nb\r\nc" delivers "a\r\n" and "b\r\n" and keeps "c"
    // for later.
    auto it = std::search(buf.begin(), buf.end(), eof.begin(), eof.end());
    if (it == buf.end()) break;
    const auto end = it + static_cast<std::ptrdiff_t>(eof.size());
    TqvnWSPayloadStream s;
    s.Data().assign(buf.begin(), end);
    // Removed before the handler runs, so a message is not delivered again if the handler throws.
    buf.erase(buf.begin(), end);
    deliver(s);
    if (Disconnected()) break;
  }
}

}  // namespace qvn
