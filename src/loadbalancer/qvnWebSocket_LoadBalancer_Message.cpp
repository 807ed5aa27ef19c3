/*
 * Converts relayed texts, relayed binaries and the small JSON reports to their wire forms and
 * back. A relayed text starts with a counted JSON head and a relayed binary with a counted GUID;
 * the JSON forms share the helpers at the top, which escape on writing, unescape on reading and
 * raise through Malformed when a member has the wrong type. Each Read clears its object first and
 * stores values only after its checks have passed, so a refused message leaves no half-filled
 * object. The size checks in the Write methods come before the result is built.
 */
#include "loadbalancer/qvnWebSocket_LoadBalancer_Message.h"

#include <algorithm>
#include <cstdio>

#include "base/qvnBase_Helpers.h"
#include "json/qvnJSON.h"
#include "platform/rtl/CodePages.h"

namespace qvn {

namespace {

// Callers rely on this not returning: they carry on below the call as if the check had passed.
[[noreturn]] void Malformed(const std::string& aWhat) {
  throw TqvnWSLoadBalancerException("Malformed load-balancer message: " + aWhat + ".");
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Tests only the outer braces and leaves the content to the JSON reader. A text of blanks ends
// with b equal to e, so the length test fails before any character is read; a lone brace fails it
// too.
bool LooksLikeObject(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return e - b >= 2 && s[b] == '{' && s[e - 1] == '}';
}

// The library's escape leaves a quote as \" which its lenient reader may take for the end of
// the string when a comma or bracket follows; \u0022 reads back the same in every JSON reader.
std::string EncodeValue(std::string_view v) {
  const std::string escaped = qvnEncodeJSONString(v);
  if (escaped.find("\\\"") == std::string::npos) return escaped;
  std::string out;
  // Each replaced quote grows the text by four characters, so the extra 8 covers two quotes; with
  // more, the string simply grows.
  out.reserve(escaped.size() + 8);
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '\\' && i + 1 < escaped.size()) {
      if (escaped[i + 1] == '"') {
        out += "\\u0022";
      } else {
        out += escaped[i];
        out += escaped[i + 1];
      }
      ++i;
    } else {
      out += escaped[i];
    }
  }
  return out;
}

// The JSON reader keeps string values as they stood in the source; this undoes the escapes.
// An escape that is not one is kept as it stands.
std::string DecodeValue(std::string_view s) {
  if (s.find('\\') == std::string_view::npos) return std::string(s);
  return qvnJSONUnescape(s, /*aKeepUnknownEscapes=*/true);
}

// A document read from a text that must be a JSON object.
TInterfacedPtr<TqvnJSON> ReadObject(std::string_view aText, const char* aWhat) {
  if (!LooksLikeObject(aText)) Malformed(aWhat);
  TInterfacedPtr<TqvnJSON> doc(new TqvnJSON());
  doc->Read(aText);
  return doc;
}

TInterfacedPtr<TqvnJSON> NewObject() { return TInterfacedPtr<TqvnJSON>(new TqvnJSON()); }

std::string GetString(TqvnJSON& aDoc, const char* aName) {
  TqvnObjectJSON* node = aDoc.FindNode(aName);
  // A null member reads like an absent one; any other type that is not a string is refused.
  if (!node || node->JSONType() == qvnJSONNull) return {};
  if (node->JSONType() != qvnJSONString) Malformed(std::string(aName) + " is not a string");
  const std::string* text = node->StoredValue().Text();
  return text ? DecodeValue(*text) : std::string();
}

bool GetBoolean(TqvnJSON& aDoc, const char* aName) {
  TqvnObjectJSON* node = aDoc.FindNode(aName);
  if (!node || node->JSONType() == qvnJSONNull) return false;
  if (node->JSONType() != qvnJSONBoolean) Malformed(std::string(aName) + " is not a boolean");
  // The comparison ignores case.
  return SameText(node->StoredValue().AsString(), "true");
}

int GetPort(TqvnJSON& aDoc, const char* aName) {
  TqvnObjectJSON* node = aDoc.FindNode(aName);
  if (!node || node->JSONType() == qvnJSONNull) return 0;
  const std::string text = node->StoredValue().AsString();
  // Five digits at most keep stoi within an int. 65535 passes, 65536 passes this test but fails
  // the range check below, and a sign, a point or an empty text leaves digits false, which gives
  // -1 and is refused.
  bool digits = node->JSONType() == qvnJSONNumber && !text.empty() && text.size() <= 5;
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  const int port = digits ? std::stoi(text) : -1;
  if (port < 0 || port > 65535) Malformed(std::string(aName) + " is not a port number");
  return port;
}

// Always a quoted string: the document writes a text that begins with a bracket unquoted, as
// embedded JSON.
void AddString(TqvnJSON& aDoc, const char* aName, std::string_view aValue) {
  aDoc.AddPair(aName, EncodeValue(aValue));
  aDoc.FindNode(aName)->SetQuoted(true);
}

// An empty view passes, so callers check the length first.
bool AllDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Bytes of the first aUnits UTF-16 code units of s, or npos when s is shorter or the count ends
// inside a surrogate pair.
size_t BytesOfUnits(std::string_view s, size_t aUnits) {
  // Heads written by this code are ASCII, where units and bytes agree; the count differs only for
  // a head that holds raw non-ASCII characters.
  size_t bytes = 0, units = 0;
  while (units < aUnits) {
    if (bytes >= s.size()) return std::string_view::npos;
    const auto lead = static_cast<uint8_t>(s[bytes]);
    // The lead byte gives the sequence length, and only four-byte sequences count as two units.
    // For "a", a four-byte character and "b", a count of 3 returns 5 bytes, while a count of 2
    // would split the pair and returns npos.
    size_t len = 1, count = 1;
    if (lead >= 0xF0) {
      len = 4;
      count = 2;
    } else if (lead >= 0xE0) {
      len = 3;
    } else if (lead >= 0xC0) {
      len = 2;
    }
    if (bytes + len > s.size() || units + count > aUnits) return std::string_view::npos;
    bytes += len;
    units += count;
  }
  return bytes;
}

}  // namespace

