#include "oauth/qvnHTTP_OAuth_Client.h"

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>
#include <vector>

#include "http/qvnHTTP_Helpers.h"
#include "platform/rtl/SysUtils.h"

// POSIX leaves this declaration to the program; passing it on lets the browser inherit the
// environment, such as its display settings.
extern char** environ;

namespace qvn {

// ---------------------------------------------------------------------------------------------
// Options

TqvnHTTPOAuth_AuthorizationServer::TqvnHTTPOAuth_AuthorizationServer() : FScope(std::make_unique<TStringList>()) {}

void TqvnHTTPOAuth_AuthorizationServer::Assign(const TPersistent* Source) {
  if (auto* s = dynamic_cast<const TqvnHTTPOAuth_AuthorizationServer*>(Source)) {
    FAuthURL = s->FAuthURL;
    FTokenURL = s->FTokenURL;
    // Copies the lines into the existing list, so references handed out by Scope() stay valid.
    FScope->Assign(*s->FScope);
    return;
  }
  TPersistent::Assign(Source);
}

std::string TqvnHTTPOAuth_AuthorizationServer::GetScopeUnEncoded() const {
  std::string out;
  for (int i = 0; i < FScope->Count(); ++i) {
    std::string line = Trim((*FScope)[i]);
    // Lines "openid", "", "email" give "openid", then "openid ", then "openid  email".
    if (out.empty())
      out = line;
    else
      out += " " + line;
  }
  return out;
}

std::string TqvnHTTPOAuth_AuthorizationServer::GetScope() const { return URLEncode(GetScopeUnEncoded()); }

TqvnHTTPOAuth_LocalServerOptions::TqvnHTTPOAuth_LocalServerOptions()
    : FSSLOptions(std::make_unique<TqvnHTTPOAuthSSL_Options>()) {}
TqvnHTTPOAuth_LocalServerOptions::~TqvnHTTPOAuth_LocalServerOptions() = default;

TqvnHTTPOAuthLogFile& TqvnHTTPOAuth_LocalServerOptions::LogOptions() {
  if (!FLogOptions) FLogOptions = std::make_unique<TqvnHTTPOAuthLogFile>();
  return *FLogOptions;
}

void TqvnHTTPOAuth_LocalServerOptions::Assign(const TPersistent* Source) {
  if (auto* s = dynamic_cast<const TqvnHTTPOAuth_LocalServerOptions*>(Source)) {
    FIP = s->FIP;
    FRedirectURL = s->FRedirectURL;
    FPort = s->FPort;
    FSSL = s->FSSL;
    FSSLOptions->Assign(*s->FSSLOptions);
    // A source whose log options were never created leaves this object's log settings as they are.
    if (s->FLogOptions) LogOptions().Assign(*s->FLogOptions);
    return;
  }
  TPersistent::Assign(Source);
}

std::string TqvnHTTPOAuth_LocalServerOptions::GetURL() const {
  if (!FRedirectURL.empty()) return FRedirectURL;
  return std::string(FSSL ? "https://" : "http://") + FIP + ":" + IntToStr(FPort);
}

// ---------------------------------------------------------------------------------------------
// Browser

bool OpenWebBrowser(const std::string& aURL, const std::string& aCommand) {
  if (aCommand.empty() || aURL.empty()) return false;
  std::vector<std::string> args{aCommand, aURL};
  // These pointers refer into args, so args must not change or go away before the spawn; the null
  // ends the list.
  std::vector<char*> argv{args[0].data(), args[1].data(), nullptr};
  pid_t pid = -1;
  // No shell: the URL carries outside text (the state, the scope) and must stay one argument.
  if (posix_spawnp(&pid, aCommand.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    // waitpid gives 0 while the child runs. A non-zero exit code or death by a signal counts as
    // failure.
    if (r == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (r < 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Still running: it has the URL; reap it whenever it ends.
  std::thread([pid] {
    // The pid is captured by value because this thread outlives the call.
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Component

TqvnHTTPComponentClient_OAuth::TqvnHTTPComponentClient_OAuth(TComponent* AOwner)
    : TqvnHTTPComponentClientAuthToken_Base(AOwner),
      FAuthorizationServerOptions(std::make_unique<TqvnHTTPOAuth_AuthorizationServer>()),
      FLocalServerOptions(std::make_unique<TqvnHTTPOAuth_LocalServerOptions>()) {}

TqvnHTTPComponentClient_OAuth::~TqvnHTTPComponentClient_OAuth() {
  // Stopping comes first so that the helper finds no connections left to wait for. The join is
  // required because the helper uses this object, and destroying a joinable std::thread terminates
  // the program.
  StopLocalServer();
  JoinStopper();
}

void TqvnHTTPComponentClient_OAuth::ApplyLog() {
  TqvnHTTPOAuthLogFile& log = FLocalServerOptions->LogOptions();
  FHTTPServer->LogFile()->SetEnabled(log.Enabled());
  FHTTPServer->LogFile()->SetFileName(log.FileName());
}

bool TqvnHTTPComponentClient_OAuth::StartLocalServer() {
  // Must come before FServerLock is taken: the helper needs that lock to finish, so joining under
  // it would deadlock. Without the join, a stop still pending could close the listener just
  // started.
  JoinStopper();
  std::lock_guard<std::mutex> g(FServerLock);
  if (!FHTTPServer) {
    FHTTPServer = std::make_unique<TqvnWSHTTPServer>();
    // The redirect is answered in the connection's own thread, whatever the application runs.
    FHTTPServer->SetNotifyEvents(neNoSync);
    FHTTPServer->OnCommandGet = [this](net::TContext* c, net::THTTPRequestInfo& rq, net::THTTPResponseInfo& rs) {
      DoLocalServerRequest(c, rq, rs);
    };
    FHTTPServer->OnCommandOther = FHTTPServer->OnCommandGet;
  }
  ApplyLog();
  // An active listener takes over only the log settings; a changed address, port or SSL setting
  // waits for the next stop and start.
  if (FHTTPServer->Active()) return true;
  TqvnHTTPOAuth_LocalServerOptions& o = *FLocalServerOptions;
  FHTTPServer->SetPort(o.Port());
  FHTTPServer->SetSSL(o.SSL());
  FHTTPServer->SetSSLOptions(&o.SSLOptions());
  FHTTPServer->Bindings().Clear();
  FHTTPServer->Bindings().Add(o.IP(), o.SSL() ? o.SSLOptions().Port() : o.Port());
  try {
    FHTTPServer->SetActive(true);
  } catch (...) {
    // A failed start leaves no binding behind, and the caller still gets the original exception.
    FHTTPServer->Bindings().Clear();
    throw;
  }
  return FHTTPServer->Active();
}

void TqvnHTTPComponentClient_OAuth::StopLocalServer() {
  std::lock_guard<std::mutex> g(FServerLock);
  if (FHTTPServer && FHTTPServer->Active()) {
    FHTTPServer->SetActive(false);
    FHTTPServer->Bindings().Clear();
  }
}

void TqvnHTTPComponentClient_OAuth::Stop() { StopLocalServer(); }

int TqvnHTTPComponentClient_OAuth::LocalServerBoundPort() {
  std::lock_guard<std::mutex> g(FServerLock);
  if (!FHTTPServer || !FHTTPServer->Active() || FHTTPServer->Bindings().Count() == 0) return 0;
  return FHTTPServer->Bindings()[0].BoundPort();
}

std::string TqvnHTTPComponentClient_OAuth::LocalRedirectURL() {
  TqvnHTTPOAuth_LocalServerOptions& o = *FLocalServerOptions;
  int asked = o.SSL() ? o.SSLOptions().Port() : o.Port();
  int bound = asked == 0 && o.RedirectURL().empty() ? LocalServerBoundPort() : 0;
  if (bound == 0) return o.GetURL();
  return std::string(o.SSL() ? "https://" : "http://") + o.IP() + ":" + IntToStr(bound);
}

void TqvnHTTPComponentClient_OAuth::StopLocalServerLater() {
  // The listener cannot stop from one of its own connection threads (stopping waits for them).
  std::lock_guard<std::mutex> g(FStopperLock);
  if (FStopper.joinable()) return;
  FStopper = std::thread([this] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> g(FServerLock);
        if (!FHTTPServer || FHTTPServer->Count() == 0) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Not the virtual call: the component may be in its destructors by now, which wait for
    // this thread only once the derived parts are gone.
    TqvnHTTPComponentClient_OAuth::StopLocalServer();
  });
}

void TqvnHTTPComponentClient_OAuth::JoinStopper() {
  std::thread t;
  {
    std::lock_guard<std::mutex> g(FStopperLock);
    // Only the move is done under the lock. The helper may be waiting for a connection thread that
    // is itself inside StopLocalServerLater, so joining with FStopperLock held could deadlock.
    t = std::move(FStopper);
  }
  if (t.joinable()) t.join();
}

}  // namespace qvn
