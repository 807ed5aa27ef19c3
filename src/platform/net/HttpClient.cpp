/*
 * Sends HTTP/1.1 requests and reads the answers, following redirects and keeping a connection open
 * between requests where both sides allow it. The verb methods lead to DoRequest, whose loop runs
 * one Exchange per hop: connect or reuse, send, read the head, then read the body. FResponse links
 * these steps, since ReadResponseHead fills it and both Exchange and DoRequest decide from it.
 * FLiveHandler and FLiveKey record which handler is connected to which server. When sending or
 * reading fails, the connection is dropped, because leftover bytes would be taken for the start of
 * the next answer.
 */
#include "platform/net/HttpClient.h"

#include "platform/net/Hashes.h"
#include "platform/net/OpenSSL.h"
#include "platform/net/SSLIOHandler.h"
#include "platform/net/Uri.h"

namespace qvn::net {

namespace {

// Waits are split into slices so that an infinite read time-out still notices a closed peer.
constexpr int kWaitSliceMs = 1000;

// Appends to the input buffer, waiting up to the read time-out; raises on close or time-out.
void WaitForData(TIOHandler& io) {
  // A budget of 0 or less waits without limit, one slice at a time. A read time-out of 2500 waits
  // 1000, 1000 and 500, then raises.
  int budget = io.ReadTimeout;
  for (;;) {
    int slice = budget <= 0 ? kWaitSliceMs : std::min(budget, kWaitSliceMs);
    // Data is tested before the closed state, so bytes that arrived together with a close are
    // still delivered.
    if (io.CheckForDataOnSource(slice) > 0) return;
    if (io.ClosedGracefully()) throw EConnClosedGracefully();
    if (!io.Connected()) throw EClosedSocket();
    if (budget > 0) {
      budget -= slice;
      if (budget <= 0) throw EReadTimeout();
    }
  }
}

// Takes bodies that must be read off the connection but that nobody wants. Write reports the full
// count, so the copying code sees no short write.
class TDiscardStream : public TStream {
 public:
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void*, int64_t Count) override { return Count; }
  int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
};

bool IsRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

}  // namespace

// Two of these values carry meaning: ResponseCode 0 says that no final answer has been read, which
// the retry in Exchange relies on, and ContentLength -1 says that no usable length was given.
void THTTPResponse::Clear() {
  ResponseCode = 0;
  ResponseText.clear();
  ResponseVersion.clear();
  RawHeaders.Clear();
  ContentLength = -1;
  ContentType.clear();
  CharSet.clear();
  Location.clear();
  Connection.clear();
  TransferEncoding.clear();
  KeepAlive = false;
}

THTTPClient::THTTPClient(TComponent* AOwner) : TTCPClient(AOwner) {}

THTTPClient::~THTTPClient() {
  // An exception leaving a destructor would end the program, so a failing disconnect is swallowed.
  try {
    Disconnect(false);
  } catch (...) {
  }
  // The default handlers are members and die before the base class does, so the base must let go
  // of them first. A handler installed by the caller is left in place.
  if (IOHandler() == FDefaultPlain.get() || IOHandler() == FDefaultTLS.get()) SetIOHandler(nullptr);
}

// Collects the body in a string. FBodyInMemory tells Exchange to apply MaxMemoryBody to it; the
// Scope object resets the flag even when Perform throws, so a later call with a caller's stream is
// not limited by it.
std::string THTTPClient::PerformText(const std::string& method, const std::string& url, TStream* source) {
  TStringStream s;
  struct Scope {
    bool& Flag;
    ~Scope() { Flag = false; }
  } scope{FBodyInMemory};
  FBodyInMemory = true;
  Perform(method, url, source, &s);
  return s.DataString();
}

std::string THTTPClient::Get(const std::string& url) { return PerformText("GET", url, nullptr); }
void THTTPClient::Get(const std::string& url, TStream& response) { Perform("GET", url, nullptr, &response); }

