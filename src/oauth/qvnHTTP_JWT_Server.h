// TqvnHTTPComponentServer_JWT: checks the bearer JSON Web Tokens clients present to the WebSocket
// and HTTP server (its Authentication.JWT.JWT), or to an application that calls it directly.
//
//   TqvnHTTPComponentServer_JWT jwt;
//   jwt.JWTOptions().Algorithms().RS().PublicKey().SetText(pem);
//   jwt.JWTOptions().Validations().SetAlgorithm(jwtRS256);  // hold tokens to RS256
//   jwt.JWTOptions().Validations().SetIssuer("https://id.example");
//   jwt.JWTOptions().Validations().SetLeeway(30);
//   bool ok = jwt.IsJWTTokenValid(connection, token);
//
// The check: the token splits into exactly three segments; the header's "alg" picks the family
// (HS with HS.Secret, RS with RS.PublicKey, ES with ES.PublicKey, each refusable through Enabled);
// the signature is checked with the configured key (an OnJWTBeforeValidateSignature handler may
// choose another, e.g. by "kid"); then the claims (qvnHTTP_JWT_Claims.h: exp, nbf, iat with the
// leeway, iss, aud). OnJWTAfterValidateToken has the last word.
//
// Refused for safety besides a bad signature: "alg" "none" or unknown ("JWT cannot be
// validated"), an "alg" other than Validations.Algorithm when one is set ("Invalid alg value. "),
// and a key that cannot serve the algorithm, such as an empty HMAC secret or a PEM public key used
// as HMAC secret ("Invalid key for the algorithm").
//
// Error texts of a refused token: "HS Algorithm not supported", "RS Algorithm not supported",
// "ES Algorithm not supported", "Invalid signature", "Invalid key for the algorithm", and those of
// the claims check. Errors raised while checking ("JWT is invalid, cannot be splitted.", "JWT
// cannot be validated", the signers' key errors, a claim that is not a number) go to
// OnJWTException and make the token invalid.
//
// Threading: the check keeps no per-request state and the signers are made with the component,
// so several connection threads may call it at once. Change the options only while the server
// is stopped.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "auth/qvnHTTP_JWT_Claims.h"
#include "auth/qvnHTTP_JWT_ES.h"
#include "auth/qvnHTTP_JWT_HMAC.h"
#include "auth/qvnHTTP_JWT_RSA.h"
#include "platform/rtl/StringList.h"
#include "server/qvnWebSocket_Server_Validators.h"

namespace qvn {

// Whether tokens of one algorithm family are accepted.
class TqvnHTTP_JWT_Server_Algorithm_Options : public TPersistent {
 public:
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool v) { FEnabled = v; }

 protected:
  bool FEnabled = true;
};

// The HMAC secret tokens of the HS family are checked with.
class TqvnHTTP_JWT_Server_HS_Options : public TqvnHTTP_JWT_Server_Algorithm_Options {
 public:
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;
  const std::string& Secret() const { return FSecret; }
  void SetSecret(const std::string& v) { FSecret = v; }

 private:
  std::string FSecret;
};

// A PEM public key, one line per entry; passed on as the lines each followed by CR LF.
class TqvnHTTP_JWT_Server_PublicKey_Options : public TqvnHTTP_JWT_Server_Algorithm_Options {
 public:
  TqvnHTTP_JWT_Server_PublicKey_Options() : FPublicKey(std::make_unique<TStringList>()) {}
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;
  TStringList& PublicKey() { return *FPublicKey; }
  const TStringList& PublicKey() const { return *FPublicKey; }
  void SetPublicKey(const TStringList& v) { FPublicKey->Assign(v); }
  std::string PublicKeyText() const { return FPublicKey->Text(); }

 private:
  std::unique_ptr<TStringList> FPublicKey;
};

// The RSA public key tokens of the RS family are checked with.
class TqvnHTTP_JWT_Server_RS_Options : public TqvnHTTP_JWT_Server_PublicKey_Options {};
// The EC public key tokens of the ES family are checked with.
class TqvnHTTP_JWT_Server_ES_Options : public TqvnHTTP_JWT_Server_PublicKey_Options {};

// The JWT validation server's settings per algorithm family (HS, RS, ES).
class TqvnHTTP_JWT_Server_Algorithms_Options : public TPersistent {
 public:
  TqvnHTTP_JWT_Server_Algorithms_Options();
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;
  TqvnHTTP_JWT_Server_ES_Options& ES() { return *FES; }
  TqvnHTTP_JWT_Server_HS_Options& HS() { return *FHS; }
  TqvnHTTP_JWT_Server_RS_Options& RS() { return *FRS; }

