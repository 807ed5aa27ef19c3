// TqvnHTTPComponentClient_JWT: signs a JSON Web Token from its options and hands it out as a
// bearer token through the token base's OnAuthToken / OnAuthTokenError events.
//
//   TqvnHTTPComponentClient_JWT jwt;
//   jwt.JWTOptions().Header().Setalg(jwtHS256);
//   jwt.JWTOptions().Algorithms().HS().SetSecret(secret);
//   jwt.JWTOptions().Payload().Setsub("alice");
//   jwt.JWTOptions().SetRefreshTokenAfter(300);      // iat/exp stamped, renewed after 5 minutes
//   http.Authentication().Token().SetJWT(&jwt);      // TqvnIdHTTP sends "Authorization: Bearer ..."
//
// The component keeps no token: every Sign or Start builds header and claims anew from the
// options. It has no lock; the clients that use it call it from the thread sending their request,
// and Start fires its events in the calling thread before it returns.
#pragma once
#include <memory>
#include <string>

#include "auth/qvnHTTP_JWT_Classes.h"
#include "auth/qvnHTTP_JWT_ES.h"
#include "auth/qvnHTTP_JWT_HMAC.h"
#include "auth/qvnHTTP_JWT_RSA.h"
#include "http/qvnHTTP_Classes.h"
#include "platform/rtl/StringList.h"
#include "socket/qvnSocket_Classes.h"

namespace qvn {

// The empty base of the per-family key options.
class TqvnHTTP_JWT_Client_Algorithm_Options : public TPersistent {};

// The HMAC secret (its UTF-8 bytes are the key). Kept in memory only.
class TqvnHTTP_JWT_Client_HS_Options : public TqvnHTTP_JWT_Client_Algorithm_Options {
 public:
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;
  const std::string& Secret() const { return FSecret; }
  void SetSecret(const std::string& v) { FSecret = v; }

 private:
  std::string FSecret;
};

// A PEM private key, one line per entry; passed on as the lines each followed by CR LF.
class TqvnHTTP_JWT_Client_PrivateKey_Options : public TqvnHTTP_JWT_Client_Algorithm_Options {
 public:
  TqvnHTTP_JWT_Client_PrivateKey_Options() : FPrivateKey(std::make_unique<TStringList>()) {}
  TStringList& PrivateKey() { return *FPrivateKey; }
  const TStringList& PrivateKey() const { return *FPrivateKey; }
  void SetPrivateKey(const TStringList& v) { FPrivateKey->Assign(v); }
  // The key text the signer gets.
  std::string PrivateKeyText() const { return FPrivateKey->Text(); }

 protected:
  std::unique_ptr<TStringList> FPrivateKey;
};

// The RSA private key the JWT client signs RS256/384/512 tokens with.
class TqvnHTTP_JWT_Client_RS_Options : public TqvnHTTP_JWT_Client_PrivateKey_Options {
 public:
  // From another RS options object: its key.
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;
};

// The EC private key the JWT client signs ES256/384/512 tokens with.
class TqvnHTTP_JWT_Client_ES_Options : public TqvnHTTP_JWT_Client_PrivateKey_Options {
 public:
  // From another ES options object: its key.
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;
};

// The JWT client's keys per algorithm family (HS secret, RS and ES private keys).
class TqvnHTTP_JWT_Client_Algorithms_Options : public TPersistent {
 public:
  TqvnHTTP_JWT_Client_Algorithms_Options();
  // From another algorithms object: ES, HS and RS one by one.
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;

  TqvnHTTP_JWT_Client_ES_Options& ES() { return *FES; }
  void SetES(const TqvnHTTP_JWT_Client_ES_Options& v) { FES->Assign(v); }
  TqvnHTTP_JWT_Client_HS_Options& HS() { return *FHS; }
  void SetHS(const TqvnHTTP_JWT_Client_HS_Options& v) { FHS->Assign(v); }
  TqvnHTTP_JWT_Client_RS_Options& RS() { return *FRS; }
  void SetRS(const TqvnHTTP_JWT_Client_RS_Options& v) { FRS->Assign(v); }