std::string THTTPClient::Post(const std::string& url, TStream& source) { return PerformText("POST", url, &source); }
std::string THTTPClient::Post(const std::string& url, const std::string& body) {
  TStringStream src(body);
  return Post(url, src);
}
void THTTPClient::Post(const std::string& url, TStream& source, TStream& response) {
  Perform("POST", url, &source, &response);
}

std::string THTTPClient::Put(const std::string& url, TStream& source) { return PerformText("PUT", url, &source); }
std::string THTTPClient::Put(const std::string& url, const std::string& body) {
  TStringStream src(body);
  return Put(url, src);
}
void THTTPClient::Put(const std::string& url, TStream& source, TStream& response) {
  Perform("PUT", url, &source, &response);
}

std::string THTTPClient::Patch(const std::string& url, TStream& source) { return PerformText("PATCH", url, &source); }
std::string THTTPClient::Patch(const std::string& url, const std::string& body) {
  TStringStream src(body);
  return Patch(url, src);
}
void THTTPClient::Patch(const std::string& url, TStream& source, TStream& response) {
  Perform("PATCH", url, &source, &response);
}

std::string THTTPClient::Delete(const std::string& url) { return PerformText("DELETE", url, nullptr); }
void THTTPClient::Delete(const std::string& url, TStream& response) { Perform("DELETE", url, nullptr, &response); }

// With a null response, Exchange sends whatever body there is to the discarding stream.
void THTTPClient::Head(const std::string& url) { Perform("HEAD", url, nullptr, nullptr); }

std::string THTTPClient::Options(const std::string& url) { return PerformText("OPTIONS", url, nullptr); }

std::string THTTPClient::Trace(const std::string& url) { return PerformText("TRACE", url, nullptr); }

void THTTPClient::Perform(const std::string& method, const std::string& url, TStream* source, TStream* response) {
  DoRequest(method, url, source, response);
}

void THTTPClient::Disconnect(bool notifyPeer) {
  // Forgotten before the base call, so that a throw from it cannot leave the connection marked as
  // reusable.
  FLiveHandler = nullptr;
  FLiveKey.clear();
  TTCPClient::Disconnect(notifyPeer);
  // What a dropped exchange left unread belongs to no later request (and would keep the handler
  // "connected", failing the next connect).
  if (IOHandler()) IOHandler()->InputBuffer().Clear();
}

// Repeats the exchange while it reports a redirect to follow. With a RedirectMaximum of 3 at most
// four requests go out; if the last is redirected again, the call returns normally and that answer
// stays in FResponse.
void THTTPClient::DoRequest(const std::string& method, const std::string& url, TStream* source, TStream* response) {
  std::string current = url;
  std::string currentMethod = method;
  TStream* currentSource = source;
  for (int redirects = 0;; ++redirects) {
    if (!Exchange(currentMethod, current, currentSource, response, true)) return;
    if (redirects >= RedirectMaximum) return;
    TURI base(current.find("://") == std::string::npos ? "http://" + current : current);
    std::string location = FResponse.Location;
    // A Location without a scheme is completed from the URL just requested: "/b" keeps its scheme,
    // host and explicit port. A host containing a colon is an IPv6 literal and needs its brackets
    // back.
    if (location.find("://") == std::string::npos) {
      std::string origin = base.Protocol + "://" + (base.Host.find(':') != std::string::npos ? "[" + base.Host + "]" : base.Host) +
                           (base.Port.empty() ? "" : ":" + base.Port);
      location = location.starts_with("/") ? origin + location : origin + base.Path + location;
    }
    current = location;
    int code = FResponse.ResponseCode;
    // 303 continues as a GET without a body, and so does a POST answered with 301 or 302. In the
    // other cases, 307 and 308 included, the method stays.
    if (code == 303 || ((code == 301 || code == 302) && currentMethod == "POST")) {
      currentMethod = "GET";
      currentSource = nullptr;
    }
    if (response) response->SetSize(0);
  }
}

