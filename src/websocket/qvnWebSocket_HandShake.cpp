/*
 * Builds, parses and checks the opening handshake of a WebSocket connection for both sides,
 * working on lists of text lines and leaving the transport to the caller. A client writes its
 * request from a key, parses the reply into TqvnWSHandShakeClient and hands that, with the same
 * key, to CheckHandShakeResponse. A server parses the request into TqvnWSHandShakeServer and
 * passes it to AnswerHandShake, which picks the protocol, checks the origin, negotiates the
 * extensions and fills the response lines. Refusals are raised as exceptions. The extension set is
 * the state shared between steps: it has to decode the peer's list before it can write a server's
 * answers.
 */
#include "websocket/qvnWebSocket_HandShake.h"

#include "base/qvnBase_Helpers.h"
#include "platform/net/Hashes.h"
#include "platform/net/HttpHeaders.h"
#include "platform/rtl/CodePages.h"
#include "websocket/qvnWebSocket_Extensions.h"

namespace qvn {

namespace {

// Fixed by RFC 6455. Both ends append exactly this text to the key, so changing one character
// makes every accept check against another implementation fail.
constexpr std::string_view kAcceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::string_view kServerLine = "Server: qvnWebSockets 2022.4.0";

// Client-side texts.
constexpr std::string_view kErrSwitchingProtocols = "Error Decoding Header: Switching Protocols";
// Also the text for a bad Connection header on both sides: the server's rule table below uses it
// too.
constexpr std::string_view kErrUpgrade = "Error Decoding Header: Upgrade";
constexpr std::string_view kErrAcceptKey = "Handshake Error: Invalid Accept Key";
constexpr std::string_view kErrProtocolNotSupported = "Protocol not supported %s.";
// Server-side texts.
constexpr std::string_view kErrGET = "Error Decoding Header: GET";
constexpr std::string_view kErrWebSocket = "Error Decoding Header: WebSocket";
constexpr std::string_view kErrHost = "Error Decoding Header: Host";
constexpr std::string_view kErrKey = "Error Decoding Header: WebSocket-Key";
constexpr std::string_view kErrOrigin = "Error Decoding Header: Origin";
constexpr std::string_view kErrVersion = "Error Decoding Header: WebSocket Version";
constexpr std::string_view kErrKey1 = "Error Decoding Header: WebSocket-Key1";
constexpr std::string_view kErrKey2 = "Error Decoding Header: WebSocket-Key2";
constexpr std::string_view kErrHixieKey = "Error decoding sec-webSocket-key.";
constexpr std::string_view kErrProtocol = "Error Protocol: %s not supported.";
constexpr std::string_view kErrOriginNotAllowed = "Origin %s not allowed";

[[noreturn]] void Fail(std::string_view aText) { throw TqvnWSException(std::string(aText)); }

// A list header seen again continues its list (RFC 9110 5.3).
void AppendListValue(std::string& aList, bool& aSeen, const std::string& aValue) {
  // The first value is taken as it is, even when empty; aSeen records that separately from the
  // text. Later empty values add nothing, so "a", "" and "b" give "a, b".
  if (!aSeen) aList = aValue;
  else if (!aValue.empty()) aList = aList.empty() ? aValue : aList + ", " + aValue;
  aSeen = true;
}

// An Upgrade value that names websocket (RFC 6455 4.1: the token, in any case).
bool HeaderIsWebSocket(std::string_view aValue) { return net::HeaderValueHasToken(aValue, "websocket"); }

// Host text for the Host line and :authority: IPv6 literals are bracketed, and the port is left
// out for 80 and 443.
std::string HostAndPort(const std::string& aHost, int aPort) {
  std::string host = aHost;
  // A colon inside the host can only mean an IPv6 literal here, as the port comes separately:
  // "::1" with port 8080 gives "[::1]:8080". A host that already starts with a bracket is left as
  // it is.
  if (host.find(':') != std::string::npos && (host.empty() || host.front() != '[')) host = "[" + host + "]";
  if (aPort == 80 || aPort == 443) return host;
  return host + ":" + IntToStr(aPort);
}

TStringList CommaList(std::string_view aText) {
  TStringList list;
  list.SetCommaText(aText);
  return list;
}

// Hixie-76 key: the digits as a number divided by the number of blanks.
uint32_t HixieKeyValue(std::string_view aKey) {
  // Characters other than digits and blanks are ignored, and the number wraps at 32 bits. "1 2 3
  // 4" gives 1234 and three blanks, hence 411 after integer division.
  uint32_t number = 0, blanks = 0;
  for (char c : aKey) {
    if (c >= '0' && c <= '9') number = number * 10 + static_cast<uint32_t>(c - '0');
    else if (c == ' ') ++blanks;
  }
  // Also keeps the division below from dividing by zero.
  if (blanks == 0) Fail(kErrHixieKey);
  return number / blanks;
}

void WriteAuthorization(TStringList& aHeaders, const TqvnWSHandShakeRequest& aRequest) {
  if (aRequest.BasicAuthentication)
    aHeaders.Add("Authorization: Basic " + qvnEncodeBase64(aRequest.User + ":" + aRequest.Password));
  if (aRequest.TokenAuthentication) aHeaders.Add("Authorization: " + aRequest.TokenName + " " + aRequest.Token);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string AcceptKey(std::string_view aKey) {
  // The key is hashed as the text that was sent, not decoded from base64 first. The 20-byte digest
  // becomes 28 characters.
  std::string text(aKey);
  text += kAcceptGUID;
  return net::TEncoderMIME::EncodeBytes(net::THashSHA1::HashString(text));
}

// Gives 24 characters of base64. The caller has to keep the result, because CheckHandShakeResponse
// needs the same key to verify the reply.
std::string ClientKey() { return net::TEncoderMIME::EncodeBytes(RandomBytes(16)); }

TBytes Hixie76Answer(std::string_view aKey1, std::string_view aKey2, std::string_view aKey3) {
  // Each number takes exactly eight hex digits, so 411 becomes 0000019B, and leading zeros count.
  // The third key is appended unchanged because the server constructor already stored it as hex.
  std::string hex = IntToHex(HixieKeyValue(aKey1), 8) + IntToHex(HixieKeyValue(aKey2), 8) + std::string(aKey3);
  return qvnHexToBytes(qvnMD5Hex(hex));
}

// ---------------------------------------------------------------------------------------------

TqvnWSHandShakeClient::TqvnWSHandShakeClient(const TStringList& aHeaders) {
  // The status line has to come before the fields, since Redirect decides how the lines after it
  // are read.
  for (const auto& item : aHeaders) {
    const std::string& line = item.Text;
    if (MatchesMask(line, "HTTP/*")) {
      try {
        // Nine characters cover "HTTP/1.1 ", so the rest starts at the status code. A shorter line
        // leaves an empty status, which is neither a redirect nor 101 and is refused.
        std::string status = line.size() > 9 ? line.substr(9) : std::string();
        if (StartsStr("30", status)) Redirect = true;
        else if (status.find("101") == std::string::npos) Fail(kErrSwitchingProtocols);
      } catch (const Exception& e) {
        // Adds the offending status line to the message. What leaves here is a plain Exception, no
        // longer the TqvnWSException that Fail raised.
        throw Exception(e.Message() + " [" + line + "]");
      }
      continue;
    }
    std::string_view name, field;
    if (!net::SplitHeaderField(line, name, field)) continue;
    const std::string value(field);
    if (Redirect) {
      if (SameText(name, "Location")) {
        Location = value;
        // A redirect is not a handshake answer, so nothing after its Location matters and the
        // upgrade fields are not checked.
        break;
      }
    } else if (SameText(name, "Upgrade")) {
      if (!HeaderIsWebSocket(value)) Fail(kErrUpgrade);
    } else if (SameText(name, "Connection")) {
      if (PosText("Upgrade", value) == std::string::npos) Fail(kErrUpgrade);
    } else if (SameText(name, "Sec-WebSocket-Accept")) {
      Accept = value;
    } else if (SameText(name, "Sec-WebSocket-Protocol")) {
      Protocols = value;
    } else if (SameText(name, "Sec-WebSocket-Extensions")) {
      Extensions = value;
    }
  }
}

// ---------------------------------------------------------------------------------------------

TqvnWSHandShakeServer_Base::TqvnWSHandShakeServer_Base(const TStringList& aHeaders) {
  Parse(aHeaders, mtAnywhere);
}

// Reads each line as the request line or as one header, finds the header's rule, then stores and
// checks the value. With mtPrefix a name has to start its line; with mtAnywhere it may also follow
// other text. Headers without a rule are skipped.
void TqvnWSHandShakeServer_Base::Parse(const TStringList& aHeaders, TMatch aMatch) {
  enum TRule { rlUpgrade, rlConnection, rlHost, rlKey, rlOrigin, rlProtocol, rlVersion, rlExtensions, rlKey1,
               rlKey2 };
  struct TRuleText {
    TRule Rule;
    std::string_view Name;
    std::string_view Error;  // empty: the rule never fails
  };
  // The order counts for the mtAnywhere search below, which takes the first rule whose name occurs
  // in the line. Protocol and Extensions have no error text, so a malformed line naming them is
  // skipped instead of refused.
  static constexpr TRuleText kRules[] = {
      {rlUpgrade, "Upgrade", kErrWebSocket},
      {rlConnection, "Connection", kErrUpgrade},
      {rlHost, "Host", kErrHost},
      {rlKey, "Sec-WebSocket-Key", kErrKey},
      {rlOrigin, "Origin", kErrOrigin},
      {rlProtocol, "Sec-WebSocket-Protocol", {}},
      {rlVersion, "Sec-WebSocket-Version", kErrVersion},
      {rlExtensions, "Sec-WebSocket-Extensions", {}},
      {rlKey1, "Sec-WebSocket-Key1", kErrKey1},
      {rlKey2, "Sec-WebSocket-Key2", kErrKey2},
  };
  auto ruleNamed = [aMatch](std::string_view aName) -> const TRuleText* {
    for (const TRuleText& rule : kRules) {
      // The two Hixie-76 keys are known only to mtPrefix parsing; otherwise their lines count as
      // unknown headers.
      if (aMatch == mtAnywhere && (rule.Rule == rlKey1 || rule.Rule == rlKey2)) continue;
      if (SameText(rule.Name, aName)) return &rule;
    }
    return nullptr;
  };
  for (const auto& item : aHeaders) {
    std::string_view line = item.Text;
    const size_t get = aMatch == mtPrefix ? (StartsText("GET /", line) ? 0 : std::string_view::npos)
                                          : PosText("GET /", line);
    if (get != std::string_view::npos) {
      std::string_view text = line.substr(get);
      IsGET = true;
      // Searches from the end, so a path that itself contains "HTTP" is not cut short.
      size_t p = text.rfind("HTTP");
      if (p == std::string_view::npos || p < 4) Fail(kErrGET);
      // Skips the five characters of "HTTP/". Version 1.0 is refused, as it has no Upgrade
      // mechanism.
      std::string_view version = p + 5 <= text.size() ? text.substr(p + 5) : std::string_view();
      if (Trim(version) == "1.0") Fail(kErrGET);
      // Drops the one blank before "HTTP". In "GET /chat HTTP/1.1" p is 10 and end is 9, so the
      // five characters from position 4 give "/chat".
      size_t end = text[p - 1] == ' ' ? p - 1 : p;
      Get = std::string(text.substr(4, end - 4));
      continue;
    }
    // One field parser for every header (optional blanks or tabs around the value, names
    // without case), so that no spelling of a checked header slips past its check.
    std::string_view name, field;
    const TRuleText* rule = nullptr;
    if (net::SplitHeaderField(line, name, field)) {
      rule = ruleNamed(name);
    } else {
      // A line that names a header but is not a field line ("Origin :x") is refused rather than
      // skipped: another reader of the same bytes may take it for that header.
      const size_t colon = line.find(':');
      if (colon != std::string_view::npos)
        if (const TRuleText* named = ruleNamed(Trim(line.substr(0, colon))); named && !named->Error.empty())
          Fail(named->Error);
    }
    // Last resort for a header behind other text: in "xx Host: a.example" the pattern "Host: " is
    // found at 3, and the value starts at 9. The blanks are trimmed here because SplitHeaderField
    // did not supply this value.
    if (!rule && aMatch == mtAnywhere) {
      for (const TRuleText& r : kRules) {
        const std::string pattern = std::string(r.Name) + ": ";
        const size_t at = PosText(pattern, line);
        if (at == std::string_view::npos || r.Rule == rlKey1 || r.Rule == rlKey2) continue;
        rule = &r;
        field = line.substr(at + pattern.size());
        while (!field.empty() && (field.front() == ' ' || field.front() == '\t')) field.remove_prefix(1);
        while (!field.empty() && (field.back() == ' ' || field.back() == '\t')) field.remove_suffix(1);
        break;
      }
    }
    if (!rule) continue;
    const std::string value(field);
    switch (rule->Rule) {
      case rlUpgrade:
        IsUpgrade = true;
        if (!MatchesMask(value, "*websocket")) Fail(kErrWebSocket);
        break;
      case rlConnection:
        IsConnection = true;
        // Connection is a list, so "keep-alive, Upgrade" has to pass as well.
        if (!MatchesMask(value, "*Upgrade*")) Fail(kErrUpgrade);
        break;
      case rlHost:
        // Two differing values would let a check and a use read different hosts.
        if (IsHost && !SameText(Host, value)) Fail(kErrHost);
        IsHost = true;
        Host = value;
        break;
      case rlKey: IsKey = true; Key = value; break;
      case rlOrigin:
        // A repeated Origin must match exactly, letter case included, while a repeated Host may
        // differ in case.
        if (IsOrigin && Origin != value) Fail(kErrOrigin);
        IsOrigin = true;
        Origin = value;
        break;
      case rlProtocol:
        // Joining repeated lines keeps the client's order of preference, which SelectProtocol
        // relies on.
        AppendListValue(Protocols, IsProtocols, value);
        break;
      case rlVersion: IsVersion = true; Version = value; break;
      case rlExtensions:
        AppendListValue(Extensions, IsExtensions, value);
        break;
      case rlKey1: IsKey1 = true; Key1 = value; break;
      case rlKey2: IsKey2 = true; Key2 = value; break;
    }
  }
  // The key is the only header whose absence raises here; for the others the Is flags record
  // whether they came. Parsing with mtPrefix also accepts a Hixie-76 key in its place.
  if (aMatch == mtAnywhere ? !IsKey : !(IsKey || IsKey1 || IsKey2)) Fail(kErrKey);
}

TqvnWSHandShakeServer::TqvnWSHandShakeServer(const TStringList& aHeaders, const TqvnWSReadBody& aReadKey3) {
  Parse(aHeaders, mtPrefix);
  // The third key is eight raw bytes after the headers, so it is read only when both other keys
  // came. Reading it for any other request would take bytes that belong to what follows.
  if (!Key1.empty() && !Key2.empty() && aReadKey3) {
    TBytes body = aReadKey3(8);
    if (!body.empty()) Key3 = net::BytesToHex(body);
  }
}

// ---------------------------------------------------------------------------------------------

void WriteHandShakeRequest(TStringList& aHeaders, const TqvnWSHandShakeRequest& aRequest, std::string_view aKey) {
  // The request line has to stay first. aKey must be the value later given to
  // CheckHandShakeResponse.
  aHeaders.Add("GET " + aRequest.Target + " HTTP/1.1");
  aHeaders.Add("Host: " + HostAndPort(aRequest.Host, aRequest.Port));
  aHeaders.Add("Upgrade: websocket");
  aHeaders.Add("Connection: Upgrade");
  aHeaders.Add("Sec-WebSocket-Key: " + std::string(aKey));
  aHeaders.Add("Origin: " + (aRequest.Origin.empty() ? aRequest.Host : aRequest.Origin));
  if (!aRequest.Protocols.empty()) aHeaders.Add("Sec-WebSocket-Protocol: " + aRequest.Protocols);
  WriteAuthorization(aHeaders, aRequest);
  // The set has to be in appClient mode by now; in other modes WriteHeader writes answers instead
  // of offers.
  if (aRequest.Extensions) aRequest.Extensions->WriteHeader(aHeaders);
  aHeaders.Add("Sec-WebSocket-Version: 13");
}

// The HTTP/2 form, as "name = value" lines. The pseudo-headers starting with a colon must precede
// the ordinary ones. There is no key, Upgrade or Connection line, because the CONNECT method with
// :protocol replaces them.
void WriteHandShakeRequestRFC8441(TStringList& aHeaders, const TqvnWSHandShakeRequest& aRequest) {
  aHeaders.Add(":method = CONNECT");
  aHeaders.Add(":protocol = websocket");
  aHeaders.Add(":scheme = https");
  aHeaders.Add(":path = " + aRequest.Target);
  aHeaders.Add(":authority = " + HostAndPort(aRequest.Host, aRequest.Port));
  aHeaders.Add("origin = " + (aRequest.Origin.empty() ? aRequest.Host : aRequest.Origin));
  if (!aRequest.Protocols.empty()) aHeaders.Add("sec-websocket-protocol = " + aRequest.Protocols);
  WriteAuthorization(aHeaders, aRequest);
  if (aRequest.Extensions) {
    TStringList offers;
    // WriteHeader produces HTTP/1.1 lines, so the offers go to a scratch list and are rewritten:
    // "Sec-WebSocket-Extensions: permessage-deflate" becomes "sec-websocket-extensions =
    // permessage-deflate".
    aRequest.Extensions->WriteHeader(offers);
    for (const auto& item : offers)
      aHeaders.Add(StringReplaceAll(item.Text, "Sec-WebSocket-Extensions: ", "sec-websocket-extensions = "));
  }
  aHeaders.Add("sec-webSocket-version = 13");
}

std::string CheckHandShakeResponse(const TqvnWSHandShakeClient& aResponse, std::string_view aKey,
                                   std::string_view aRequestedProtocols, TqvnWSExtensions* aExtensions) {
  if (aResponse.Accept.empty() || AcceptKey(aKey) != aResponse.Accept) Fail(kErrAcceptKey);
  // Skipped only when no protocol was requested and none was answered. A requested protocol left
  // unanswered fails, and so does an answer that was not requested: for "chat,log" the answer
  // "log" passes and "news" raises.
  if (!aRequestedProtocols.empty() || !aResponse.Protocols.empty()) {
    if (aResponse.Protocols.empty() || CommaList(aRequestedProtocols).IndexOf(aResponse.Protocols) < 0)
      throw TqvnWSException(Format(kErrProtocolNotSupported, aResponse.Protocols));
  }
  // Comes last, so a reply refused for its key or protocol leaves the extension set untouched.
  if (aExtensions) aExtensions->DecodeExtensions(aResponse.Extensions);
  return aResponse.Protocols;
}

// ---------------------------------------------------------------------------------------------

std::string SelectProtocol(std::string_view aOffered, std::string_view aServerProtocols) {
  // The client's order decides, not the server's: "b,a" offered to a server with "a,b" gives "b".
  // No offer gives no protocol, but an offer without a match raises.
  if (aOffered.empty()) return {};
  TStringList offered = CommaList(aOffered);
  TStringList own = CommaList(aServerProtocols);
  for (const auto& item : offered)
    if (!item.Text.empty() && own.IndexOf(item.Text) >= 0) return item.Text;
  throw TqvnWSException(Format(kErrProtocol, offered.Text()));
}

void CheckOrigin(std::string_view aOrigin, std::string_view aOriginsAllowed) {
  // A request without an Origin passes, and a blank list allows every origin. Otherwise one
  // matching mask is enough.
  if (aOrigin.empty() || Trim(aOriginsAllowed).empty()) return;
  for (const std::string& mask : SplitString(aOriginsAllowed, ","))
    if (MatchesMask(aOrigin, Trim(mask))) return;
  throw TqvnWSException(Format(kErrOriginNotAllowed, aOrigin));
}

void WriteHandShakeResponse(TStringList& aHeaders, const TqvnWSHandShakeServer_Base& aRequest,
                            std::string_view aProtocol, const TqvnWSExtensions* aExtensions) {
  aHeaders.Add("HTTP/1.1 101 Switching Protocols");
  aHeaders.Add("Upgrade: websocket");
  aHeaders.Add("Connection: Upgrade");
  if (!aProtocol.empty()) aHeaders.Add("Sec-WebSocket-Protocol: " + std::string(aProtocol));
  aHeaders.Add("Sec-WebSocket-Accept: " + AcceptKey(aRequest.Key));
  aHeaders.Add(std::string(kServerLine));
  // Writes only extensions that are already active, so DecodeExtensions has to run on the offer
  // before this.
  if (aExtensions) aExtensions->WriteHeader(aHeaders);
}

// Has no accept line: the proof for the client is the digest from Hixie76Answer, which is not part
// of these lines. Without a protocol "*" is sent.
void WriteHandShakeResponseHixie76(TStringList& aHeaders, const TqvnWSHandShakeServer_Base& aRequest,
                                   std::string_view aProtocol) {
  aHeaders.Add("HTTP/1.1 101 WebSocket Protocol Handshake");
  aHeaders.Add("Upgrade: WebSocket");
  aHeaders.Add("Connection: Upgrade");
  aHeaders.Add("Sec-WebSocket-Origin: " + aRequest.Origin);
  aHeaders.Add("Sec-WebSocket-Location: ws://" + aRequest.Host + aRequest.Get);
  aHeaders.Add("Sec-WebSocket-Protocol: " + (aProtocol.empty() ? std::string("*") : std::string(aProtocol)));
  aHeaders.Add(std::string(kServerLine));
}

TqvnWSHandShakeAnswer AnswerHandShake(const TqvnWSHandShakeServer& aRequest, std::string_view aServerProtocols,
                                      std::string_view aOriginsAllowed, TqvnWSExtensions& aExtensions,
                                      TStringList& aResponse) {
  TqvnWSHandShakeAnswer answer;
  answer.Specification = aRequest.Specification();
  // Runs before the list is cleared, so a protocol refusal leaves aResponse as the caller passed
  // it, while an origin refusal leaves it empty.
  answer.Protocol = SelectProtocol(aRequest.Protocols, aServerProtocols);
  aResponse.Clear();
  CheckOrigin(aRequest.Origin, aOriginsAllowed);
  aExtensions.DecodeExtensions(aRequest.Extensions);
  if (answer.Specification == spHixie76) {
    WriteHandShakeResponseHixie76(aResponse, aRequest, answer.Protocol);
    // Returned as bytes beside the header lines; the caller has to send them itself.
    answer.Hixie76Answer = Hixie76Answer(aRequest.Key1, aRequest.Key2, aRequest.Key3);
  } else {
    WriteHandShakeResponse(aResponse, aRequest, answer.Protocol, &aExtensions);
  }
  return answer;
}

}  // namespace qvn