 private:
  std::unique_ptr<TqvnHTTP_JWT_Client_ES_Options> FES;
  std::unique_ptr<TqvnHTTP_JWT_Client_HS_Options> FHS;
  std::unique_ptr<TqvnHTTP_JWT_Client_RS_Options> FRS;
};

// What the JWT client signs: header, claims, keys and the token lifetime.
class TqvnHTTP_JWT_Client_Options : public TPersistent {
 public:
  TqvnHTTP_JWT_Client_Options();
  ~TqvnHTTP_JWT_Client_Options() override;
  // From another client options object: header, payload, algorithm keys, RefreshTokenAfter and
  // the OpenSSL options; otherwise the persistent-object default.
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;

  TqvnHTTP_JWT_Client_Algorithms_Options& Algorithms() { return *FAlgorithms; }
  void SetAlgorithms(const TqvnHTTP_JWT_Client_Algorithms_Options& v) { FAlgorithms->Assign(v); }
  // Created on first read: alg jwtNone, typ "JWT".
  TqvnHTTP_JWTHeader& Header();
  void SetHeader(const TqvnHTTP_JWTHeader& v) { Header().Assign(v); }
  TqvnSocketOpenSSL_Options& OpenSSL_Options() { return *FOpenSSL_Options; }
  void SetOpenSSL_Options(const TqvnSocketOpenSSL_Options& v) { FOpenSSL_Options->Assign(v); }
  // Created on first read, all claims empty.
  TqvnHTTP_JWTPayload& Payload();
  void SetPayload(const TqvnHTTP_JWTPayload& v) { Payload().Assign(v); }
  // Lifetime of a token in seconds; above 0, Sign stamps iat and exp.
  int32_t RefreshTokenAfter() const { return FRefreshTokenAfter; }
  void SetRefreshTokenAfter(int32_t v) { FRefreshTokenAfter = v; }

 private:
  std::unique_ptr<TqvnHTTP_JWT_Client_Algorithms_Options> FAlgorithms;
  std::unique_ptr<TqvnHTTP_JWTHeader> FHeader;
  std::unique_ptr<TqvnSocketOpenSSL_Options> FOpenSSL_Options;
  std::unique_ptr<TqvnHTTP_JWTPayload> FPayload;
  int32_t FRefreshTokenAfter = 0;
};

// The JWT client: builds and signs tokens and hands them out as bearer tokens, renewed after RefreshTokenAfter.
class TqvnHTTPComponentClient_JWT : public TqvnHTTPComponentClientAuthToken_Base {
 public:
  explicit TqvnHTTPComponentClient_JWT(TComponent* AOwner = nullptr);
  ~TqvnHTTPComponentClient_JWT() override;

  TqvnHTTP_JWT_Client_Options& JWTOptions() { return *FJWTOptions; }
  void SetJWTOptions(const TqvnHTTP_JWT_Client_Options& v) { FJWTOptions->Assign(v); }

  // The compact token, or empty text for alg jwtNone. With RefreshTokenAfter above 0 the
  // payload's iat becomes now and exp now + RefreshTokenAfter (seconds since 1970 UTC), and both
  // stay in the options. The signers' errors (EqvnJWTError) propagate.
  std::string Sign();
  // Signs and reports: OnAuthToken ("Bearer", token, "") or OnAuthTokenError ("JWT Error", the
  // error text or "JWT Token cannot be empty.", ""). Raises nothing of its own; what an event
  // handler raises passes through.
  void Start();

  // The token base's hooks, used by the HTTP and WebSocket clients.
  void StartAuthToken() override { Start(); }
  int AuthTokenRefreshAfter() const override { return FJWTOptions->RefreshTokenAfter(); }

 protected:
  // Tokens of one algorithm family, signed with the header's exact algorithm.
  virtual std::string BuildTokenHS();
  virtual std::string BuildTokenRS();
  virtual std::string BuildTokenES();

 private:
  TqvnHTTP_JWT_HMAC& JWTHMAC();
  TqvnHTTP_JWT_RSA& JWTRSA();
  TqvnHTTP_JWT_ES& JWTES();
  // Hands the library folder of the OpenSSL options to the binding.
  void ApplyOpenSSLPath();
  // The signing input of the options as they stand.
  std::string SigningInput();

  std::unique_ptr<TqvnHTTP_JWT_HMAC> FJWTHMAC;
  std::unique_ptr<TqvnHTTP_JWT_RSA> FJWTRSA;
  std::unique_ptr<TqvnHTTP_JWT_ES> FJWTES;
  std::unique_ptr<TqvnHTTP_JWT_Client_Options> FJWTOptions;
};

}  // namespace qvn
