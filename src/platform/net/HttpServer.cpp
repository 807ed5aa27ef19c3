/*
 * Serves HTTP/1.x over a TCP server: a request head is read, checked and turned into a request
 * object, its body is decoded into a stream, application callbacks fill a response object, and
 * that object writes itself to the connection. ReadRequestHead supplies HandleRequest, whose
 * result tells the calling loop whether the connection can carry another request. Malformed or
 * late requests are answered through SendError instead of a response object. Connection threads
 * and a background reaper share the session list; its lock is released before session callbacks
 * run. Documents are opened beneath a root folder, with a path-based fallback where the kernel
 * call is unavailable.
 */
#include "platform/net/HttpServer.h"

#include <chrono>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/net/Hashes.h"
#include "platform/net/NetExceptions.h"
#include "platform/net/Uri.h"

namespace qvn::net {

namespace {

// Monotonic milliseconds, so setting the system clock neither expires sessions nor stretches a
// deadline. The values are for differences only and mean nothing as a time of day.
long long SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string NewSessionID() {
  std::string g = GUIDToString(CreateGUID());
  std::string id;
  for (char c : g)
    if (c != '{' && c != '}' && c != '-') id += c;
  return id;
}

// The comparison is case-sensitive, as HTTP methods are: "get" gives hcUnknown, which
// HandleRequest passes to DoCommandOther.
THTTPCommandType CommandTypeOf(const std::string& m) {
  if (m == "GET") return hcGET;
  if (m == "HEAD") return hcHEAD;
  if (m == "POST") return hcPOST;
  if (m == "DELETE") return hcDELETE;
  if (m == "PUT") return hcPUT;
  if (m == "TRACE") return hcTRACE;
  if (m == "OPTIONS") return hcOPTION;
  if (m == "PATCH") return hcPATCH;
  return hcUnknown;
}

// Decoded name=value pairs of a query or form text, appended to list.
void AddParams(TStringList& list, std::string_view text) {
  if (text.empty()) return;
  for (const std::string& item : SplitString(text, "&")) {
    // Doubled or trailing separators add nothing: "a=1&&b=2&" yields two entries.
    if (item.empty()) continue;
    // The text is split before it is decoded, so an encoded separator stays data: "a=1%262"
    // becomes the single entry "a=1&2". The first '=' divides name from value, so "a=b=c" has the
    // value "b=c".
    size_t eq = item.find('=');
    if (eq == std::string::npos)
      list.Add(FormDecode(item));
    else
      list.Add(FormDecode(std::string_view(item).substr(0, eq)) + "=" + FormDecode(std::string_view(item).substr(eq + 1)));
  }
}

// A header value without CR and LF: values that come from requests cannot add header lines.
std::string HeaderSafe(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

// Waits until the input buffer holds data; false when nothing arrived within timeoutMs or the peer closed.
bool WaitForInput(TIOHandler& io, int timeoutMs) {
  // Buffered bytes must be looked at first: a pipelined request may already have been read off the
  // socket, which would then have nothing more to signal.
  if (!io.InputBufferIsEmpty()) return true;
  if (io.CheckForDataOnSource(timeoutMs) > 0) return true;
  return false;
}

// Ends idle sessions in the background, so that their end callback does not depend on a later
// request arriving.
class TSessionReaper : public TThread {
 public:
  explicit TSessionReaper(THTTPServer& server) : TThread(true, "http-sessions"), FServer(server) {}
  // The thread is stopped here, while FServer still exists, because Run uses it; the base
  // destructor would come too late.
  ~TSessionReaper() override { TerminateAndWait(); }

 protected:
  void Run() override {
    int timeout = FServer.SessionTimeOut;
    // A quarter of the timeout, kept between 20 ms and one second: a timeout of 2000 waits 500,
    // one of 60000 waits 1000. Without a timeout the wait is one second and nothing is purged.
    int interval = timeout > 0 ? std::clamp(timeout / 4, 20, 1000) : 1000;
    if (WaitForTerminate(interval)) return;
    if (FServer.SessionState && timeout > 0) FServer.SessionList().PurgeStaleSessions();
  }

 private:
  THTTPServer& FServer;
};

}  // namespace

// --- sessions ---

THTTPSession::THTTPSession(std::string sessionID, std::string remoteHost)
    : FSessionID(std::move(sessionID)), FRemoteHost(std::move(remoteHost)), FLastTimeStamp(SteadyMs()) {}

// Restarts the idle period. GetSession calls this under the list's lock, the same lock under which
// PurgeStaleSessions compares the stamp.
void THTTPSession::Touch() { FLastTimeStamp = SteadyMs(); }

THTTPSessionPtr THTTPSessionList::CreateSession(const std::string& remoteHost) {
  auto s = std::make_shared<THTTPSession>(NewSessionID(), remoteHost);
  Add(s);
  return s;
}

// The start callback runs after the inner block has released FLock, because std::mutex is not
// recursive and a handler may call back into the list. A session stored under an id already
// present takes the earlier one's place.
void THTTPSessionList::Add(const THTTPSessionPtr& session) {
  {
    std::lock_guard<std::mutex> g(FLock);
    FSessions[session->SessionID()] = session;
  }
  FServer->DoSessionStart(session.get());
}

THTTPSessionPtr THTTPSessionList::GetSession(const std::string& sessionID) {
  // Purging first keeps a late request from reviving its own expired session before the reaper has
  // come round. It has to precede the lock below, since it takes FLock itself.
  PurgeStaleSessions();
  std::lock_guard<std::mutex> g(FLock);
  auto it = FSessions.find(sessionID);
  if (it == FSessions.end()) return nullptr;
  it->second->Touch();
  // The shared pointer keeps the session object alive for the request even if another thread
  // removes it from the list meanwhile.
  return it->second;
}

// Whoever erases the entry runs the end callback. Of two threads ending the same id, one finds it
// and the other gets false, so the callback is not run twice for one removal.
bool THTTPSessionList::EndSession(const std::string& sessionID) {
  THTTPSessionPtr s;
  {
    std::lock_guard<std::mutex> g(FLock);
    auto it = FSessions.find(sessionID);
    if (it == FSessions.end()) return false;
    s = it->second;
    FSessions.erase(it);
  }
  FServer->DoSessionEnd(s.get());
  return true;
}

// Works in two phases: expired entries are moved to a local list under the lock, then their end
// callbacks run without it. The local pointers keep the sessions alive in between. purgeAll
// ignores age; otherwise a timeout of 0 or less means sessions do not expire.
void THTTPSessionList::PurgeStaleSessions(bool purgeAll) {
  std::vector<THTTPSessionPtr> ended;
  {
    std::lock_guard<std::mutex> g(FLock);
    long long now = SteadyMs();
    int timeout = FServer->SessionTimeOut;
    for (auto it = FSessions.begin(); it != FSessions.end();) {
      // The age must exceed the timeout: with 1000 ms, a session idle for exactly 1000 stays and
      // one idle for 1001 goes.
      if (purgeAll || (timeout > 0 && now - it->second->LastTimeStamp() > timeout)) {
        ended.push_back(it->second);
        // erase gives the following iterator; the erased one is invalid and must not be
        // incremented.
        it = FSessions.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& s : ended) FServer->DoSessionEnd(s.get());
}

int THTTPSessionList::Count() {
  std::lock_guard<std::mutex> g(FLock);
  return static_cast<int>(FSessions.size());
}

std::string THTTPCookie::ServerCookie() const {
  std::string s = Name + "=" + Value;
  if (!Path.empty()) s += "; Path=" + Path;
  if (!Domain.empty()) s += "; Domain=" + Domain;
  // A negative MaxAge leaves the attribute out, which makes a cookie for the browser session. Zero
  // is sent, and tells the browser to discard the cookie at once.
  if (MaxAge >= 0) s += "; Max-Age=" + IntToStr(MaxAge);
  if (Secure) s += "; Secure";
  if (HttpOnly) s += "; HttpOnly";
  if (!SameSite.empty()) s += "; SameSite=" + SameSite;
  return s;
}

// --- response ---

THTTPResponseInfo::~THTTPResponseInfo() { SetContentStream(nullptr); }

// Replaces the content stream and deletes the previous one if it was owned. Passing the current
// stream again does not delete it and merely changes the ownership flag; passing null drops the
// content.
void THTTPResponseInfo::SetContentStream(TStream* stream, bool owns) {
  if (FContentStream && FOwnsContentStream && FContentStream != stream) delete FContentStream;
  FContentStream = stream;
  FOwnsContentStream = owns;
}

void THTTPResponseInfo::Redirect(const std::string& url) {
  ResponseNo = 302;
  Location = url;
}

int64_t THTTPResponseInfo::ServeFile(const std::string& fileName) {
  std::unique_ptr<TFileStream> f;
  try {
    // Thrown inside the try block so that a folder ends in the same 404 as a file that cannot be
    // opened.
    if (DirectoryExists(fileName)) throw EFOpenError("is a folder");
    f = std::make_unique<TFileStream>(fileName, fmOpenRead);
  } catch (const EStreamError&) {
    ResponseNo = 404;
    return -1;
  }
  int64_t size = f->Size();
  // A type the handler has already set wins over the one looked up from the file name. A response
  // without a server uses a temporary table.
  if (ContentType.empty()) ContentType = FServer ? FServer->MIMETable().GetFileMIMEType(fileName) : TMimeTable(false).GetFileMIMEType(fileName);
  // From here the response owns the stream and deletes it when it is replaced or when the response
  // is destroyed.
  SetContentStream(f.release(), true);
  return size;
}

namespace {

// The Date line's value, formatted once a second per thread rather than for every answer.
const std::string& HttpDateNow() {
  // Being per thread, the cached text needs no lock. The returned reference stays valid, but its
  // text changes when the same thread calls again in a later second. The start value -1 forces
  // formatting on the first call.
  thread_local int64_t second = -1;
  thread_local std::string text;
  const TDateTime now = NowUTC();
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (s != second) {
    text = DateTimeToHttpDate(now);
    second = s;
  }
  return text;
}

}  // namespace

// Takes one of three routes: a small file is read into ContentText, a larger one is served as a
// stream through ServeFile, and where OpenDocument is unsupported the path is resolved by name
// first. Gives the byte count, or -1; a document refused here leaves ResponseNo as it was, which
// lets the caller choose the answer.
int64_t THTTPResponseInfo::ServeDocument(const std::string& root, const std::string& document) {
  // Read whole below this size: one read instead of a stream the writer seeks and reads in steps.
  constexpr int64_t kReadWhole = 256 * 1024;
  int64_t size = 0;
  const int fd = THTTPServer::OpenDocument(root, document, size);
  if (fd == THTTPServer::OpenDocumentUnsupported) {
    std::string path;
    if (!THTTPServer::ResolveDocumentPath(root, document, path)) return -1;
    return ServeFile(path);
  }
  if (fd < 0) return -1;
  if (size > kReadWhole) {
    ::close(fd);
    std::string path;
    if (!THTTPServer::ResolveDocumentPath(root, document, path)) return -1;
    return ServeFile(path);
  }
  std::string body(static_cast<size_t>(size), '\0');
  size_t got = 0;
  // read may deliver less than asked or be interrupted by a signal, so it is repeated until the
  // buffer is full. A file that shrank since its size was taken ends the loop early, and the
  // resize below keeps Content-Length equal to the bytes really held.
  while (got < body.size()) {
    const ssize_t n = ::read(fd, body.data() + got, body.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  body.resize(got);
  if (ContentType.empty())
    ContentType = FServer ? FServer->MIMETable().GetFileMIMEType(document) : TMimeTable(false).GetFileMIMEType(document);
  ContentText = std::move(body);
  return static_cast<int64_t>(got);
}

// Same as ServeDocument, except that a refused or missing document also sets the 404 status.
int64_t THTTPResponseInfo::ServeFileFromFolder(const std::string& folder, const std::string& document) {
  const int64_t size = ServeDocument(folder, document);
  if (size < 0) ResponseNo = 404;
  return size;
}

void THTTPResponseInfo::WriteHeader() {
  // The head goes out once. A handler may write it early, and WriteContent then continues with the
  // body.
  if (FHeaderWritten) return;
  if (!FIO) throw ENotConnected();
  bool hasStream = FContentStream != nullptr;
  // Redirects and errors left without content get a small page, so a bare 404 shows "404 Not
  // Found". A handler that sets ContentLength itself, even to 0, suppresses it.
  if (!hasStream && ContentText.empty() && ResponseNo >= 300 && ResponseNo != 304 && ContentLength < 0 &&
      !FContentWritten) {
    std::string text = ResponseText.empty() ? StatusText(ResponseNo) : ResponseText;
    ContentText = "<HTML><BODY><B>" + IntToStr(ResponseNo) + " " + text + "</B></BODY></HTML>";
    if (ContentType.empty()) ContentType = "text/html";
  }
  int64_t length = ContentLength;
  // A stream counts from its current position: 1000 bytes positioned at 200 announce 800, and
  // WriteContent reads from that same place.
  if (length < 0) length = hasStream ? FContentStream->Size() - FContentStream->Position() : static_cast<int64_t>(ContentText.size());
  // HTTP allows no content with these statuses, so type and length are left out too. A HEAD answer
  // differs: it keeps both lines, describing what GET would have sent, and drops just the body.
  bool noBody = ResponseNo == 204 || ResponseNo == 304 || (ResponseNo >= 100 && ResponseNo < 200);

  std::string h;
  h.reserve(256 + CustomHeaders.Count() * 32);
  h += "HTTP/1.1 " + IntToStr(ResponseNo) + " " + (ResponseText.empty() ? StatusText(ResponseNo) : ResponseText) + "\r\n";
  h += "Date: " + HttpDateNow() + "\r\n";
  if (FServer && !FServer->ServerSoftware.empty()) h += "Server: " + FServer->ServerSoftware + "\r\n";
  if (!noBody) {
    std::string type = ContentType;
    if (type.empty() && length > 0) type = "text/html";
    if (!type.empty()) {
      // CharSet is added when the type names none: "text/html" with "utf-8" becomes "text/html;
      // charset=utf-8", while a charset already in ContentType stays.
      if (!CharSet.empty() && HeaderParam(type, "charset").empty()) type += "; charset=" + CharSet;
      h += "Content-Type: " + HeaderSafe(type) + "\r\n";
    }
    h += "Content-Length: " + IntToStr(length) + "\r\n";
  }
  if (!Location.empty()) h += "Location: " + HeaderSafe(Location) + "\r\n";
  if (ResponseNo == 401 && !AuthRealm.empty())
    h += "WWW-Authenticate: Basic realm=\"" + HeaderSafe(StringReplaceAll(AuthRealm, "\"", "'")) + "\"\r\n";
  for (const THTTPCookie& c : Cookies) h += "Set-Cookie: " + HeaderSafe(c.ServerCookie()) + "\r\n";
  // Settled before the Connection line is written, because that line and HandleRequest's result
  // must agree. The client's wish, CloseConnection and a custom "Connection: close" each can end
  // the connection.
  FKeepAlive = FKeepAlive && !CloseConnection;
  for (const std::string& c : CustomHeaders.ValueList("Connection"))
    if (SameText(c, "close")) FKeepAlive = false;
  if (!CustomHeaders.HasHeader("Connection")) h += FKeepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  for (const std::string& line : CustomHeaders) {
    if (line.find_first_of("\r\n") != std::string::npos) continue;  // never lets a value inject lines
    h += line + "\r\n";
  }
  h += "\r\n";
  FHeaderWritten = true;
  // The count reported to OnAccess: content bytes without the head, and zero where no body is
  // sent.
  FBodyBytes = FHead || noBody ? 0 : length;
  if (FHead || noBody || length == 0) {
    FIO->Write(h);
    FContentWritten = true;
    return;
  }
  // Small answers go out in one write with their content.
  if (!hasStream && ContentText.size() <= 64 * 1024) {
    h += ContentText;
    FIO->Write(h);
    FContentWritten = true;
    return;
  }
  // The head goes alone here; a stream, or text above 64 KiB, follows in WriteContent.
  FIO->Write(h);
}

void THTTPResponseInfo::WriteContent() {
  if (!FHeaderWritten) WriteHeader();
  if (FContentWritten) return;
  // Set before writing, so that a write which throws is not started again from the middle of the
  // content.
  FContentWritten = true;
  if (FContentStream) {
    // Copying in 64 KiB steps keeps a large file from being held in memory whole.
    std::string buf(64 * 1024, '\0');
    for (;;) {
      int64_t n = FContentStream->Read(buf.data(), static_cast<int64_t>(buf.size()));
      if (n <= 0) break;
      FIO->Write(buf.data(), static_cast<size_t>(n));
    }
  } else {
    FIO->Write(ContentText);
  }
}

// --- server ---

THTTPServer::THTTPServer(TComponent* AOwner) : TTCPServer(AOwner), FSessionList(this) {}

THTTPServer::~THTTPServer() {
  // Connection threads call into this object's virtuals: they end before its members go.
  if (Active()) {
    // A destructor must not let an exception out, as that would end the process; a failing stop is
    // therefore swallowed.
    try {
      SetActive(false);
    } catch (...) {
    }
  }
}

void THTTPServer::Startup() {
  TTCPServer::Startup();
  FSessionReaper = std::make_unique<TSessionReaper>(*this);
  FSessionReaper->Start();
}

// The reaper is stopped first, then the base server, and the remaining sessions are ended last, so
// their end callbacks come after the connections have been shut down.
void THTTPServer::Shutdown() {
  FSessionReaper.reset();
  TTCPServer::Shutdown();
  FSessionList.PurgeStaleSessions(true);
}

void THTTPServer::DoSessionStart(THTTPSession* session) {
  if (OnSessionStart) OnSessionStart(session);
}

void THTTPServer::DoSessionEnd(THTTPSession* session) {
  if (OnSessionEnd) OnSessionEnd(session);
}

// Receives GET, HEAD and POST. Without a handler the answer is 404, while DoCommandOther answers
// 501 for the remaining methods.
void THTTPServer::DoCommandGet(TContext* context, THTTPRequestInfo& request, THTTPResponseInfo& response) {
  if (OnCommandGet)
    OnCommandGet(context, request, response);
  else
    response.ResponseNo = 404;
}

void THTTPServer::DoCommandOther(TContext* context, THTTPRequestInfo& request, THTTPResponseInfo& response) {
  if (OnCommandOther)
    OnCommandOther(context, request, response);
  else
    response.ResponseNo = 501;
}

// The caller takes ownership of the result: ReadBody puts it into the request's FPostStream. A
// handler that leaves the pointer null gets a memory stream.
TStream* THTTPServer::DoCreatePostStream(TContext* context, const THeaderList& headers) {
  TStream* s = nullptr;
  if (OnCreatePostStream) OnCreatePostStream(context, headers, s);
  return s ? s : new TMemoryStream();
}

// A session supplied by OnCreateSession is stored here and one made by the list stores itself, so
// the start callback runs on both paths. The id then travels to the client in a cookie hidden from
// page scripts.
THTTPSessionPtr THTTPServer::CreateSession(TContext* context, THTTPRequestInfo& request, THTTPResponseInfo& response) {
  THTTPSessionPtr s;
  if (OnCreateSession) OnCreateSession(context, s);
  if (s)
    FSessionList.Add(s);
  else
    s = FSessionList.CreateSession(request.RemoteIP);
  THTTPCookie c;
  c.Name = SessionIDCookieName;
  c.Value = s->SessionID();
  c.HttpOnly = true;
  response.Cookies.push_back(c);
  request.Session = s;
  response.Session = s;
  return s;
}

// Gives false when OnInvalidSession stops the request. The command handler is then skipped, but
// HandleRequest still sends the response as that callback left it.
bool THTTPServer::ApplySession(TContext* context, THTTPRequestInfo& request, THTTPResponseInfo& response) {
  if (!SessionState) return true;
  std::string id = request.Cookies.Values(SessionIDCookieName);
  if (!id.empty()) {
    request.Session = FSessionList.GetSession(id);
    if (!request.Session) {
      bool continueProcessing = true;
      if (OnInvalidSession) OnInvalidSession(context, request, response, continueProcessing, id);
      if (!continueProcessing) return false;
    }
  }
  // Also reached with an unknown or expired id, in which case the client gets a fresh session and
  // a new cookie.
  if (!request.Session && AutoStartSession) CreateSession(context, request, response);
  response.Session = request.Session;
  return true;
}

namespace {

// Descriptors of document roots, opened once and kept (a server has one root, rarely a few; a
// root that changes leaves its old descriptor, which another thread may still be using).
int RootDescriptor(const std::string& root) {
  static std::mutex lock;
  static std::vector<std::pair<std::string, int>> roots;
  // Held across the open, so two threads asking for a new root cannot both open it and store it
  // twice.
  std::lock_guard<std::mutex> g(lock);
  for (const auto& [name, fd] : roots)
    if (name == root) return fd;
  // Bounds the descriptors kept open. A root beyond the sixteenth gives -1, which OpenDocument
  // reports as unsupported, and its documents are then served by path.
  if (roots.size() >= 16) return -1;
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) roots.emplace_back(root, fd);
  return fd;
}

}  // namespace

// Gives an open descriptor the caller must close, -1 when the document is refused or missing, or
// OpenDocumentUnsupported when the caller should go through ResolveDocumentPath. size is set on
// success alone.
int THTTPServer::OpenDocument(const std::string& root, const std::string& document, int64_t& size) {
  // Remembers for the whole process that openat2 cannot be used, sparing later requests the
  // failing call. Relaxed order is enough, as the flag guards no other data.
  static std::atomic<bool> unsupported{false};
  if (unsupported.load(std::memory_order_relaxed)) return OpenDocumentUnsupported;
  // Decoding comes before splitting, so an encoded "%2e%2e" is seen as ".." and "%2F" as a
  // separator: "/a//b%2Fc.txt" becomes "a/b/c.txt".
  std::string decoded = URLDecode(document);
  // A zero byte would end the C string early, and the name opened would differ from the name
  // checked.
  if (decoded.find('\0') != std::string::npos) return -1;
  std::string rel;
  for (const std::string& seg : SplitString(decoded, "/")) {
    if (seg.empty()) continue;
    if (seg == "." || seg == ".." || seg.find('\\') != std::string::npos) return -1;
    if (!rel.empty()) rel += '/';
    rel += seg;
  }
  if (rel.empty()) return -1;  // the root itself is a folder
  const int dir = RootDescriptor(root);
  if (dir < 0) return OpenDocumentUnsupported;
  // Zero-initialised because openat2 rejects a call whose unused fields are not zero.
  open_how how{};
  // O_NONBLOCK keeps the open from hanging on a named pipe without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. The fstat check below then refuses both.
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  // Symbolic links may be followed as long as the walk never leaves root.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd;
  do {
    fd = static_cast<int>(::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // ENOSYS comes from a kernel without the call, EPERM commonly from a sandbox filter that
    // blocks it. Other errors concern this document and count as a refusal.
    if (errno == ENOSYS || errno == EPERM) {
      unsupported = true;
      return OpenDocumentUnsupported;
    }
    return -1;
  }
  struct stat st {};
  // Type and size come from the open descriptor, so they describe the very file that will be read
  // even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  size = static_cast<int64_t>(st.st_size);
  return fd;
}

// The path-based counterpart of OpenDocument, with the same segment rules. realpath resolves
// symbolic links on both sides and fails for a missing file; path is assigned on success alone.
bool THTTPServer::ResolveDocumentPath(const std::string& root, const std::string& document, std::string& path) {
  std::string decoded = URLDecode(document);
  if (decoded.find('\0') != std::string::npos) return false;
  std::string rel;
  for (const std::string& seg : SplitString(decoded, "/")) {
    if (seg.empty()) continue;
    if (seg == "." || seg == ".." || seg.find('\\') != std::string::npos) return false;
    rel += "/" + seg;
  }
  char rootReal[PATH_MAX];
  if (!realpath(root.c_str(), rootReal)) return false;
  std::string candidate = std::string(rootReal) + rel;
  char real[PATH_MAX];
  if (!realpath(candidate.c_str(), real)) return false;
  std::string r = real, base = rootReal;
  // The prefix must end at a slash: under "/srv/www", "/srv/www/x" passes and "/srv/www2/x" does
  // not. A root of "/" already ends in one and needs its own case.
  if (r != base && !(r.size() > base.size() && r.compare(0, base.size(), base) == 0 && (base == "/" || r[base.size()] == '/')))
    return false;
  if (DirectoryExists(r)) return false;
  path = r;
  return true;
}

// Gives false when no request began within idleMs or the peer closed; a late or malformed head
// throws EHTTPParseError. The output parameters are assigned at the end, so a throw leaves them
// untouched.
bool THTTPServer::ReadRequestHead(TContext* context, std::string& requestLine, THeaderList& headers, int idleMs) {
  TIOHandler& io = *context->Connection()->IOHandler();
  if (!WaitForInput(io, idleMs)) return false;
  // Started once the first bytes are there, so idle time is not charged. One deadline covers the
  // whole head: with 10000 ms, a first line that took 4000 leaves 6000 for the rest, however many
  // lines follow.
  long long deadline = SteadyMs() + HeadTimeout;
  auto readLine = [&](size_t maxLen, int tooLongStatus) {
    long long left = deadline - SteadyMs();
    if (left <= 0) throw EHTTPParseError(408, "Request head timed out");
    std::string line;
    try {
      line = io.ReadLn("\n", static_cast<int>(left), static_cast<int>(maxLen));
    } catch (const EMaxLineLengthExceeded&) {
      throw EHTTPParseError(tooLongStatus, tooLongStatus == 414 ? "Request line too long" : "Header line too long");
    }
    if (io.ReadLnTimedOut()) throw EHTTPParseError(408, "Request head timed out");
    return line;
  };
  // A few empty lines before a request are tolerated (left over from a previous body).
  std::string line;
  // Reads at most four lines: three empty ones before the request are skipped, a fourth ends in
  // 400.
  for (int i = 0; i < 4 && line.empty(); ++i) line = readLine(Limits.MaxStartLine, 414);
  if (line.empty()) throw EHTTPParseError(400, "Empty request");
  // Called for its checks, with the result dropped: a bad request line is refused before header
  // lines are read. HandleRequest parses it again for the parts.
  ParseRequestLine(line, Limits);
  THttpHeaderCollector collector(Limits);
  while (!collector.AddLine(readLine(Limits.MaxHeaderLine, 431))) {
  }
  requestLine = line;
  headers = collector.Headers();
  return true;
}

void THTTPServer::FillRequest(TContext* context, THTTPRequestInfo& r, const THttpRequestLine& line) {
  r.Command = line.Method;
  r.CommandType = CommandTypeOf(line.Method);
  r.URI = line.Target;
  r.Version = line.Version;
  std::string target = line.Target;
  // An absolute-form target ("http://host/path") is reduced to its path.
  if (size_t scheme = target.find("://"); scheme != std::string::npos && target[0] != '/') {
    size_t slash = target.find('/', scheme + 3);
    target = slash == std::string::npos ? "/" : target.substr(slash);
  }
  size_t q = target.find('?');
  // The query is cut off before decoding, so an encoded question mark stays in the path:
  // "/a%3Fb?c=1" gives Document "/a?b" and QueryParams "c=1", the latter still encoded.
  r.Document = URLDecode(std::string_view(target).substr(0, q));
  r.QueryParams = q == std::string::npos ? std::string() : target.substr(q + 1);
  r.UnparsedParams = r.QueryParams;
  const THeaderList& h = r.RawHeaders;
  r.Host = h.Values("Host");
  r.UserAgent = h.Values("User-Agent");
  r.Accept = h.Values("Accept");
  r.Referer = h.Values("Referer");
  r.Connection = h.Values("Connection");
  r.ContentType = h.Values("Content-Type");
  r.CharSet = HeaderParam(r.ContentType, "charset");
  // -1 stands for a missing or unreadable length. For a chunked body, ReadBody later stores the
  // decoded size here.
  r.ContentLength = StrToIntDef(h.Values("Content-Length"), -1);
  // Walks the header lines itself because cookies may be spread over several Cookie lines.
  for (int i = 0; i < h.Count(); ++i) {
    if (!SameText(h.Names(i), "Cookie")) continue;
    for (const std::string& c : SplitString(h.ValueFromIndex(i), ";")) {
      std::string t = Trim(c);
      if (!t.empty()) r.Cookies.Add(t);
    }
  }
  std::string auth = h.Values("Authorization");
  if (StartsText("Basic ", auth)) {
    std::string decoded;
    // Credentials that do not decode leave the text empty; no colon is found and the request
    // counts as having none.
    try {
      decoded = TDecoderMIME::DecodeString(Trim(std::string_view(auth).substr(6)));
    } catch (const Exception&) {
    }
    // The first colon divides the two, as a password may contain more: "bob:a:b" gives user "bob"
    // and password "a:b".
    size_t colon = decoded.find(':');
    if (colon != std::string::npos) {
      r.AuthExists = true;
      r.AuthUsername = decoded.substr(0, colon);
      r.AuthPassword = decoded.substr(colon + 1);
    }
  }
  // The peer's address as the context recorded it at accept (no system call per request).
  r.RemoteIP = context->Binding()->PeerIP;
  r.RemotePort = context->Binding()->PeerPort;
  // Needs both the server's setting and the client's wish. WriteHeader may still turn it off.
  r.KeepAlive = KeepAlive && KeepAliveWanted(h, line.Major, line.Minor);
}

void THTTPServer::ReadBody(TContext* context, THTTPRequestInfo& request, const THttpBodyFraming& framing,
                           bool expectContinue) {
  if (framing.Kind == hbkNone) return;
  TIOHandler& io = *context->Connection()->IOHandler();
  // The client may hold its body back until this arrives, so it must go out before the first wait.
  // HandleRequest opens the write buffer later, which keeps this line from being held in it.
  if (expectContinue) io.Write(std::string_view("HTTP/1.1 100 Continue\r\n\r\n"));
  // Owned by the request at once, so the stream is freed if reading the body throws.
  request.FPostStream.reset(DoCreatePostStream(context, request.RawHeaders));
  TStream& dest = *request.FPostStream;
  // A handler may supply a stream that already holds data; the body starts at this position, and
  // the stream returns to it at the end.
  int64_t start = dest.Position();
  // Two limits apply: BodyTimeout bounds one wait for data, BodyTotalTimeout the body as a whole.
  // LLONG_MAX stands for no total limit.
  long long deadline = BodyTotalTimeout > 0 ? SteadyMs() + BodyTotalTimeout : LLONG_MAX;
  auto wait = [&] {
    long long left = deadline - SteadyMs();
    if (left <= 0) throw EReadTimeout();
    int timeout = BodyTimeout > 0 ? BodyTimeout : -1;  // -1: no limit
    // The shorter limit wins: with a BodyTimeout of 30000 and 5000 ms left in total, the wait is
    // 5000. The cap at INT_MAX keeps the cast from overflowing.
    if (deadline != LLONG_MAX && (timeout < 0 || left < timeout)) timeout = static_cast<int>(std::min<long long>(left, INT_MAX));
    if (!WaitForInput(io, timeout)) {
      // A closed peer and a silent one are told apart because HandleRequest answers a timeout with
      // 408, which a closed connection could not receive.
      if (io.ClosedGracefully()) throw EConnClosedGracefully();
      throw EReadTimeout();
    }
  };
  if (framing.Kind == hbkLength) {
    int64_t left = framing.Length;
    while (left > 0) {
      wait();
      // Takes no more than is still owed, at most 1 MiB per step, so bytes of a following
      // pipelined request stay in the buffer.
      std::string data = io.InputBuffer().Extract(static_cast<int>(std::min<int64_t>(left, 1 << 20)));
      dest.WriteString(data);
      left -= static_cast<int64_t>(data.size());
    }
  } else {
    TChunkedDecoder decoder(Limits);
    std::string out;
    while (!decoder.Done()) {
      wait();
      // The data is peeked at and just the used part removed, since the end of the chunks is known
      // only after decoding; what follows belongs to the next request.
      std::string data = io.InputBuffer().Peek();
      size_t used = decoder.Feed(reinterpret_cast<const uint8_t*>(data.data()), data.size(), out);
      io.InputBuffer().Remove(used);
      dest.WriteString(out);
      out.clear();
    }
    request.ContentLength = decoder.Total();
  }
  // Rewound so that the form parser and the handler read from the first body byte.
  dest.SetPosition(start);
}

void THTTPServer::DrainRefusedBody(TContext* context) {
  TIOHandler* io = context->Connection()->IOHandler();
  if (!io) return;
  // A body refused before it was read may still be arriving; closing on it would make the
  // peer's stack answer with a reset that can drop the error answer unread. A little of it is
  // read and dropped first (at most a second and a MiB), as nginx's lingering close does.
  const long long until = SteadyMs() + 1000;
  size_t dropped = 0;
  try {
    // The short wait below lets the time limit and a closed connection be noticed soon, even when
    // nothing arrives.
    while (dropped < (1u << 20) && SteadyMs() < until && !io->ClosedGracefully()) {
      io->CheckForDataOnSource(50);
      dropped += io->InputBuffer().Size();
      io->InputBuffer().Clear();
    }
  } catch (const std::exception&) {
  }
}

// Writes a complete answer directly, without a response object, and announces "Connection: close",
// so the caller must not serve another request afterwards. A failed write is ignored, as the peer
// can no longer be told.
void THTTPServer::SendError(TContext* context, int status, const std::string& text) {
  TIOHandler* io = context->Connection()->IOHandler();
  if (!io) return;
  std::string body = IntToStr(status) + " " + StatusText(status) + "\r\n" + text + "\r\n";
  std::string h = "HTTP/1.1 " + IntToStr(status) + " " + StatusText(status) + "\r\n";
  h += "Date: " + HttpDateNow() + "\r\n";
  if (!ServerSoftware.empty()) h += "Server: " + ServerSoftware + "\r\n";
  h += "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " + IntToStr(static_cast<long long>(body.size())) +
       "\r\nConnection: close\r\n\r\n" + body;
  try {
    io->Write(h);
  } catch (const ENetError&) {
  }
}

void THTTPServer::ReportAccess(const std::string& requestLine, int status, int64_t bytes, int64_t micros,
                               const std::string& peerIP, int peerPort, TContext* context) {
  if (!OnAccess) return;
  THTTPAccess a;
  // Works on the raw line, because refused requests are reported too and may not parse. "GET
  // /a?k=1 HTTP/1.1" gives "GET" and "/a": the query is left out. A line without a method gives
  // "-".
  const size_t sp = requestLine.find(' ');
  a.Method = sp == std::string::npos || sp == 0 ? "-" : requestLine.substr(0, sp);
  if (sp != std::string::npos) {
    const size_t end = requestLine.find(' ', sp + 1);
    a.Target = requestLine.substr(sp + 1, end == std::string::npos ? std::string::npos : end - sp - 1);
    a.Target = a.Target.substr(0, a.Target.find('?'));
  }
  a.Status = status;
  a.Bytes = bytes;
  a.Micros = micros;
  a.PeerIP = peerIP;
  a.PeerPort = peerPort;
  OnAccess(context, a);
}

namespace {

// The peer of a connection, as its context recorded it at accept (no system call per request).
TSockAddress PeerOf(TContext* context) {
  TSockAddress a;
  a.IP = context->Binding()->PeerIP;
  a.Port = context->Binding()->PeerPort;
  return a;
}

}  // namespace

// Serves one request whose head has been read, and gives true when the connection may carry
// another. Errors in the request are answered here and give false; ESilentException and failures
// while writing go on to the caller.
bool THTTPServer::HandleRequest(TContext* context, const std::string& requestLine, const THeaderList& headers) {
  const auto started = std::chrono::steady_clock::now();
  const TSockAddress peer = OnAccess ? PeerOf(context) : TSockAddress();
  auto access = [&](int status, int64_t bytes) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    ReportAccess(requestLine, status, bytes, us.count(), peer.IP, peer.Port, context);
  };
  THTTPRequestInfo request;
  THTTPResponseInfo response;
  request.RawHTTPCommand = requestLine;
  request.RawHeaders = headers;
  try {
    THttpRequestLine line = ParseRequestLine(requestLine, Limits);
    CheckRequestHost(headers, line.Major, line.Minor);
    FillRequest(context, request, line);
    // Decided before the body is invited or read, so a declared length over the limit is refused
    // without waiting for its bytes.
    THttpBodyFraming framing = RequestBodyFraming(headers, Limits);
    std::string expect = headers.Values("Expect");
    if (!expect.empty() && !SameText(expect, "100-continue")) throw EHTTPParseError(417, "Expectation not supported");
    // The interim answer exists from HTTP/1.1 on, so a 1.0 client that sends Expect gets none.
    ReadBody(context, request, framing, !expect.empty() && line.Minor >= 1);
  } catch (const EHTTPParseError& e) {
    SendError(context, e.Status, e.Message());
    // The answer has to be sent first; the drain then gives the peer time to read it before the
    // connection closes.
    DrainRefusedBody(context);
    access(e.Status, 0);
    return false;
  } catch (const EReadTimeout&) {
    SendError(context, 408, "Request body timed out");
    access(408, 0);
    return false;
  }
  if (ParseParams) {
    AddParams(request.Params, request.QueryParams);
    if (request.PostStream() && SameText(HeaderMainValue(request.ContentType), "application/x-www-form-urlencoded")) {
      TStream& s = *request.PostStream();
      int64_t pos = s.Position();
      TBytes b = s.ReadRemaining();
      // The position is put back so that a handler can still read the raw form from the stream.
      s.SetPosition(pos);
      request.FormParams.assign(b.begin(), b.end());
      request.UnparsedParams = request.FormParams;
      AddParams(request.Params, request.FormParams);
    }
  }

  response.FServer = this;
  response.FIO = context->Connection()->IOHandler();
  response.FHead = request.CommandType == hcHEAD;
  response.FKeepAlive = request.KeepAlive;
  TIOHandler& io = *response.FIO;
  // Opened after the body has been read. From here output is gathered until WriteBufferClose, and
  // the catch block below discards what is left when something fails.
  io.WriteBufferOpen(0);
  try {
    if (ApplySession(context, request, response)) {
      try {
        if (request.CommandType == hcGET || request.CommandType == hcHEAD || request.CommandType == hcPOST)
          DoCommandGet(context, request, response);
        else
          DoCommandOther(context, request, response);
      } catch (const ESilentException&) {
        // Passed on without a 500 answer and without OnCommandError; the calling loops treat it as
        // the quiet end of the connection.
        throw;
      } catch (const std::exception& e) {
        if (OnCommandError) OnCommandError(context, request, response, e);
        // Once the head is out, the status can no longer change, so the 500 answer replaces the
        // response just when nothing has been written. It does so after OnCommandError and
        // overrides the status and text set there.
        if (!response.HeaderHasBeenWritten()) {
          response.ResponseNo = 500;
          response.ResponseText.clear();
          // The handler's error text stays on the server (OnCommandError): it may describe internals.
          response.ContentType = "text/plain";
          response.ContentText = "Internal Server Error";
          response.SetContentStream(nullptr);
        }
        response.CloseConnection = true;
      }
    }
    // Also runs after a refused session. For a handler that has already written its content this
    // does nothing.
    response.WriteContent();
    io.WriteBufferClose();
  } catch (...) {
    io.WriteBufferClear();
    throw;
  }
  if (request.FPostStream) {
    bool freeStream = true;
    if (OnDoneWithPostStream) OnDoneWithPostStream(context, request, freeStream);
    // The callback kept the stream by clearing freeStream; release gives up ownership without
    // deleting it.
    if (!freeStream) request.FPostStream.release();
  }
  access(response.ResponseNo, response.BodyBytes());
  return response.FKeepAlive;
}

// Continues from a head that was already read, then serves further requests until one side ends
// the connection. A false result, an idle timeout, a bad head or a silent exception all lead to
// the Disconnect at the end.
void THTTPServer::ExecuteHTTP(TContext* context, const std::string& requestLine, const THeaderList& headers) {
  try {
    bool keep = HandleRequest(context, requestLine, headers);
    while (keep && context->Connection()->Connected()) {
      std::string line;
      THeaderList h;
      try {
        if (!ReadRequestHead(context, line, h, KeepAliveTimeout)) break;
      } catch (const EHTTPParseError& e) {
        SendError(context, e.Status, e.Message());
        break;
      }
      keep = HandleRequest(context, line, h);
    }
  } catch (const ESilentException&) {
  }
  context->Connection()->Disconnect();
}

// Reads the first head itself, with HeadTimeout also bounding the wait for its first byte, and
// disconnects if none comes. Later requests wait under KeepAliveTimeout.
void THTTPServer::ExecuteHTTP(TContext* context) {
  std::string line;
  THeaderList h;
  try {
    if (!ReadRequestHead(context, line, h, HeadTimeout)) {
      context->Connection()->Disconnect();
      return;
    }
  } catch (const EHTTPParseError& e) {
    SendError(context, e.Status, e.Message());
    context->Connection()->Disconnect();
    return;
  } catch (const ESilentException&) {
    context->Connection()->Disconnect();
    return;
  }
  ExecuteHTTP(context, line, h);
}

bool THTTPServer::ExecuteOneHTTP(TContext* context) { return ServeNextRequest(context, HeadTimeout); }

// Serves a single request and leaves closing to the caller: false means the connection is
// finished, whether by idling, an error, a silent exception or a response that does not keep it
// open.
bool THTTPServer::ServeNextRequest(TContext* context, int idleMs) {
  std::string line;
  THeaderList h;
  try {
    if (!ReadRequestHead(context, line, h, idleMs)) return false;
  } catch (const EHTTPParseError& e) {
    SendError(context, e.Status, e.Message());
    return false;
  } catch (const ESilentException&) {
    return false;
  }
  try {
    return HandleRequest(context, line, h) && context->Connection()->Connected();
  } catch (const ESilentException&) {
    return false;
  }
}

bool THTTPServer::DoExecute(TContext* context) {
  // An OnExecute handler replaces the HTTP handling altogether. Otherwise each call serves one
  // request, and the wait for it, the first one included, is bounded by KeepAliveTimeout.
  if (OnExecute) return TTCPServer::DoExecute(context);
  return ServeNextRequest(context, KeepAliveTimeout);
}

}  // namespace qvn::net