// A handler installed by the caller is used for any protocol. Otherwise one of two default
// handlers is created on first need and kept, and this object owns it.
TIOHandler* THTTPClient::HandlerFor(const std::string& protocol) {
  TIOHandler* installed = IOHandler();
  bool ours = installed == nullptr || installed == FDefaultPlain.get() || installed == FDefaultTLS.get();
  if (!ours) return installed;
  if (SameText(protocol, "https")) {
    if (!FDefaultTLS) {
      auto tls = std::make_unique<TSSLIOHandlerSocketOpenSSL>();
      tls->SSLOptions().SetMethod(sslvSSLv23);
      tls->SSLOptions().Mode = sslmClient;
      FDefaultTLS = std::move(tls);
    }
    return FDefaultTLS.get();
  }
  if (!FDefaultPlain) FDefaultPlain = std::make_unique<TIOHandlerSocket>();
  return FDefaultPlain.get();
}

// Leaves the handler connected to the wanted server and tells through reused whether that is an
// old connection. Reuse needs the same handler and the same protocol, host and port.
void THTTPClient::EnsureConnected(TIOHandler* handler, const std::string& protocol, const std::string& host, int port,
                                  bool& reused) {
  std::string key = LowerCase(protocol) + "://" + host + ":" + IntToStr(port);
  reused = false;
  if (handler == FLiveHandler && key == FLiveKey && IOHandler() == handler && handler->Connected()) {
    // The server may have closed the connection while it was idle, so its state is looked at
    // again. A close that slips in after this check is what the retry in Exchange is for.
    handler->CheckForDisconnect(false, true);
    if (!handler->ClosedGracefully()) {
      // Bytes left in the buffer would be parsed as the status line of the next answer.
      handler->InputBuffer().Clear();
      reused = true;
      return;
    }
  }
  // The old connection is being given up, so a network error while closing it does not matter.
  if (IOHandler() && IOHandler()->Connected()) {
    try {
      TTCPClient::Disconnect(false);
    } catch (const ENetError&) {
    }
  }
  // Cleared before the connect, so a failed attempt leaves no record of a live connection.
  FLiveHandler = nullptr;
  FLiveKey.clear();
  if (IOHandler() != handler) SetIOHandler(handler);
  handler->Close();
  if (auto* ssl = dynamic_cast<TSSLIOHandlerSocketBase*>(handler)) {
    // TLS from the first byte for https; the same handler carries plain http untouched.
    ssl->SetPassThrough(!SameText(protocol, "https"));
  } else if (SameText(protocol, "https")) {
    throw ESSLError("An SSL IO handler is required for https URLs");
  }
  Host = host;
  Port = port;
  handler->ReadTimeout = ReadTimeout;
  TTCPClient::Connect();
  // Recorded only once Connect has returned.
  FLiveHandler = handler;
  FLiveKey = key;
}

