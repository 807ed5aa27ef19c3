// The HTTP/1.1 client of the framework.
//
// THTTPClient is a TTCPClient that speaks HTTP/1.1 over whatever IO handler is installed (a plain
// socket handler by default, a TLS handler, a handler with a transparent proxy). It keeps the
// connection open between requests to the same host, port and handler (keep-alive), sends bodies
// with Content-Length, reads Content-Length, chunked and until-close bodies, and raises
// EHTTPProtocolError for error statuses after reading their body.
//
// Every request method passes through the virtual DoRequest, so a subclass can prepare each
// request (authorization, logging, IO handler choice) in one place.
//
// Threading: one thread at a time uses a client.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/HttpHeaders.h"
#include "platform/net/HttpParser.h"
#include "platform/net/NetExceptions.h"
#include "platform/net/TCPClient.h"
#include "platform/rtl/Streams.h"

namespace qvn::net {

// An HTTP error status (>= 400). Message() is the status text ("Not Found"), ErrorMessage the
// response body as text, ErrorCode the status code.
class EHTTPProtocolError : public ENetError {
 public:
  EHTTPProtocolError(int errorCode, const std::string& statusText, const std::string& body)
      : ENetError(statusText), ErrorCode(errorCode), ErrorMessage(body) {}
  Exception* Clone() const override { return new EHTTPProtocolError(*this); }
  [[noreturn]] void Raise() const override { throw *this; }
  int ErrorCode;
  std::string ErrorMessage;
};

// What the next request sends. Empty texts are not sent.
class THTTPRequest {
 public:
  std::string Accept = "text/html, */*";
  std::string AcceptCharset, AcceptEncoding, AcceptLanguage;
  std::string ContentType;
  std::string UserAgent;
  std::string Referer;
  // Overrides the Host line (default: host and port of the URL).
  std::string Host;
  // Extra lines, sent as given ("Name: value").
  THeaderList CustomHeaders;
  // "Authorization: Basic ..." with Username and Password (also set from user:pass@ in the URL).
  bool BasicAuthentication = false;
  std::string Username, Password;
  // The method and URL of the request in progress or last made.
  std::string Method, URL;
};

// What the last response carried.
class THTTPResponse {
 public:
  int ResponseCode = 0;
  std::string ResponseText;     // reason phrase
  std::string ResponseVersion;  // "HTTP/1.1"
  THeaderList RawHeaders;
  int64_t ContentLength = -1;   // -1 when the response gave none
  std::string ContentType, CharSet, Location, Connection, TransferEncoding;
  bool KeepAlive = false;
  void Clear();
};

// The names the framework's users know these by.
using TRequestHeaders = THTTPRequest;
using TResponseHeaders = THTTPResponse;

// The framework's HTTP/1.1 client with keep-alive, redirects and a protocol error for error statuses.
class THTTPClient : public TTCPClient {
 public:
  explicit THTTPClient(TComponent* AOwner = nullptr);
  ~THTTPClient() override;

  THTTPRequest& Request() { return FRequest; }
  THTTPResponse& Response() { return FResponse; }
  int ResponseCode() const { return FResponse.ResponseCode; }
  const std::string& ResponseText() const { return FResponse.ResponseText; }

  // Follows 301, 302, 303, 307 and 308 up to RedirectMaximum times.
  bool HandleRedirects = false;
  int RedirectMaximum = 15;
  // Asks for and reuses persistent connections.
  bool KeepAlive = true;
  // Limits on what servers send (MaxBody 0 = unlimited).
  THttpLimits Limits{8192, 16384, 500, 1 << 20, 0, 1024};
  // Most bytes of a response body held in memory: the body the text-returning methods give and
  // the body an EHTTPProtocolError carries (0 = unlimited). A longer body fails with ENetError
  // "Response body exceeds the in-memory limit of N bytes" and the connection is closed. Bodies
  // written to a caller's stream are not bounded by it (only by Limits.MaxBody).
  static constexpr int64_t DefaultMaxMemoryBody = 64LL << 20;
  int64_t MaxMemoryBody = DefaultMaxMemoryBody;
  // Raised with the status line of every response (after 1xx answers are skipped).
  std::function<void(THTTPClient* Sender, int ResponseCode)> OnResponse;

  // Request methods: the response body as text, or written to response. Error statuses raise
  // EHTTPProtocolError (the body goes into the error, not into response).
  std::string Get(const std::string& url);
  void Get(const std::string& url, TStream& response);
  std::string Post(const std::string& url, TStream& source);
  std::string Post(const std::string& url, const std::string& body);
  void Post(const std::string& url, TStream& source, TStream& response);
  std::string Put(const std::string& url, TStream& source);
  std::string Put(const std::string& url, const std::string& body);
  void Put(const std::string& url, TStream& source, TStream& response);
  std::string Patch(const std::string& url, TStream& source);
  std::string Patch(const std::string& url, const std::string& body);
  void Patch(const std::string& url, TStream& source, TStream& response);
  std::string Delete(const std::string& url);
  void Delete(const std::string& url, TStream& response);
  void Head(const std::string& url);
  std::string Options(const std::string& url);
  std::string Trace(const std::string& url);
  // Any method, with an optional body: the entry every method above goes through.
  void Perform(const std::string& method, const std::string& url, TStream* source, TStream* response);

  // Closes the kept-alive connection.
  void Disconnect(bool notifyPeer = true) override;

 protected:
  // The per-request entry point: prepares nothing itself and runs the exchange (with redirects).
  // Subclasses override it to prepare every request and then call the inherited one.
  virtual void DoRequest(const std::string& method, const std::string& url, TStream* source, TStream* response);
  // The IO handler used for a URL with this protocol ("http" / "https"): the installed one, or
  // one made and owned by the client (a plain socket handler; an OpenSSL handler for https).
  virtual TIOHandler* HandlerFor(const std::string& protocol);
  // Whether handler is one the client made itself (what "no IO handler installed" uses).
  bool IsOwnDefaultHandler(const TIOHandler* handler) const {
    return handler != nullptr && (handler == FDefaultPlain.get() || handler == FDefaultTLS.get());
  }

 private:
  // One exchange without redirects; gives true when the response is a redirect to follow.
  bool Exchange(const std::string& method, const std::string& url, TStream* source, TStream* response,
                bool allowRetry);
  void EnsureConnected(TIOHandler* handler, const std::string& protocol, const std::string& host, int port,
                       bool& reused);
  void SendRequest(TIOHandler& io, const std::string& method, const std::string& target,
                   const std::string& hostLine, TStream* source);
  void ReadResponseHead(TIOHandler& io);
  // Reads the body into dest; limit > 0 bounds it (limitError is raised beyond it).
  void ReadBody(TIOHandler& io, const THttpBodyFraming& framing, TStream* dest, int64_t limit,
                const std::string& limitError);
  // A request whose response body comes back as text (bounded by MaxMemoryBody).
  std::string PerformText(const std::string& method, const std::string& url, TStream* source);
  std::string ReadLine(TIOHandler& io, size_t maxLen);

  THTTPRequest FRequest;
  THTTPResponse FResponse;
  std::unique_ptr<TIOHandler> FDefaultPlain, FDefaultTLS;
  // The connection kept alive: its handler and where it leads.
  TIOHandler* FLiveHandler = nullptr;
  std::string FLiveKey;
  // Set while a text-returning method runs: the caller's body is held in memory.
  bool FBodyInMemory = false;
};

}  // namespace qvn::net
