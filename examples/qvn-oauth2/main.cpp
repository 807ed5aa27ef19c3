// qvn-oauth2: OAuth 2.0 from the command line with the library's OAuth components: the client
// credentials grant, the authorization code grant with a local redirect listener, and an
// authorization server.
#include <condition_variable>
#include <iostream>
#include <mutex>

#include "Options.h"
#include "Serve.h"
#include "oauth/qvnHTTP_OAuth2_Client.h"
#include "platform/net/NetExceptions.h"
#include "platform/net/Uri.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"

using namespace qvn;

namespace {

enum TExit { exOk = 0, exFailed = 1, exUsage = 2, exUnreachable = 3 };

// What the grant ended with.
struct TOutcome {
  std::mutex Lock;
  std::condition_variable Done;
  bool Finished = false;
  std::string Body, Error;
  int Exit = exOk;
};

// A request that got no answer from the token endpoint, said as what it is: a TLS failure or an
// unreachable endpoint, with the host, port and reason (never the OAuth error "invalid_request").
std::string LocalFailure(const std::string& aURL, const std::exception& E) {
  net::TURI uri(aURL);
  std::string host = uri.Host.find(':') != std::string::npos ? "[" + uri.Host + "]" : uri.Host;
  std::string target = host + ":" + std::to_string(uri.PortNumber());
  std::string reason = StringReplaceAll(E.what(), "\n", " ");  // one line per error
  if (dynamic_cast<const net::ESSLError*>(&E))
    return "TLS failure with " + target + " (token endpoint " + aURL + "): " + reason;
  return "cannot reach the token endpoint " + aURL + " at " + target + ": " + reason;
}

// The error the token endpoint answered, with a hint where the answer alone would puzzle.
std::string EndpointError(const std::string& aError, const std::string& aDescription) {
  std::string text = aDescription.empty() ? aError : aError + ": " + aDescription;
  if (aError == "unsupported_grant_type")
    text += " (this token endpoint does not serve the grant asked for; qvn-oauth2 serve grants authorization_code "
            "and refresh_token only)";
  return text;
}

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
  // Port 0: the listener takes any free port and the redirect URI names the one it got.
  c.LocalServerOptions().SetPort(o.Port > 0 ? o.Port : 0);
  TOutcome out;
  auto finish = [&out](const std::string* body, const std::string* error, int exit) {
    std::lock_guard<std::mutex> g(out.Lock);
    if (out.Finished) return;
    if (body) out.Body = *body;
    if (error) out.Error = *error;
    out.Exit = exit;
    out.Finished = true;
    out.Done.notify_all();
  };
  c.OnAfterAccessToken = [&](TObject*, const std::string&, const std::string&, const std::string&,
                             const std::string&, const std::string&, const std::string& raw, bool& handled) {
    handled = true;  // no refresh timer: the tool ends with the answer
    finish(&raw, nullptr, exOk);
  };
  // Comes before the error event that follows a request without an answer, so it wins.
  c.OnRequestFailed = [&](TObject*, const std::string& url, const std::exception& e) {
    std::string text = LocalFailure(url, e);
    finish(nullptr, &text, exUnreachable);
  };
  c.OnAuthTokenError = [&](TObject*, const std::string& e, const std::string& d, const std::string&) {
    std::string text = EndpointError(e, d);
    finish(nullptr, &text, exFailed);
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
    if (!out.Done.wait_for(g, std::chrono::seconds(o.TimeoutSeconds), [&] { return out.Finished; })) {
      std::cerr << "qvn-oauth2: no sign-in within " << o.TimeoutSeconds << " seconds\n";
      g.unlock();
      c.Stop();
      return exFailed;
    }
  }
  c.Stop();
  if (!out.Error.empty()) {
    std::cerr << "qvn-oauth2: " << out.Error << "\n";
    return out.Exit;
  }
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
