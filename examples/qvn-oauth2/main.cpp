// qvn-oauth2: OAuth 2.0 from the command line with the library's OAuth components: the client
// credentials grant, the authorization code grant with a local redirect listener, and an
// authorization server.
#include <condition_variable>
#include <iostream>
#include <mutex>

#include "Options.h"
#include "Serve.h"
#include "oauth/qvnHTTP_OAuth2_Client.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"
#include "FreePort.h"

using namespace qvn;

namespace {

enum TExit { exOk = 0, exFailed = 1, exUsage = 2 };

// What the grant ended with.
struct TOutcome {
  // Guards the fields below while callbacks may still write them; Done is signalled once Finished
  // is set.
  std::mutex Lock;
  std::condition_variable Done;
  bool Finished = false;
  std::string Body, Error;
};

// A secret file wins over the secret given directly. Only line ends at the end of the file are
// dropped, so "abc\r\n" gives "abc" while spaces stay part of the secret. False means the file
// could not be read and the reason is already printed.
bool ClientSecret(const tools::TOAuth2ToolOptions& o, std::string& secret) {
  if (!o.ClientSecretFile.empty()) {
    try {
      secret = ReadFileToString(o.ClientSecretFile);
    } catch (const std::exception& e) {
      std::cerr << "qvn-oauth2: cannot read " << o.ClientSecretFile << ": " << e.what() << "\n";
      return false;
    }
    while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
    return true;
  }
  secret = o.ClientSecret;
  return true;
}

// Starts the grant, then sleeps on out until a callback calls finish or the timeout passes. The
// callbacks only record the outcome; the result is printed here after the client has stopped.
int RunGrant(const tools::TOAuth2ToolOptions& o) {
  TqvnHTTPComponentClient_OAuth2 c;
  std::string secret;
  if (!ClientSecret(o, secret)) return exUsage;
  c.AuthorizationServerOptions().SetAuthURL(o.AuthURL);
  c.AuthorizationServerOptions().SetTokenURL(o.TokenURL);
  for (const std::string& s : o.Scopes) c.AuthorizationServerOptions().Scope().Add(s);
  c.OAuth2Options().SetClientId(o.ClientId);
  c.OAuth2Options().SetClientSecret(secret);
  c.OAuth2Options().SetGrantType(o.Command == "code" ? auth2Code : auth2ClientCredentials);
  c.HTTPClientOptions().TLSOptions().SetRootCertFile(o.CACert);
  c.HTTPClientOptions().TLSOptions().SetVerifyCertificate(!o.Insecure);
  c.SetWebBrowserCommand(o.Browser);
  // Port 0 is replaced by a concrete free port before the listener is configured.
  int port = o.Port != 0 ? o.Port : tools::FreeLocalPort();
  c.LocalServerOptions().SetPort(port);
  TOutcome out;
  auto finish = [&out](const std::string* body, const std::string* error) {
    std::lock_guard<std::mutex> g(out.Lock);
    // The first outcome wins; a later token or error must not overwrite what the waiting thread is
    // about to read.
    if (out.Finished) return;
    if (body) out.Body = *body;
    if (error) out.Error = *error;
    out.Finished = true;
    out.Done.notify_all();
  };
  c.OnAfterAccessToken = [&](TObject*, const std::string&, const std::string&, const std::string&,
                             const std::string&, const std::string&, const std::string& raw, bool& handled) {
    handled = true;  // no refresh timer: the tool ends with the answer
    finish(&raw, nullptr);
  };
  c.OnAuthTokenError = [&](TObject*, const std::string& e, const std::string& d, const std::string&) {
    // The description is appended only when there is one: "invalid_grant" with "expired" gives
    // "invalid_grant: expired".
    std::string text = d.empty() ? e : e + ": " + d;
    finish(nullptr, &text);
  };
  c.OnBeforeAuthorizeCode = [&](TObject*, std::string& url, bool& handled) {
    handled = true;
    std::cerr << "Open this URL in your browser to sign in:\n" << url << std::endl;
    if (!o.NoBrowser && !OpenWebBrowser(url, o.Browser))
      std::cerr << "qvn-oauth2: no browser could be started; open the URL yourself" << std::endl;
  };
  try {
    c.Start();
  } catch (const std::exception& e) {
    std::cerr << "qvn-oauth2: " << e.what() << "\n";
    return exFailed;
  }
  {
    std::unique_lock<std::mutex> g(out.Lock);
    // The predicate is tested before sleeping, so an answer that came during Start is not missed,
    // and a spurious wake-up does not end the wait.
    if (!out.Done.wait_for(g, std::chrono::seconds(o.TimeoutSeconds), [&] { return out.Finished; })) {
      std::cerr << "qvn-oauth2: no sign-in within " << o.TimeoutSeconds << " seconds\n";
      // Released before Stop, since a callback entering finish meanwhile needs the same lock.
      g.unlock();
      c.Stop();
      return exFailed;
    }
  }
  c.Stop();
  // Read without the lock: Finished is set by now, and finish changes nothing after that.
  if (!out.Error.empty()) {
    std::cerr << "qvn-oauth2: " << out.Error << "\n";
    return exFailed;
  }
  // Only the raw token answer goes to standard output; prompts and errors use standard error, so
  // the output can be piped.
  std::cout << out.Body << std::endl;
  return exOk;
}

}  // namespace

int main(int argc, char** argv) {
  tools::TOAuth2ToolOptions o;
  std::string error = tools::ParseOptions(argc, argv, o);
  if (!error.empty()) {
    std::cerr << "qvn-oauth2: " << error << "\nTry 'qvn-oauth2 --help'.\n";
    return exUsage;
  }
  if (o.Help) {
    std::cout << tools::UsageText();
    return exOk;
  }
  if (o.Command == "serve") return tools::Serve(o);
  return RunGrant(o);
}
