// The checks a receiver of a JSON Web Token runs besides the signature: the time claims ("exp",
// "nbf", "iat") against the clock with a leeway, the issuer ("iss"), the audience ("aud", a text
// or a list of texts) and the header's "alg" held to the algorithm the receiver expects.
//
//   TqvnHTTP_JWT_Claims_Options rules;
//   rules.SetAlgorithm(jwtRS256);            // nothing else is accepted, HS256 and "none" least of all
//   rules.SetIssuer("https://issuer.example");
//   rules.SetAudience("api://orders");
//   rules.SetLeeway(30);                     // seconds of clock skew tolerated on each side
//   std::string error;
//   if (!JWTCheckAlgorithm(headerJSON, rules, error) || !JWTCheckClaims(payloadJSON, rules, error)) ...
//
// Pure: no socket, no clock of its own (callers pass the time), no state; safe from any thread.
//
// Failure texts, appended to the error text in the order the checks run:
//   "Invalid alg value. "  header without a known "alg" ("none" included), or another algorithm
//                          than the configured one
//   "Invalid iat value. "  issued in the future (beyond the leeway)
//   "Invalid nbf value. "  not valid yet (beyond the leeway)
//   "Invalid exp value. "  expired (beyond the leeway), or missing while RequireExpiration is on
//   "Invalid iss value. "  issuer missing or different (when an issuer is configured)
//   "Invalid aud value. "  no audience entry equals the configured one (when one is configured)
// A time claim that is not a number raises EConvertError; so does a checked claim that appears
// twice, since two readers could each see a different one.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "auth/qvnHTTP_JWT_Classes.h"
#include "platform/rtl/Classes.h"

namespace qvn {

// The rules of the claims check: which time claims are checked, the leeway, issuer, audience and algorithm.
class TqvnHTTP_JWT_Claims_Options : public TPersistent {
 public:
  // From another claims options object: every rule.
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;

  // The time checks (all on at creation).
  bool Expiration() const { return FExpiration; }
  void SetExpiration(bool v) { FExpiration = v; }
  bool Issued() const { return FIssued; }
  void SetIssued(bool v) { FIssued = v; }
  bool NotBefore() const { return FNotBefore; }
  void SetNotBefore(bool v) { FNotBefore = v; }
  // A token without "exp" is refused (off at creation: a missing claim passes its check).
  bool RequireExpiration() const { return FRequireExpiration; }
  void SetRequireExpiration(bool v) { FRequireExpiration = v; }
  // Seconds of clock difference tolerated by the three time checks (0 at creation).
  int32_t Leeway() const { return FLeeway; }
  void SetLeeway(int32_t v) { FLeeway = v < 0 ? 0 : v; }
  // The "iss" a token must carry, compared exactly; empty: not checked.
  const std::string& Issuer() const { return FIssuer; }
  void SetIssuer(const std::string& v) { FIssuer = v; }
  // The value one "aud" entry must equal exactly; empty: not checked.
  const std::string& Audience() const { return FAudience; }
  void SetAudience(const std::string& v) { FAudience = v; }
  // The one algorithm accepted; jwtNone: any of the nine (never "none").
  TqvnHTTP_JWT_Algorithm Algorithm() const { return FAlgorithm; }
  void SetAlgorithm(TqvnHTTP_JWT_Algorithm v) { FAlgorithm = v; }

 private:
  bool FExpiration = true;
  bool FIssued = true;
  bool FNotBefore = true;
  bool FRequireExpiration = false;
  int32_t FLeeway = 0;
  std::string FIssuer;
  std::string FAudience;
  TqvnHTTP_JWT_Algorithm FAlgorithm = jwtNone;
};

// The "alg" of a decoded header (JSON text) when it passes the rules, else jwtNone with
// "Invalid alg value. " appended to aError.
TqvnHTTP_JWT_Algorithm JWTCheckAlgorithm(std::string_view aHeaderJSON, const TqvnHTTP_JWT_Claims_Options& aRules,
                                         std::string& aError);

// Whether a key can check tokens of the algorithm: an HMAC secret that is empty or is a PEM text
// (a public key handed over as a secret is known to every client, so anyone could sign) cannot,
// nor can an RSA/EC key that is not PEM.
bool JWTKeySuitsAlgorithm(TqvnHTTP_JWT_Algorithm aAlgorithm, std::string_view aKey);

// Runs every enabled check on a decoded payload (JSON text) at aNow (seconds since 1970 UTC);
// true when all pass. Failures are appended to aError (texts above).
bool JWTCheckClaims(std::string_view aPayloadJSON, const TqvnHTTP_JWT_Claims_Options& aRules, int64_t aNow,
                    std::string& aError);
// The same at the current time.
bool JWTCheckClaims(std::string_view aPayloadJSON, const TqvnHTTP_JWT_Claims_Options& aRules, std::string& aError);

// The current time as whole seconds since 1970-01-01 UTC.
int64_t JWTNow();

}  // namespace qvn
