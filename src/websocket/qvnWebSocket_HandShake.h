// The opening handshake of a WebSocket connection, both sides, as pure text processing: the
// client's request, the server's parse and check of it, the server's responses (RFC 6455 and the
// Hixie-76 draft), the client's parse and check of the response, the accept key and the Hixie-76
// challenge. Nothing here touches a socket: callers hand in the collected header lines (without
// CR LF and without the empty line) and write out the lines they get back, each followed by
// CR LF, then one empty line.
//
// Client side, one connection attempt:
//   std::string key = ClientKey();                         // keep it for the check
//   TStringList lines;
//   WriteHandShakeRequest(lines, request, key);            // request.Extensions offers
//   ... OnHandshake(connection, lines), write lines + "", read the response head ...
//   TqvnWSHandShakeClient response(responseLines);         // raises on a bad status/Upgrade
//   if (response.Redirect && !response.Location.empty()) -> redirect (the client component)
//   std::string protocol = CheckHandShakeResponse(response, key, request.Protocols, &extensions);
//
// Server side, once the request head has been collected:
//   TqvnWSHandShakeServer request(lines, readKey3);         // readKey3 reads Hixie-76 body bytes
//   TqvnWSHandShakeAnswer answer = AnswerHandShake(request, serverProtocols, originsAllowed,
//                                                  extensions, responseLines);
//   ... OnHandshake(connection, responseLines), write lines + "" + answer.Hixie76Answer ...
//
// Every failure raises TqvnWSException (qvnWebSocket_Helpers.h) with the texts given below,
// except the client's status-line check, which raises a plain Exception (see
// TqvnWSHandShakeClient). All functions are reentrant; the objects are not shared.
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "base/qvnBase_Types.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/StringList.h"
#include "websocket/qvnWebSocket_Helpers.h"

namespace qvn {

class TqvnWSExtensions;

// ---------------------------------------------------------------------------------------------
// Keys and challenges.

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key: Base64 of SHA-1 of the key text and
// "258EAFA5-E914-47DA-95CA-C5AB0DC85B11" (28 characters).
std::string AcceptKey(std::string_view aKey);
// A new Sec-WebSocket-Key: 16 fresh random bytes from the system's cryptographic source, in
// Base64 (24 characters). Call once per connection attempt.
std::string ClientKey();
// The 16-byte answer to a Hixie-76 challenge. aKey1 and aKey2 are the Sec-WebSocket-Key1/2
// values; aKey3 is the eight body bytes as 16 hexadecimal digits. A key without any blank raises
// "Error decoding sec-webSocket-key.".
TBytes Hixie76Answer(std::string_view aKey1, std::string_view aKey2, std::string_view aKey3);

// ---------------------------------------------------------------------------------------------
// Parsed handshakes. The fields are plain values: what the lines said.

// What both directions share.
class TqvnWSHandshake_Base : public TObject {
 public:
  std::string Protocols;   // the Sec-WebSocket-Protocol value received
  std::string Extensions;  // the Sec-WebSocket-Extensions value received
};

// The parsed handshake of a connection.
class TqvnWSHandshake : public TqvnWSHandshake_Base {};

// A client's view of the server's response. Construction parses the lines in order:
// - "HTTP/*" is the status line; the status is the text from its tenth character on. A status
//   beginning with "30" is a redirection; otherwise it must contain "101", else Exception
//   "Error Decoding Header: Switching Protocols [<status line>]".
// - The other lines are read as header fields (net::SplitHeaderField). Outside a redirection:
//   Upgrade must name websocket and Connection must contain "Upgrade" (else TqvnWSException
//   "Error Decoding Header: Upgrade");
//   Sec-WebSocket-Accept, -Protocol and -Extensions give Accept, Protocols and Extensions.
// - In a redirection only the first Location counts; it ends the parse.
class TqvnWSHandShakeClient : public TqvnWSHandshake {
 public:
  explicit TqvnWSHandShakeClient(const TStringList& aHeaders);

  bool Redirect = false;  // the status was a redirection (30x)
  std::string Accept;     // the Sec-WebSocket-Accept value
  std::string Location;   // the Location of a redirection
};

// A server's view of a request, with the looser matching used on plain lists: a rule fires for a
// field line of its name, or when its header name and ": " occur anywhere in the line
// (case-insensitive), Hixie-76 keys are not
// recognised, and only a missing Sec-WebSocket-Key fails ("Error Decoding Header: WebSocket-Key").
class TqvnWSHandShakeServer_Base : public TqvnWSHandshake {
 public:
  explicit TqvnWSHandShakeServer_Base(const TStringList& aHeaders);

  // spHixie76 when Key1 is not empty, else spRFC6455.
  TwsSpecification Specification() const { return Key1.empty() ? spRFC6455 : spHixie76; }

  std::string Get;      // request target from the request line
  std::string Host;     // field values, optional blanks and tabs around them removed
  std::string Origin;
  std::string Key;      // Sec-WebSocket-Key
  std::string Version;  // Sec-WebSocket-Version (recorded, not compared)
  bool IsConnection = false, IsGET = false, IsHost = false, IsKey = false, IsOrigin = false,
       IsProtocols = false, IsUpgrade = false, IsVersion = false, IsExtensions = false,
       IsKey1 = false, IsKey2 = false;
  std::string Key1, Key2;  // Hixie-76 Sec-WebSocket-Key1 / -Key2
  std::string Key3;        // Hixie-76 body bytes as 16 upper-case hexadecimal digits

