/*
 * Keeps the registries of client applications and external providers, and finds their entries by
 * name, client id or request line. The registries and each provider's client list are created on
 * first use under a mutex, while their contents are guarded by the lists' own locks. Registration
 * holds the list lock from the name check to the insertion. For a sign-in, FindProvider maps a
 * request to a provider, and that provider's GetClient supplies an OAuth 2.0 client configured
 * from its fields.
 */
#include "oauth/qvnHTTP_OAuth_Server.h"

#include "base/qvnBase_Helpers.h"
#include "platform/net/Uri.h"
#include "platform/rtl/CodePages.h"

namespace qvn {

// The list owns the new object and the caller only borrows the pointer. Every field is set before
// AddItem, so a thread that finds the application in the list sees it complete.
TqvnHTTPOAuthApp* TqvnHTTPOAuthApps::AddApp(const std::string& aName, const std::string& aRedirectURI,
                                            const std::string& aClientId, const std::string& aClientSecret,
                                            int32_t aExpiresIn, bool aRefreshToken) {
  auto* app = new TqvnHTTPOAuthApp();
  app->SetAppName(aName);
  app->RedirectURI = aRedirectURI;
  app->ClientId = aClientId;
  app->ClientSecret = aClientSecret;
  app->ExpiresIn = aExpiresIn;
  app->RefreshToken = aRefreshToken;
  AddItem(app);
  return app;
}

TqvnHTTPOAuthProvider::TqvnHTTPOAuthProvider() = default;
TqvnHTTPOAuthProvider::~TqvnHTTPOAuthProvider() = default;

std::string TqvnHTTPOAuthProvider::CallbackQuery() const {
  net::TURI uri(CallbackURL);
  std::string path = uri.Path + uri.Document;
  if (path.empty()) path = "/";
  return uri.Params.empty() ? path : path + "?" + uri.Params;
}

TqvnHTTPOAuthProviderClients& TqvnHTTPOAuthProvider::Clients() {
  std::lock_guard<std::mutex> g(FClientsLock);
  if (!FClients) FClients = std::make_unique<TqvnHTTPOAuthProviderClients>();
  return *FClients;
}

TqvnHTTPOAuthProviderClient* TqvnHTTPOAuthProvider::GetClient(const std::string& aName, bool aCreateIfNotExists) {
  // Clients() locks FClientsLock itself and the mutex is not recursive, so this call has to come
  // before the lock below.
  TqvnHTTPOAuthProviderClients& clients = Clients();
  // Held from the lookup to the insertion, so two threads asking for the same new name get the
  // same client.
  std::lock_guard<std::mutex> g(FClientsLock);
  if (TqvnHTTPOAuthProviderClient* c = clients.GetClient(aName)) return c;
  if (!aCreateIfNotExists) return nullptr;
  auto* item = new TqvnHTTPOAuthProviderClient();
  item->SetID(aName);
  TqvnHTTPComponentClient_OAuth2& c = item->Client();
  c.OAuth2Options().SetClientId(ClientId);
  c.OAuth2Options().SetClientSecret(ClientSecret);
  c.AuthorizationServerOptions().SetAuthURL(AuthorizeURL);
  c.AuthorizationServerOptions().SetTokenURL(TokenURL);
  // The provider's text with one scope per line becomes the list that GetScopeUnEncoded later
  // joins with blanks.
  c.AuthorizationServerOptions().Scope().SetText(Scope);
  // With a redirect URL set, GetURL returns it in place of the address built from the listener's
  // IP and port.
  c.LocalServerOptions().SetRedirectURL(CallbackURL);
  // Added only once configured; from here on the list owns the item.
  clients.AddItem(item);
  return item;
}

// The list owns its clients, so a pointer obtained earlier from GetClient must not be used after
// its client is deleted.
bool TqvnHTTPOAuthProvider::DeleteProviderClient(const std::string& aName) { return Clients().DeleteItem(aName); }

TqvnHTTPOAuthProvider* TqvnHTTPOAuthProviders::AddProvider(const std::string& aName, const std::string& aClientId,
                                                           const std::string& aClientSecret,
                                                           const std::string& aAuthorizeURL,
                                                           const std::string& aTokenURL, const std::string& aScope,
                                                           const std::string& aURL, const std::string& aCallbackURL) {
  auto* p = new TqvnHTTPOAuthProvider();
  p->SetProviderName(aName);
  p->ClientId = aClientId;
  p->ClientSecret = aClientSecret;
  p->AuthorizeURL = aAuthorizeURL;
  p->TokenURL = aTokenURL;
  p->Scope = aScope;
  p->URL = aURL;
  p->CallbackURL = aCallbackURL;
  AddItem(p);
  return p;
}

TqvnHTTPComponentServer_OAuth::TqvnHTTPComponentServer_OAuth(TComponent* AOwner)
    : TqvnWSServerValidator_Base(AOwner) {}
TqvnHTTPComponentServer_OAuth::~TqvnHTTPComponentServer_OAuth() = default;

TqvnHTTPOAuthApps& TqvnHTTPComponentServer_OAuth::Apps() {
  // Covers only the creation of the list. The list is not replaced afterwards, so the returned
  // reference lasts as long as this component.
  std::lock_guard<std::mutex> g(FListsLock);
  if (!FApps) FApps = std::make_unique<TqvnHTTPOAuthApps>();
  return *FApps;
}

TqvnHTTPOAuthProviders& TqvnHTTPComponentServer_OAuth::Providers() {
  std::lock_guard<std::mutex> g(FListsLock);
  if (!FProviders) FProviders = std::make_unique<TqvnHTTPOAuthProviders>();
  return *FProviders;
}

bool TqvnHTTPComponentServer_OAuth::RegisterApp(const std::string& aName, const std::string& aRedirectURI,
                                                std::string& ClientId, std::string& ClientSecret) {
  TqvnHTTPOAuthApps& apps = Apps();
  // Keeps the check and the insertion together, so two threads cannot both register the same name.
  // GetItem and AddApp are called while this lock is held, so they must be able to run under it.
  TqvnThreadListLock lock(apps);
  if (apps.GetItem(aName)) return false;
  ClientId = qvnNewGuid();
  ClientSecret = qvnNewGuid();
  apps.AddApp(aName, aRedirectURI, ClientId, ClientSecret, 3600, true);
  return true;
}

bool TqvnHTTPComponentServer_OAuth::UnRegisterApp(const std::string& aName) { return Apps().RemoveApp(aName); }

TqvnHTTPOAuthApp* TqvnHTTPComponentServer_OAuth::GetApp(const std::string& aName) {
  // The cast relies on the list holding nothing but TqvnHTTPOAuthApp objects, which is what AddApp
  // puts there.
  return static_cast<TqvnHTTPOAuthApp*>(Apps().GetItem(aName));
}

TqvnHTTPOAuthApp* TqvnHTTPComponentServer_OAuth::GetAppByClientId(const std::string& aClientId) {
  TqvnHTTPOAuthApps& apps = Apps();
  TqvnThreadListLock lock(apps);
  TqvnPointerList& items = lock.Items();
  // Runs from the newest entry back. The index is unsigned, so it is tested before it is
  // decremented: three items give 2, 1, 0, and an empty list ends at once.
  for (size_t i = items.size(); i-- > 0;) {
    // The entries are untyped pointers to TObject, so the cast goes back to TObject first and only
    // then down to the application.
    auto* app = static_cast<TqvnHTTPOAuthApp*>(static_cast<TObject*>(items[i]));
    if (app->ClientId == aClientId) return app;
  }
  return nullptr;
}

bool TqvnHTTPComponentServer_OAuth::RegisterProvider(const std::string& aName, const std::string& aClientId,
                                                     const std::string& aClientSecret,
                                                     const std::string& aAuthorizeURL, const std::string& aTokenURL,
                                                     const std::string& aScope, const std::string& aURL,
                                                     const std::string& aCallbackURL) {
  TqvnHTTPOAuthProviders& providers = Providers();
  // As in RegisterApp, one lock spans the name check and the insertion.
  TqvnThreadListLock lock(providers);
  if (providers.GetItem(aName)) return false;
  providers.AddProvider(aName, aClientId, aClientSecret, aAuthorizeURL, aTokenURL, aScope, aURL, aCallbackURL);
  return true;
}

bool TqvnHTTPComponentServer_OAuth::UnRegisterProvider(const std::string& aName) {
  return Providers().RemoveProvider(aName);
}

TqvnHTTPOAuthProvider* TqvnHTTPComponentServer_OAuth::FindProvider(const TStringList& aHeaders, bool aCallback) {
  TqvnHTTPOAuthProviders& providers = Providers();
  TqvnThreadListLock lock(providers);
  for (void* p : lock.Items()) {
    auto* provider = static_cast<TqvnHTTPOAuthProvider*>(static_cast<TObject*>(p));
    std::string path = aCallback ? provider->CallbackQuery() : provider->URL;
    // An empty URL would make the mask "*GET**", which matches any GET line, so a provider without
    // a login URL is skipped.
    if (path.empty()) continue;
    std::string mask = "*GET*" + path + "*";
    for (int i = 0; i < aHeaders.Count(); ++i)
      if (MatchesMask(aHeaders[i], mask)) return provider;
  }
  return nullptr;
}

TqvnHTTPOAuthProvider* TqvnHTTPComponentServer_OAuth::GetProviderByLoginRequest(const TStringList& aHeaders) {
  return FindProvider(aHeaders, false);
}

TqvnHTTPOAuthProvider* TqvnHTTPComponentServer_OAuth::GetProviderByCallbackRequest(const TStringList& aHeaders) {
  return FindProvider(aHeaders, true);
}

// Empties the list but keeps the list object, so references from Providers() remain usable.
void TqvnHTTPComponentServer_OAuth::ClearProviders() { Providers().Clear(); }

}  // namespace qvn