std::string qvnLBMessageMethod(std::string_view aText) {
  // A relayed text starts with digits, so it fails this test and is never parsed as JSON.
  if (!LooksLikeObject(aText)) return {};
  TInterfacedPtr<TqvnJSON> doc(new TqvnJSON());
  doc->Read(aText);
  TqvnObjectJSON* node = doc->FindNode("method");
  // GetString is not used here because it would raise on a "method" that is not a string, where
  // this function answers with an empty result.
  if (!node || node->JSONType() != qvnJSONString) return {};
  const std::string* text = node->StoredValue().Text();
  return text ? DecodeValue(*text) : std::string();
}

// ---------------------------------------------------------------------------------------------
// TqvnWSLoadBalancerMessage

void TqvnWSLoadBalancerMessage::Clear() {
  FGuid.clear();
  FChannel.clear();
  FProtocol.clear();
  FInclude.clear();
  FExclude.clear();
  FText.clear();
}

void TqvnWSLoadBalancerMessage::Read(std::string_view aText) {
  // The fields are emptied before parsing, so aText must not be a view into this object's own
  // strings.
  Clear();
  if (aText.size() < 3 || !AllDigits(aText.substr(0, 3))) Malformed("head length is not three digits");
  // Three checked digits give 0 to 999, so the conversion cannot overflow. A count of 000 selects
  // an empty head, which ReadObject then refuses.
  const size_t units = static_cast<size_t>(std::stoi(std::string(aText.substr(0, 3))));
  const std::string_view rest = aText.substr(3);
  const size_t bytes = BytesOfUnits(rest, units);
  if (bytes == std::string_view::npos) Malformed("head shorter than its length");
  auto doc = ReadObject(rest.substr(0, bytes), "head is not a JSON object");
  // The values wait in locals until the last member has been read: a wrong type in "exclude"
  // raises with the fields still cleared.
  std::string guid = GetString(*doc, "guid");
  std::string channel = GetString(*doc, "channel");
  std::string protocol = GetString(*doc, "protocol");
  std::string include = GetString(*doc, "include");
  std::string exclude = GetString(*doc, "exclude");
  FGuid = std::move(guid);
  FChannel = std::move(channel);
  FProtocol = std::move(protocol);
  FInclude = std::move(include);
  FExclude = std::move(exclude);
  FText.assign(rest.substr(bytes));
}