// Performs one request and returns true when the answer is a redirect to follow. The order is
// fixed: connect, clear FResponse, send, read the head, choose where the body goes, read it, and
// only then raise for an error status.
bool THTTPClient::Exchange(const std::string& method, const std::string& url, TStream* source, TStream* response,
                           bool allowRetry) {
  TURI uri(url.find("://") == std::string::npos ? "http://" + url : url);
  if (uri.Host.empty()) throw EHostNotFound("Host not found: " + url);
  FRequest.Method = method;
  FRequest.URL = url;
  if (!uri.Username.empty()) {
    FRequest.BasicAuthentication = true;
    FRequest.Username = uri.Username;
    FRequest.Password = uri.Password;
  }
  int port = uri.PortNumber();
  if (port == 0) throw ENetError("Unsupported URL protocol: " + uri.Protocol);
  // A Host set by the caller wins. Otherwise the port is added only if the URL names one that
  // differs from the protocol's default, so 8443 appears for https and 443 does not.
  std::string hostLine = FRequest.Host;
  if (hostLine.empty()) {
    hostLine = uri.Host.find(':') != std::string::npos ? "[" + uri.Host + "]" : uri.Host;
    if (!uri.Port.empty() && port != TURI(uri.Protocol + "://h").PortNumber()) hostLine += ":" + IntToStr(port);
  }
  TIOHandler* handler = HandlerFor(uri.Protocol);
  bool reused = false;
  EnsureConnected(handler, uri.Protocol, uri.Host, port, reused);
  // Kept so that a retry can send the body again from where the caller had placed the stream.
  int64_t sourceStart = source ? source->Position() : 0;
  FResponse.Clear();
  try {
    SendRequest(*handler, method, uri.PathAndParams(), hostLine, source);
    ReadResponseHead(*handler);
  } catch (const ENetError&) {
    // A kept-alive connection the server has meanwhile closed fails before any answer: the
    // request is repeated once on a fresh connection.
    if (!reused || !allowRetry || FResponse.ResponseCode != 0) {
      Disconnect(false);
      throw;
    }
    // Disconnect also clears the live key, so the nested call has to open a new connection.
    // Passing false limits this to one repeat.
    Disconnect(false);
    if (source) source->SetPosition(sourceStart);
    return Exchange(method, url, source, response, false);
  }
  // Fires once the head is known and before the body is read, for redirects and error answers as
  // well.
  if (OnResponse) OnResponse(this, FResponse.ResponseCode);

  THttpBodyFraming framing;
  try {
    // The method matters because the answer to a HEAD may announce a length that no body follows.
    framing = ResponseBodyFraming(FResponse.RawHeaders, FResponse.ResponseCode, method);
  } catch (const EHTTPParseError& e) {
    // Without valid framing the end of the body is unknown, so the connection cannot serve another
    // request.
    Disconnect(false);
    throw ENetError(std::string("Invalid response: ") + e.Message());
  }
  // A redirect status without a Location is treated as an ordinary answer.
  bool redirect = HandleRedirects && IsRedirect(FResponse.ResponseCode) && !FResponse.Location.empty();
  bool error = FResponse.ResponseCode >= 400;
  TStringStream errorBody;
  TDiscardStream discard;
  // An error body goes to a string for the exception and a redirect's body is discarded, so the
  // caller's stream receives only the body of the answer it ends up with.
  TStream* dest = error ? static_cast<TStream*>(&errorBody) : redirect || !response ? &discard : response;
  bool inMemory = error || (dest == response && FBodyInMemory);
  int64_t limit = Limits.MaxBody;
  std::string limitError = "Response body too large";
  // The smaller positive limit applies, and 0 or less means none. With MaxMemoryBody at 1000, a
  // MaxBody of 0 gives 1000, while a MaxBody of 500 stays and keeps its own message.
  if (inMemory && MaxMemoryBody > 0 && (limit <= 0 || MaxMemoryBody < limit)) {
    limit = MaxMemoryBody;
    limitError = "Response body exceeds the in-memory limit of " + IntToStr(MaxMemoryBody) + " bytes";
  }
  try {
    ReadBody(*handler, framing, dest, limit, limitError);
  } catch (...) {
    Disconnect(false);
    throw;
  }
  // A body that ran until the close has used up the connection, whatever the headers say.
  if (!FResponse.KeepAlive || !KeepAlive || framing.Kind == hbkUntilClose) Disconnect();
  // Raised after the body has been read, so a kept-alive connection remains usable after an error
  // status.
  if (error) throw EHTTPProtocolError(FResponse.ResponseCode, FResponse.ResponseText, errorBody.DataString());
  return redirect;
}

namespace {
// Callers may hand over URLs whose values were deliberately left unescaped (OpenAPI query items
// with blanks or letters beyond ASCII). What cannot stand in a request line is escaped here, and
// only that: reserved characters and existing escapes keep the URL's structure. This also keeps
// a CR or LF in a URL from ending the request line early.
std::string EncodeRequestTarget(const std::string& target) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(target.size());
  for (unsigned char c : target) {
    // c is unsigned, so bytes beyond ASCII compare as 0x80 and above and the shift below yields 0
    // to 15. A blank becomes "%20" and the UTF-8 bytes C3 A9 become "%C3%A9". The percent sign is
    // not listed, which is what keeps existing escapes from being escaped twice.
    bool unsafe = c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
                  c == '`' || c == '{' || c == '|' || c == '}';
    if (!unsafe) {
      out += static_cast<char>(c);
      continue;
    }
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}
}  // namespace

