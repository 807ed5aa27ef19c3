/*
 * Runs the authorization server in the foreground: it loads client applications and users from
 * text files, starts a TLS server and waits for a signal. An unreadable or malformed file gives
 * status 2 before any port is opened, a failed start gives 1, and a signalled stop gives 0. The
 * users list is read by a callback held in the auth component, so both live as locals of the
 * function that waits.
 */
#include "Serve.h"

#include <openssl/crypto.h>

#include <csignal>
#include <iostream>

#include "base/qvnBase_Helpers.h"
#include "oauth/qvnHTTP_OAuth2_Server.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"
#include "ServerProgram.h"
#include "server/qvnWebSocket_Server.h"

namespace qvn::tools {

namespace {

volatile std::sig_atomic_t gStopping = 0;

// Only a flag here; the main thread looks at it.
void OnSignal(int) { gStopping = 1; }

// The size test comes first because CRYPTO_memcmp reads a.size() bytes from both sides. For equal
// sizes its running time does not depend on where the bytes differ.
bool SameBytes(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Two lowercase digits per byte, high half first: 0xAF gives "af".
std::string Hex(const TBytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

}  // namespace

int Serve(const TOAuth2ToolOptions& o) {
  TqvnHTTPComponentServer_OAuth2 auth;
  std::string clients;
  try {
    clients = ReadFileToString(o.ClientsFile);
  } catch (const std::exception& e) {
    std::cerr << "qvn-oauth2: cannot read " << o.ClientsFile << ": " << e.what() << "\n";
    return 2;
  }
  int line = 0;
  for (const std::string& raw : SplitString(clients, "\n")) {
    // Blank and comment lines count too, so the number in an error matches the file.
    ++line;
    std::string l = Trim(raw);
    if (l.empty() || l[0] == '#') continue;
    std::vector<std::string> f;
    for (const std::string& w : SplitString(StringReplaceAll(l, "\t", " "), " "))
      if (!w.empty()) f.push_back(w);
    if (f.size() != 4) {
      std::cerr << "qvn-oauth2: " << o.ClientsFile << ":" << line
                << ": expected NAME REDIRECT_URI CLIENT_ID CLIENT_SECRET\n";
      return 2;
    }
    auth.Apps().AddApp(f[0], f[1], f[2], f[3], 3600, true);
  }
  TStringList users;
  if (!o.UsersFile.empty()) {
    try {
      users.SetText(ReadFileToString(o.UsersFile));
    } catch (const std::exception& e) {
      std::cerr << "qvn-oauth2: cannot read " << o.UsersFile << ": " << e.what() << "\n";
      return 2;
    }
  }
  auth.OnOAuth2Authentication = [&users](TqvnWSConnection*, TqvnHTTPOAuth2Request*, const std::string& user,
                                         const std::string& password, bool& ok) {
    int i = users.IndexOfName(user);
    // An unknown or empty user leaves ok as the caller set it.
    if (user.empty() || i < 0) return;
    std::string stored = Trim(users.ValueFromIndex(i));
    // The prefix is 7 characters long; the digest after it is lowercased because Hex writes
    // lowercase.
    if (StartsText("sha256:", stored))
      ok = SameBytes(LowerCase(stored.substr(7)), Hex(qvnGetSHA256(qvnStringToUTF8(password))));
    else
      ok = SameBytes(stored, password);
  };
  TqvnWSHTTPServer server;
  server.SetNotifyEvents(neNoSync);
  server.SetPort(o.Port);
  server.Bindings().Add(o.Bind, o.Port);
  server.SetSSL(true);
  server.SSLOptions()->SetCertFile(o.CertFile);
  server.SSLOptions()->SetKeyFile(o.KeyFile);
  server.Authentication()->SetEnabled(true);
  server.Authentication()->OAuth()->SetOAuth2(&auth);
  try {
    server.SetActive(true);
  } catch (const std::exception& e) {
    std::cerr << "qvn-oauth2: cannot listen on " << o.Bind << ":" << o.Port << ": " << e.what() << "\n";
    return 1;
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  // Asked only after activation, since port 0 is settled when the socket is bound.
  int port = BoundPort(server);
  // An IPv6 address needs brackets before the port: "::1" becomes "[::1]".
  std::string host = o.Bind.find(':') != std::string::npos ? "[" + o.Bind + "]" : o.Bind;
  std::cerr << "qvn-oauth2: authorization server on https://" << host << ":" << port
            << "/qvn/oauth2/auth and /qvn/oauth2/token (authorization_code and refresh_token grants only)"
            << std::endl;
  // The only line on standard output, so a calling script can read the port from there.
  std::cout << "listening port " << port << std::endl;
  while (!gStopping) Sleep(100);
  server.SetActive(false);
  return 0;
}

}  // namespace qvn::tools
