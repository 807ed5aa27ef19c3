// The built-in files of the server's port: the browser scripts, the test page and style sheets,
// and the Flash object, with the host, port and TLS placeholders of the page filled in.
#include <chrono>

#include "base/qvnBase_Helpers.h"
#include "platform/rtl/CodePages.h"
#include "server/qvnWebSocket_HTTPResponse.h"
#include "server/qvnWebSocket_Server.h"
#include "server/qvnWebSocket_Server_Base.h"

namespace qvn {

// Answers plain GET requests from resources compiled into the server, and from a folder on disk.
// DoBuiltInFile picks a branch by matching the request line against masks in turn, builds the
// text, fills its placeholders and writes the answer straight to the connection. Its result tells
// the caller whether the request is finished: true ends it, false leaves it for the next handler,
// possibly with the transport already marked as HTTP. ServeDocumentRoot writes nothing itself; it
// fills the response object with a file or a redirect and returns false when the root has neither.
bool TqvnWSServer_Indy_Base::DoBuiltInFile(TqvnWSConnectionServer* aConnection, const std::string& aRequestLine,
                                           bool aAnswerNotFound) {
  const auto started = std::chrono::steady_clock::now();
  // These answers bypass the HTTP processing: the access log hears of them from here.
  auto served = [&](int aStatus, int64_t aBytes) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    Listener()->ReportAccess(aRequestLine, aStatus, aBytes, us.count(), aConnection->IP(), aConnection->Port());
  };
  std::string contentType;
  std::string name;
  auto fileName = [&] {
    size_t end = PosText(" HTTP", aRequestLine);
    // The target starts after the four characters of "GET ". The query is cut before the last
    // slash is looked for, so a slash inside it cannot be mistaken for a folder: "GET
    // /js/a.js?from=/b.js HTTP/1.1" yields "a.js". Folders in the path are dropped.
    std::string target = aRequestLine.substr(4, end == std::string::npos ? std::string::npos : end - 4);
    target = Trim(target);
    const size_t q = target.find('?');
    if (q != std::string::npos) target.resize(q);
    const size_t slash = target.rfind('/');
    return slash == std::string::npos ? target : target.substr(slash + 1);
  };
  auto mark = [&] {
    // A transport set earlier is kept; the mark fills in an undefined one.
    if (aConnection->Transport() == trpUndefined) aConnection->SetTransport(trpHTTP);
  };
  if (MatchesMask(aRequestLine, "GET *.js *")) {
    mark();
    if (!FOptions->JavascriptFiles()) return false;
    name = fileName();
    if (name == "qvnWebSockets.js") {
      // Both fallbacks go in front of the main script, the later insertion first. With both
      // enabled the name is "qvnWebSocketsEventSource.js,qvnWebSocketsFlash.js,qvnWebSockets.js".
      if (FFallBack->Flash()->Enabled()) name = "qvnWebSocketsFlash.js," + name;
      if (FFallBack->ServerSentEvents()->Enabled()) name = "qvnWebSocketsEventSource.js," + name;
    }
    contentType = "text/javascript; charset=utf-8";
  } else if (MatchesMask(aRequestLine, "GET *.html *")) {
    mark();
    if (!FOptions->HTMLFiles()) return false;
    name = fileName();
    contentType = "text/html";
  } else if (MatchesMask(aRequestLine, "GET *.css *")) {
    mark();
    if (!FOptions->HTMLFiles()) return false;
    name = fileName();
    contentType = "text/css";
  } else if (MatchesMask(aRequestLine, "GET *WebSocketMain.swf *")) {
    mark();
    auto swf = std::make_unique<TMemoryStream>();
    if (qvnResourceToStream("QVN_WEBSOCKETMAIN_SWF", *swf)) {
      // The size is read before the stream is moved into the connection; afterwards swf is null.
      const int64_t size = swf->Size();
      aConnection->WriteHTTPContent(std::move(swf), "application/x-shockwave-flash");
      served(200, size);
    } else if (aAnswerNotFound) {
      aConnection->WriteHTTPStatus(404, "Not Found");
      served(404, 0);
    }
    return true;
  } else if (MatchesMask(aRequestLine, "GET *favicon*")) {
    mark();
    return aAnswerNotFound;
  } else {
    return false;
  }
  std::string text = TqvnWSHTTPResponse::GetResponseMessage(name);
  if (text.empty()) {
    // With aAnswerNotFound false an unknown name is left to the caller, so a site's own script or
    // page can still be served later.
    if (!aAnswerNotFound) return false;
    aConnection->WriteHTTPStatus(404, "Not Found");
    served(404, 0);
    return true;
  }
  std::string host = aConnection->LocalIP();
  // An IPv6 address needs brackets before a port can follow it: "::1" becomes "[::1]".
  if (aConnection->BindingIPVersion() == ipV6 || host.find(':') != std::string::npos) host = "[" + host + "]";
  text = StringReplaceAll(text, "{%host%}", host, true);
  text = StringReplaceAll(text, "{%port%}", IntToStr(aConnection->LocalPort()), true);
  text = StringReplaceAll(text, "{%ssl%}", aConnection->ServerSSL() ? "s" : "", true);
  aConnection->WriteHTTPText(text, contentType);
  served(200, static_cast<int64_t>(text.size()));
  return true;
}

bool TqvnWSHTTPServer::ServeDocumentRoot(const std::string& aRoot, net::THTTPRequestInfo& ARequestInfo,
                                         net::THTTPResponseInfo& AResponseInfo) {
  const std::string& document = ARequestInfo.Document;
  std::string path;
  if (AResponseInfo.ServeDocument(aRoot, document) >= 0) {
    AResponseInfo.CharSet = FCharset;
    return true;
  }
  if (!net::THTTPServer::ResolveDocumentPath(aRoot, document + "/index.html", path)) return false;
  // A folder named without its final slash is redirected instead of served. The query is carried
  // over: "/docs?x=1" leads to "/docs/?x=1".
  if (document.empty() || document.back() != '/') {
    // The page's relative links resolve against the folder only when its name ends in "/".
    const std::string target = ARequestInfo.URI.substr(0, ARequestInfo.URI.find('?'));
    AResponseInfo.ResponseNo = 301;
    AResponseInfo.Location = target + "/" + (ARequestInfo.QueryParams.empty() ? "" : "?" + ARequestInfo.QueryParams);
    return true;
  }
  AResponseInfo.CharSet = FCharset;
  AResponseInfo.ServeFile(path);
  return true;
}

}  // namespace qvn