void THTTPClient::SendRequest(TIOHandler& io, const std::string& method, const std::string& target,
                              const std::string& hostLine, TStream* source) {
  // The head is built as a string first, so an invalid custom header line throws before anything
  // is written.
  std::string head;
  head.reserve(512);
  head += method + " " + EncodeRequestTarget(target) + " HTTP/1.1\r\n";
  head += "Host: " + hostLine + "\r\n";
  bool hasBody = source != nullptr;
  // The body starts at the stream's current position: 100 bytes at position 40 announce 60.
  int64_t length = hasBody ? source->Size() - source->Position() : 0;
  // A content type set by the caller goes out with every method, bodiless ones included.
  if (!FRequest.ContentType.empty()) head += "Content-Type: " + FRequest.ContentType + "\r\n";
  // These methods announce a length of 0 even without a source, which tells the server not to
  // expect a body.
  if (hasBody || method == "POST" || method == "PUT" || method == "PATCH")
    head += "Content-Length: " + IntToStr(length) + "\r\n";
  if (!FRequest.Accept.empty()) head += "Accept: " + FRequest.Accept + "\r\n";
  if (!FRequest.AcceptCharset.empty()) head += "Accept-Charset: " + FRequest.AcceptCharset + "\r\n";
  if (!FRequest.AcceptEncoding.empty()) head += "Accept-Encoding: " + FRequest.AcceptEncoding + "\r\n";
  if (!FRequest.AcceptLanguage.empty()) head += "Accept-Language: " + FRequest.AcceptLanguage + "\r\n";
  if (!FRequest.Referer.empty()) head += "Referer: " + FRequest.Referer + "\r\n";
  if (!FRequest.UserAgent.empty()) head += "User-Agent: " + FRequest.UserAgent + "\r\n";
  // An Authorization line among the custom headers takes precedence, so two are not sent.
  if (FRequest.BasicAuthentication && !FRequest.CustomHeaders.HasHeader("Authorization"))
    head += "Authorization: Basic " + TEncoderMIME::EncodeString(FRequest.Username + ":" + FRequest.Password) + "\r\n";
  head += KeepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  for (const std::string& line : FRequest.CustomHeaders) {
    // A line with CR or LF would let a header value inject further lines.
    if (line.find_first_of("\r\n") != std::string::npos) throw ENetError("Invalid header line: " + line);
    head += line + "\r\n";
  }
  head += "\r\n";
  io.WriteBufferOpen(0);
  try {
    io.Write(head);
    if (hasBody && length > 0) {
      std::string chunk(64 * 1024, '\0');
      int64_t left = length;
      while (left > 0) {
        // Asks for no more than is left, so the body cannot run past the announced Content-Length.
        int64_t n = source->Read(chunk.data(), std::min<int64_t>(left, static_cast<int64_t>(chunk.size())));
        if (n <= 0) break;
        io.Write(chunk.data(), static_cast<size_t>(n));
        left -= n;
      }
    }
    io.WriteBufferClose();
  } catch (...) {
    // Drops what is still buffered, so a half-built request is not sent later.
    io.WriteBufferClear();
    throw;
  }
}

std::string THTTPClient::ReadLine(TIOHandler& io, size_t maxLen) {
  std::string line = io.ReadLn("\n", 0, static_cast<int>(maxLen));
  // ReadLn reports a time-out through a flag. It must become an exception here, since an empty
  // line would otherwise pass for the end of the headers.
  if (io.ReadLnTimedOut()) throw EReadTimeout();
  return line;
}