std::string TqvnWSLoadBalancerMessage::WriteHead() const {
  auto doc = NewObject();
  AddString(*doc, "guid", FGuid);
  AddString(*doc, "channel", FChannel);
  AddString(*doc, "protocol", FProtocol);
  AddString(*doc, "include", FInclude);
  AddString(*doc, "exclude", FExclude);
  // The include and exclude lists are part of the head, so long GUID lists use up the 999
  // characters.
  const std::string head = doc->Text();
  // Escaped heads are ASCII: bytes and characters agree.
  if (head.size() > static_cast<size_t>(qvnLBMaxHeadLength))
    throw TqvnWSLoadBalancerException(Format("Load-balancer message head too long: %d characters (at most %d).",
                                             static_cast<int>(head.size()), qvnLBMaxHeadLength));
  char digits[8];
  // Pads with zeros, so a head of 64 characters is announced as 064; the limit above keeps the
  // number at three digits.
  std::snprintf(digits, sizeof digits, "%.3d", static_cast<int>(head.size()));
  return digits + head;
}

namespace {

// A message of exactly the limit passes.
void CheckRelayedSize(uint64_t aBytes) {
  if (aBytes > static_cast<uint64_t>(qvnLBMaxRelayedMessage))
    throw TqvnWSLoadBalancerException("Load-balancer message too large: " + std::to_string(aBytes) +
                                      " bytes with its head (at most " + std::to_string(qvnLBMaxRelayedMessage) + ").");
}

}  // namespace

std::string TqvnWSLoadBalancerMessage::Write() const {
  std::string head = WriteHead();
  // Sizes are added in bytes before the two strings are joined. The text has no length field of
  // its own: the reader takes everything after the head.
  CheckRelayedSize(head.size() + FText.size());
  return head + FText;
}

// ---------------------------------------------------------------------------------------------
// TqvnWSLoadBalancerBinary

void TqvnWSLoadBalancerBinary::Clear() {
  FGuid.clear();
  FChannel.clear();
  FProtocol.clear();
  FInclude.clear();
  FExclude.clear();
  FSize = 0;
  FStreaming = stmNone;
}

void TqvnWSLoadBalancerBinary::Read(TStream& aStream) {
  Clear();
  aStream.SetPosition(0);
  // The bytes are copied out, so the stream can be emptied further down while the view still
  // points at valid data.
  const TBytes data = aStream.ReadRemaining();
  const std::string_view view(reinterpret_cast<const char*>(data.data()), data.size());
  if (view.size() < 10 || !AllDigits(view.substr(0, 10))) {
    aStream.SetPosition(0);
    Malformed("GUID length is not ten digits");
  }
  // Ten digits reach 9999999999, more than 32 bits hold, hence the 64-bit conversion.
  const uint64_t length = std::stoull(std::string(view.substr(0, 10)));
  // The size is known to be at least 10 here, so the subtraction cannot wrap around.
  if (length > view.size() - 10) {
    aStream.SetPosition(0);
    Malformed("GUID shorter than its length");
  }
  // For "0000000003abcXYZ" the length is 3, the GUID "abc", the payload starts at byte 13 and the
  // stream ends up holding "XYZ".
  FGuid.assign(view.substr(10, static_cast<size_t>(length)));
  const size_t payload = 10 + static_cast<size_t>(length);
  // Truncating first keeps the tail of the longer original from remaining behind the payload.
  aStream.SetSize(0);
  aStream.SetPosition(0);
  aStream.WriteBuffer(data.data() + payload, static_cast<int64_t>(data.size() - payload));
  aStream.SetPosition(0);
}

std::string TqvnWSLoadBalancerBinary::WriteHeader() const {
  char digits[16];
  // The count is in bytes, as Read expects; an empty GUID gives ten zeros and nothing after them.
  std::snprintf(digits, sizeof digits, "%.10d", static_cast<int>(FGuid.size()));
  return digits + FGuid;
}

void TqvnWSLoadBalancerBinary::Write(TStream& aStream) const {
  const std::string header = WriteHeader();
  // A negative size counts as 0, since converted to unsigned it would look enormous.
  CheckRelayedSize(header.size() + static_cast<uint64_t>(std::max<int64_t>(aStream.Size(), 0)));
  aStream.SetPosition(0);
  // The stream is both source and destination, so the payload must be read out before the stream
  // is emptied.
  const TBytes payload = aStream.ReadRemaining();
  aStream.SetSize(0);
  aStream.SetPosition(0);
  aStream.WriteString(header);
  if (!payload.empty()) aStream.WriteBytes(payload);
  aStream.SetPosition(0);
}

// ---------------------------------------------------------------------------------------------
// TqvnWSLoadBalancerClientConnection

