// The component bases of the HTTP side: clients, token producers (OAuth and JWT clients) and
// servers.
#pragma once
#include <functional>
#include <string>

#include "base/qvnBase_Classes.h"

namespace qvn {

using TqvnOnAuthToken = std::function<void(TObject* Sender, const std::string& TokenType, const std::string& Token,
                                           const std::string& Data)>;
using TqvnOnAuthTokenError = std::function<void(TObject* Sender, const std::string& Error,
                                                const std::string& ErrorDescription, const std::string& Data)>;

// The root of the HTTP-side components.
class TqvnHTTPComponent_Base : public TqvnComponent_Base {
 public:
  using TqvnComponent_Base::TqvnComponent_Base;
};

// The root of components that make HTTP requests.
class TqvnHTTPComponentClient_Base : public TqvnHTTPComponent_Base {
 public:
  using TqvnHTTPComponent_Base::TqvnHTTPComponent_Base;
};

// Base of the components that hand out access tokens (OAuth 2.0 and JWT clients). The HTTP
// client holds such a component by reference, installs its own handlers in the two events,
// calls StartAuthToken and waits for one of the events.
class TqvnHTTPComponentClientAuthToken_Base : public TqvnHTTPComponentClient_Base {
 public:
  using TqvnHTTPComponentClient_Base::TqvnHTTPComponentClient_Base;

  TqvnOnAuthToken OnAuthToken;
  TqvnOnAuthTokenError OnAuthTokenError;

  // Begins fetching a token; it ends in OnAuthToken or OnAuthTokenError, possibly from another
  // thread. Token components implement it with their Start operation.
  virtual void StartAuthToken() {}
  // Ends what StartAuthToken began (an OAuth client stops its flow and refresh timer). Empty here.
  virtual void StopAuthToken() {}
  // Seconds after which a token of this component must be fetched again (the JWT client's
  // JWTOptions.RefreshTokenAfter); 0 for components whose tokens do not expire here.
  virtual int AuthTokenRefreshAfter() const { return 0; }

 protected:
  // Raise the events, when assigned, with this component as Sender and the texts unchanged.
  virtual void DoAuthTokenEvent(const std::string& TokenType, const std::string& Token, const std::string& Data);
  virtual void DoAuthTokenErrorEvent(const std::string& Error, const std::string& ErrorDescription,
                                     const std::string& Data);
};

// The root of components that answer on the server side.
class TqvnHTTPComponentServer_Base : public TqvnHTTPComponent_Base {
 public:
  using TqvnHTTPComponent_Base::TqvnHTTPComponent_Base;
};

// The root of server-side components that check the tokens clients present.
class TqvnHTTPComponentServerAuthToken_Base : public TqvnHTTPComponentServer_Base {
 public:
  using TqvnHTTPComponentServer_Base::TqvnHTTPComponentServer_Base;
};

}  // namespace qvn