// Reads status line and headers until a final answer comes. An interim answer has its own header
// block, which is consumed before the loop starts over; 101 counts as final. FResponse is filled
// only at the end, so ResponseCode stays 0 if anything fails earlier.
void THTTPClient::ReadResponseHead(TIOHandler& io) {
  for (;;) {
    std::string line = ReadLine(io, Limits.MaxStartLine);
    THttpStatusLine status;
    try {
      status = ParseStatusLine(line, Limits);
    } catch (const EHTTPParseError& e) {
      // Rethrown as ENetError, the type on which Exchange retries or drops the connection.
      throw ENetError("Invalid response: " + e.Message());
    }
    THttpHeaderCollector collector(Limits);
    try {
      // The loop needs no body: AddLine stores each line and returns true at the end of the block.
      while (!collector.AddLine(ReadLine(io, Limits.MaxHeaderLine))) {
      }
    } catch (const EHTTPParseError& e) {
      throw ENetError("Invalid response: " + e.Message());
    }
    if (status.Code >= 100 && status.Code < 200 && status.Code != 101) continue;  // interim answers
    FResponse.ResponseCode = status.Code;
    FResponse.ResponseText = status.Text.empty() ? StatusText(status.Code) : status.Text;
    FResponse.ResponseVersion = status.Version;
    FResponse.RawHeaders = collector.Headers();
    const THeaderList& h = FResponse.RawHeaders;
    FResponse.ContentType = h.Values("Content-Type");
    FResponse.CharSet = HeaderParam(FResponse.ContentType, "charset");
    FResponse.Location = h.Values("Location");
    FResponse.Connection = h.Values("Connection");
    FResponse.TransferEncoding = h.Values("Transfer-Encoding");
    // A missing or unreadable length becomes -1. ReadBody does not use this field; it goes by the
    // framing.
    FResponse.ContentLength = StrToIntDef(h.Values("Content-Length"), -1);
    FResponse.KeepAlive = KeepAliveWanted(h, status.Major, status.Minor);
    return;
  }
}

// Copies the body to dest in the way the framing calls for. A limit of 0 or less means no limit.
void THTTPClient::ReadBody(TIOHandler& io, const THttpBodyFraming& framing, TStream* dest, int64_t limit,
                           const std::string& limitError) {
  switch (framing.Kind) {
    case hbkNone:
      return;
    case hbkLength:
      // The length is known in advance, so a body that is too large is refused before any of it is
      // read.
      if (limit > 0 && framing.Length > limit) throw ENetError(limitError);
      io.ReadStream(*dest, framing.Length);
      return;
    case hbkUntilClose: {
      int64_t total = 0;
      for (;;) {
        // Body bytes may have arrived together with the head, so the buffer is emptied before
        // waiting for more.
        if (io.InputBufferIsEmpty()) {
          try {
            WaitForData(io);
          } catch (const EConnClosedGracefully&) {
            // Here a graceful close is the regular end of the body; a time-out or other failure
            // still goes up to Exchange.
            return;
          }
        }
        std::string data = io.InputBuffer().Extract();
        total += static_cast<int64_t>(data.size());
        // Checked before the write, so dest does not grow beyond the limit.
        if (limit > 0 && total > limit) throw ENetError(limitError);
        dest->WriteString(data);
      }
    }
    case hbkChunked: {
      THttpLimits limits = Limits;
      limits.MaxBody = 0;  // counted here, so that the limit's own text is raised
      TChunkedDecoder decoder(limits);
      std::string out;
      int64_t total = 0;
      try {
        while (!decoder.Done()) {
          if (io.InputBufferIsEmpty()) WaitForData(io);
          // The data is only peeked at, and just what the decoder used is removed, because it may
          // stop before the end of the buffer.
          std::string data = io.InputBuffer().Peek();
          size_t used = decoder.Feed(reinterpret_cast<const uint8_t*>(data.data()), data.size(), out);
          io.InputBuffer().Remove(used);
          if (!out.empty()) {
            // Counts decoded bytes, so chunk sizes and line ends do not weigh against the limit.
            total += static_cast<int64_t>(out.size());
            if (limit > 0 && total > limit) throw ENetError(limitError);
            dest->WriteString(out);
            out.clear();
          }
        }
      } catch (const EHTTPParseError& e) {
        throw ENetError("Invalid chunked response: " + e.Message());
      }
      return;
    }
  }
}

}  // namespace qvn::net