void TqvnWSLoadBalancerClientConnection::Clear() {
  FActive = false;
  FGuid.clear();
  FIP.clear();
  FChannel.clear();
  FProtocol.clear();
}

// The "method" member is not looked at, so the caller has to choose this class beforehand, as with
// qvnLBMessageMethod.
void TqvnWSLoadBalancerClientConnection::Read(std::string_view aText) {
  Clear();
  auto doc = ReadObject(aText, "not a JSON object");
  const bool active = GetBoolean(*doc, "active");
  std::string guid = GetString(*doc, "guid");
  std::string ip = GetString(*doc, "ip");
  std::string channel = GetString(*doc, "channel");
  std::string protocol = GetString(*doc, "protocol");
  FActive = active;
  FGuid = std::move(guid);
  FIP = std::move(ip);
  FChannel = std::move(channel);
  FProtocol = std::move(protocol);
}

std::string TqvnWSLoadBalancerClientConnection::Write() const {
  auto doc = NewObject();
  // A fixed plain name needs no escaping, so it is added directly; the caller-supplied strings go
  // through AddString.
  doc->AddPair("method", std::string(qvnLBMethodClientConnection));
  doc->AddPair("active", FActive);
  AddString(*doc, "guid", FGuid);
  AddString(*doc, "ip", FIP);
  AddString(*doc, "channel", FChannel);
  AddString(*doc, "protocol", FProtocol);
  return doc->Text();
}

void TqvnWSLoadBalancerClientConnection::Assign(const TPersistent* Source) {
  // The cast gives null for a null or unrelated Source, and both cases are passed on to the base
  // class.
  if (auto s = dynamic_cast<const TqvnWSLoadBalancerClientConnection*>(Source)) {
    FActive = s->FActive;
    FGuid = s->FGuid;
    FIP = s->FIP;
    FChannel = s->FChannel;
    FProtocol = s->FProtocol;
    return;
  }
  TPersistent::Assign(Source);
}

// ---------------------------------------------------------------------------------------------
// TqvnWSLoadBalancerServerBinding

void TqvnWSLoadBalancerServerBinding::Clear() {
  FHost.clear();
  FPort = 0;
  FSSL = false;
}

void TqvnWSLoadBalancerServerBinding::Read(std::string_view aText) {
  Clear();
  auto doc = ReadObject(aText, "not a JSON object");
  std::string host = GetString(*doc, "host");
  // May raise, as may the reads beside it, so the fields are set only after all three have
  // succeeded.
  const int port = GetPort(*doc, "port");
  const bool ssl = GetBoolean(*doc, "ssl");
  FHost = std::move(host);
  FPort = port;
  FSSL = ssl;
}

std::string TqvnWSLoadBalancerServerBinding::Write() const {
  auto doc = NewObject();
  doc->AddPair("method", std::string(qvnLBMethodServerBinding));
  AddString(*doc, "host", FHost);
  // Written as stored, so the port must be within 0 to 65535 for Read on the other side to accept
  // it.
  doc->AddPair("port", static_cast<int32_t>(FPort));
  doc->AddPair("ssl", FSSL);
  return doc->Text();
}

void TqvnWSLoadBalancerServerBinding::Assign(const TPersistent* Source) {
  if (auto s = dynamic_cast<const TqvnWSLoadBalancerServerBinding*>(Source)) {
    FHost = s->FHost;
    FPort = s->FPort;
    FSSL = s->FSSL;
    return;
  }
  TPersistent::Assign(Source);
}

// ---------------------------------------------------------------------------------------------
// TqvnWSLoadBalancerServerData

void TqvnWSLoadBalancerServerData::Clear() { FGuid.clear(); }

void TqvnWSLoadBalancerServerData::Read(std::string_view aText) {
  Clear();
  auto doc = ReadObject(aText, "not a JSON object");
  // With a single member no local is needed: if GetString raises, the assignment does not happen
  // and the GUID stays empty.
  FGuid = GetString(*doc, "guid");
}

std::string TqvnWSLoadBalancerServerData::Write() const {
  auto doc = NewObject();
  doc->AddPair("method", std::string(qvnLBMethodServerData));
  AddString(*doc, "guid", FGuid);
  return doc->Text();
}

void TqvnWSLoadBalancerServerData::Assign(const TPersistent* Source) {
  if (auto s = dynamic_cast<const TqvnWSLoadBalancerServerData*>(Source)) {
    FGuid = s->FGuid;
    return;
  }
  TPersistent::Assign(Source);
}

}  // namespace qvn