 protected:
  TqvnWSHandShakeServer_Base() = default;
  enum TMatch { mtPrefix, mtAnywhere };
  void Parse(const TStringList& aHeaders, TMatch aMatch);
};

// Reads up to aCount bytes that are already buffered behind the request head (the Hixie-76 body);
// gives what it read (empty when nothing is buffered).
using TqvnWSReadBody = std::function<TBytes(size_t aCount)>;

// The parser the server uses. A line beginning with "GET /" is the request line; every other
// line is read as a header field (net::SplitHeaderField: the name without case, optional blanks
// and tabs around the value), and the field's name picks the rule; failures raise
// TqvnWSException:
//   "GET /"                       request line; no "HTTP", or version "1.0": "Error Decoding Header: GET"
//   Upgrade                       must end with "websocket": "Error Decoding Header: WebSocket"
//   Connection                    must contain "Upgrade": "Error Decoding Header: Upgrade"
//   Host, Origin, Sec-WebSocket-Key, -Version, -Key1, -Key2, -Protocol, -Extensions  values
// A line that names one of these but is no field line ("Origin :x"), and a second Origin or Host
// with another value, fail with that header's text, so that no reader of the same bytes sees a
// header the checks did not see. Repeated -Protocol and -Extensions lines join into one list.
// When Key1 and Key2 are both present, aReadKey3 (if given) is asked for the eight body bytes.
// A request without any of Sec-WebSocket-Key, -Key1, -Key2 fails with
// "Error Decoding Header: WebSocket-Key".
class TqvnWSHandShakeServer : public TqvnWSHandShakeServer_Base {
 public:
  explicit TqvnWSHandShakeServer(const TStringList& aHeaders, const TqvnWSReadBody& aReadKey3 = {});
};

// ---------------------------------------------------------------------------------------------
// The client's request.

// What a client's handshake request asks for: host, path, origin, protocols, extensions.
struct TqvnWSHandShakeRequest {
  std::string Target = "/";  // path and query, beginning with "/"
  std::string Host;
  int Port = 80;             // 80 and 443 leave the port out of Host, whatever the TLS setting
  std::string Origin;        // empty: the host is sent as origin
  std::string Protocols;     // comma-separated subprotocols; empty: no Sec-WebSocket-Protocol
  // "Authorization: Basic " + Base64 of User ":" Password in the system ANSI code page.
  bool BasicAuthentication = false;
  std::string User, Password;
  // "Authorization: " + TokenName + " " + Token.
  bool TokenAuthentication = false;
  std::string TokenName, Token;
  // The offers come from here: the connection's set, in appClient mode (WriteHeader writes the
  // offers of its enabled extensions). Null: no extensions are offered.
  const TqvnWSExtensions* Extensions = nullptr;
};

// Appends the RFC 6455 request lines (request line, Host, Upgrade, Connection, Key, Origin,
// Protocol, Authorization, extension offers, "Sec-WebSocket-Version: 13") to aHeaders.
void WriteHandShakeRequest(TStringList& aHeaders, const TqvnWSHandShakeRequest& aRequest,
                           std::string_view aKey);
// Appends the same request in the RFC 8441 pseudo-header form (":method = CONNECT", ...).
void WriteHandShakeRequestRFC8441(TStringList& aHeaders, const TqvnWSHandShakeRequest& aRequest);

// Checks an accepted (non-redirect) response against the attempt and gives the negotiated
// subprotocol:
// 1. AcceptKey(aKey) must equal Accept: "Handshake Error: Invalid Accept Key".
// 2. When subprotocols were requested or one was named, the named one must be among the
//    requested ones: "Protocol not supported %s." (the named one, possibly empty).
// 3. aExtensions (when given) decodes the response's extensions: negotiation errors propagate.
std::string CheckHandShakeResponse(const TqvnWSHandShakeClient& aResponse, std::string_view aKey,
                                   std::string_view aRequestedProtocols, TqvnWSExtensions* aExtensions);

// ---------------------------------------------------------------------------------------------
// The server's answer.

// The first offered subprotocol (client's order) that is in the server's list; empty when none
// was offered. None in common: "Error Protocol: %s not supported." with the offered list, one
// name per line.
std::string SelectProtocol(std::string_view aOffered, std::string_view aServerProtocols);
// With a non-empty comma-separated list of origin masks and a non-empty origin, the origin must
// match one mask: "Origin %s not allowed".
void CheckOrigin(std::string_view aOrigin, std::string_view aOriginsAllowed);

// Appends the RFC 6455 response lines: 101, Upgrade, Connection, the selected subprotocol,
// Sec-WebSocket-Accept, "Server: qvnWebSockets 2022.4.0", the extension answers of aExtensions.
void WriteHandShakeResponse(TStringList& aHeaders, const TqvnWSHandShakeServer_Base& aRequest,
                            std::string_view aProtocol, const TqvnWSExtensions* aExtensions);
// Appends the Hixie-76 response lines (Sec-WebSocket-Location always names the ws scheme).
void WriteHandShakeResponseHixie76(TStringList& aHeaders, const TqvnWSHandShakeServer_Base& aRequest,
                                   std::string_view aProtocol);

// The server's verdict on a handshake request.
struct TqvnWSHandShakeAnswer {
  TwsSpecification Specification = spRFC6455;
  std::string Protocol;   // the selected subprotocol (empty: none)
  TBytes Hixie76Answer;   // Hixie-76: the 16 bytes to send right after the empty line
};

// The server's handshake steps once the request is parsed: select the subprotocol, clear
// aResponse, check the origin, negotiate the extensions (aExtensions in appServer mode), build
// the response for the request's specification. The caller sets its transport from
// Specification, raises OnHandshake with aResponse and writes it.
TqvnWSHandShakeAnswer AnswerHandShake(const TqvnWSHandShakeServer& aRequest, std::string_view aServerProtocols,
                                      std::string_view aOriginsAllowed, TqvnWSExtensions& aExtensions,
                                      TStringList& aResponse);

}  // namespace qvn