 private:
  std::unique_ptr<TqvnHTTP_JWT_Server_ES_Options> FES;
  std::unique_ptr<TqvnHTTP_JWT_Server_HS_Options> FHS;
  std::unique_ptr<TqvnHTTP_JWT_Server_RS_Options> FRS;
};

// Expiration, Issued and NotBefore (all on), and the further rules of the claims check
// (RequireExpiration, Leeway, Issuer, Audience, Algorithm).
class TqvnHTTP_JWT_Server_Validations_Options : public TqvnHTTP_JWT_Claims_Options {};

// What the JWT validation server checks tokens with: keys per algorithm family and the claims rules.
class TqvnHTTP_JWT_Server_Options : public TPersistent {
 public:
  TqvnHTTP_JWT_Server_Options();
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;
  TqvnHTTP_JWT_Server_Algorithms_Options& Algorithms() { return *FAlgorithms; }
  TqvnHTTP_JWT_Server_Validations_Options& Validations() { return *FValidations; }

 private:
  std::unique_ptr<TqvnHTTP_JWT_Server_Algorithms_Options> FAlgorithms;
  std::unique_ptr<TqvnHTTP_JWT_Server_Validations_Options> FValidations;
};

using TqvnJWTBeforeRequestEvent =
    std::function<void(TObject* Sender, TqvnWSConnection* aConnection, const TStringList& aHeaders, bool& Cancel)>;
using TqvnJWTBeforeValidateTokenEvent =
    std::function<void(TObject* Sender, TqvnWSConnection* aConnection, const std::string& aToken, bool& Cancel)>;
using TqvnJWTBeforeValidateSignatureEvent =
    std::function<void(TObject* Sender, TqvnWSConnection* aConnection, const std::string& aHeader,
                       const std::string& aPayload, std::string& Secret)>;
using TqvnJWTAfterValidateTokenEvent = std::function<void(
    TObject* Sender, TqvnWSConnection* aConnection, const std::string& aToken, const std::string& aHeader,
    const std::string& aPayload, const std::string& aError, bool& Valid)>;
using TqvnJWTExceptionEvent = std::function<void(TObject* Sender, TqvnWSConnection* aConnection, const std::exception& E)>;

// The JWT validation server: checks the bearer tokens clients present (signature, algorithm, claims).
class TqvnHTTPComponentServer_JWT : public TqvnWSServerValidator_Base {
 public:
  explicit TqvnHTTPComponentServer_JWT(TComponent* AOwner = nullptr);
  ~TqvnHTTPComponentServer_JWT() override;

  TqvnHTTP_JWT_Server_Options& JWTOptions() { return *FJWTOptions; }
  void SetJWTOptions(const TqvnHTTP_JWT_Server_Options& v) { FJWTOptions->Assign(v); }

  // The bearer token of the request lines, checked (OnJWTBeforeRequest Cancel: true unchecked).
  bool IsJWTTokenValid(TqvnWSConnection* aConnection, const TStringList& aHeaders) override;
  // The full check; never raises.
  bool IsJWTTokenValid(TqvnWSConnection* aConnection, const std::string& aToken) override;
  // The signature check alone: the verdict, the decoded header and payload and the error text.
  // Raises its errors.
  bool Validate(const std::string& aJWT, std::string& aHeader, std::string& aPayload, std::string& aError);

  TqvnJWTBeforeRequestEvent OnJWTBeforeRequest;
  TqvnJWTBeforeValidateTokenEvent OnJWTBeforeValidateToken;
  TqvnJWTBeforeValidateSignatureEvent OnJWTBeforeValidateSignature;
  TqvnJWTAfterValidateTokenEvent OnJWTAfterValidateToken;
  TqvnJWTExceptionEvent OnJWTException;

 protected:
  virtual bool ValidateSignature(TqvnWSConnection* aConnection, const std::string& aJWT, std::string& aHeader,
                                 std::string& aPayload, std::string& aError);
  virtual bool ValidateClaims(const std::string& aPayload, std::string& aError);

 private:
  std::unique_ptr<TqvnHTTP_JWT_HMAC> FJWTHMAC;
  std::unique_ptr<TqvnHTTP_JWT_RSA> FJWTRSA;
  std::unique_ptr<TqvnHTTP_JWT_ES> FJWTES;
  std::unique_ptr<TqvnHTTP_JWT_Server_Options> FJWTOptions;
};

// The token of the first "Authorization: Bearer" line (any case) when some line holds
// "Authorization: " (any case), else empty. Shared by the server-side token checks.
std::string BearerTokenFromHeaders(const TStringList& aHeaders);

}  // namespace qvn
