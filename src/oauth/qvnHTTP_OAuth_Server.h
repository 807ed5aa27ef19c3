// TqvnHTTPComponentServer_OAuth: the base of the server-side OAuth components. It keeps, in
// memory, the client applications that may ask the authorization server (qvnHTTP_OAuth2_Server.h)
// for tokens, and the external OAuth 2.0 providers through which the provider server signs users
// in, each with the OAuth 2.0 client instances of the sign-ins in progress.
//
//   TqvnHTTPComponentServer_OAuth2 auth;             // a descendant
//   std::string id, secret;
//   auth.RegisterApp("Orders", "https://orders.example/cb", id, secret);   // new random id/secret
//   auth.RegisterProvider("acme", "client", "secret", "https://acme/authorize", "https://acme/token",
//                         "openid", "/login/acme", "https://me.example/cb/acme");
//
// Every list is a locked queue owning its items, keyed by the item's name. Lookups hold the lock
// only for their scan: an item handed out is used after it is released, so removing an item while
// another thread uses it is the caller's business.
#pragma once
#include <memory>
#include <string>

#include "base/qvnWebSocket_Classes_Queues.h"
#include "oauth/qvnHTTP_OAuth2_Client.h"
#include "platform/rtl/StringList.h"
#include "server/qvnWebSocket_Server_Validators.h"

namespace qvn {

// One client application registered with the OAuth servers.
class TqvnHTTPOAuthApp : public TqvnQueueItemBase {
 public:
  std::string AppName() const { return ID(); }
  void SetAppName(const std::string& v) { SetID(v); }
  std::string ClientId, ClientSecret, RedirectURI;
  int32_t ExpiresIn = 3600;
  bool RefreshToken = true;
};

// The registry of client applications.
class TqvnHTTPOAuthApps : public TqvnQueueBase {
 public:
  TqvnHTTPOAuthApps() { SetOwnObjects(true); }
  // Appends an application without checking the name.
  TqvnHTTPOAuthApp* AddApp(const std::string& aName, const std::string& aRedirectURI, const std::string& aClientId,
                           const std::string& aClientSecret, int32_t aExpiresIn, bool aRefreshToken);
  bool RemoveApp(const std::string& aName) { return DeleteItem(aName); }
};

// One sign-in in progress through a provider: its OAuth 2.0 client.
class TqvnHTTPOAuthProviderClient : public TqvnQueueItemBase {
 public:
  TqvnHTTPOAuthProviderClient() : FClient(std::make_unique<TqvnHTTPComponentClient_OAuth2>()) {}
  TqvnHTTPComponentClient_OAuth2& Client() { return *FClient; }

 private:
  std::unique_ptr<TqvnHTTPComponentClient_OAuth2> FClient;
};

// The client records of the external providers, looked up by name.
class TqvnHTTPOAuthProviderClients : public TqvnQueueBase {
 public:
  TqvnHTTPOAuthProviderClients() { SetOwnObjects(true); }
  TqvnHTTPOAuthProviderClient* GetClient(const std::string& aName) {
    return static_cast<TqvnHTTPOAuthProviderClient*>(GetItem(aName));
  }
};

// One external OAuth 2.0 provider users can sign in with.
class TqvnHTTPOAuthProvider : public TqvnQueueItemBase {
 public:
  TqvnHTTPOAuthProvider();
  ~TqvnHTTPOAuthProvider() override;
  std::string ProviderName() const { return ID(); }
  void SetProviderName(const std::string& v) { SetID(v); }
  std::string AuthorizeURL, TokenURL, ClientId, ClientSecret, URL, CallbackURL;
  // One scope per line.
  std::string Scope;
  // The path of CallbackURL, then "?" and its query when it has one.
  std::string CallbackQuery() const;

  // The client named aName; with aCreateIfNotExists a new one configured from the provider
  // (client id and secret, endpoints, scopes, CallbackURL as redirect URL) when there is none.
  TqvnHTTPOAuthProviderClient* GetClient(const std::string& aName, bool aCreateIfNotExists);
  bool DeleteProviderClient(const std::string& aName);
  TqvnHTTPOAuthProviderClients& Clients();

 private:
  std::mutex FClientsLock;  // creation of FClients and get-or-create
  std::unique_ptr<TqvnHTTPOAuthProviderClients> FClients;
};

// The registry of external providers.
class TqvnHTTPOAuthProviders : public TqvnQueueBase {
 public:
  TqvnHTTPOAuthProviders() { SetOwnObjects(true); }
  TqvnHTTPOAuthProvider* AddProvider(const std::string& aName, const std::string& aClientId,
                                     const std::string& aClientSecret, const std::string& aAuthorizeURL,
                                     const std::string& aTokenURL, const std::string& aScope, const std::string& aURL,
                                     const std::string& aCallbackURL);
  TqvnHTTPOAuthProvider* GetProvider(const std::string& aName) {
    return static_cast<TqvnHTTPOAuthProvider*>(GetItem(aName));
  }
  bool RemoveProvider(const std::string& aName) { return DeleteItem(aName); }
};

// The base of the OAuth server components: the application and provider registries.
class TqvnHTTPComponentServer_OAuth : public TqvnWSServerValidator_Base {
 public:
  explicit TqvnHTTPComponentServer_OAuth(TComponent* AOwner = nullptr);
  ~TqvnHTTPComponentServer_OAuth() override;

  // Created on first read.
  TqvnHTTPOAuthApps& Apps();
  TqvnHTTPOAuthProviders& Providers();

  // False when an application of that name exists (ClientId and ClientSecret untouched);
  // otherwise both become new random 32-digit upper-case identifiers and the application is
  // added with ExpiresIn 3600 and RefreshToken on.
  bool RegisterApp(const std::string& aName, const std::string& aRedirectURI, std::string& ClientId,
                   std::string& ClientSecret);
  bool UnRegisterApp(const std::string& aName);
  TqvnHTTPOAuthApp* GetApp(const std::string& aName);
  // The last application added with exactly that client id, or nullptr.
  TqvnHTTPOAuthApp* GetAppByClientId(const std::string& aClientId);

  bool RegisterProvider(const std::string& aName, const std::string& aClientId, const std::string& aClientSecret,
                        const std::string& aAuthorizeURL, const std::string& aTokenURL, const std::string& aScope,
                        const std::string& aURL, const std::string& aCallbackURL);
  bool UnRegisterProvider(const std::string& aName);
  // The first provider whose URL (login) or CallbackQuery (callback) a GET request line of the
  // headers matches as "*GET*<path>*" (wildcards, letter case ignored), or nullptr.
  TqvnHTTPOAuthProvider* GetProviderByLoginRequest(const TStringList& aHeaders);
  TqvnHTTPOAuthProvider* GetProviderByCallbackRequest(const TStringList& aHeaders);
  void ClearProviders();

 private:
  TqvnHTTPOAuthProvider* FindProvider(const TStringList& aHeaders, bool aCallback);
  std::mutex FListsLock;  // creation on first read
  std::unique_ptr<TqvnHTTPOAuthApps> FApps;
  std::unique_ptr<TqvnHTTPOAuthProviders> FProviders;
};

}  // namespace qvn
