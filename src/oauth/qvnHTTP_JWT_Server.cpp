/*
 * Decides whether a bearer JSON Web Token is accepted, using keys and rules held in a tree of
 * option objects. A request's headers yield the token, which is split and decoded, matched to an
 * algorithm family and its key, verified by the signer for that algorithm, and then has its claims
 * checked. Handlers can step in along the way: they can end the check early, swap the key for one
 * token, or overturn the verdict. Signers and options are shared by all calls, while everything
 * belonging to one token lives in local variables.
 */
#include "oauth/qvnHTTP_JWT_Server.h"

#include "base/qvnBase_Helpers.h"
#include "platform/rtl/SysUtils.h"
#include "websocket/qvnWebSocket_Helpers.h"

namespace qvn {

// ---------------------------------------------------------------------------------------------
// Options

void TqvnHTTP_JWT_Server_Algorithm_Options::Assign(const TPersistent* Source) {
  // A null or unrelated Source makes the cast yield null and falls through to the base class.
  if (auto* s = dynamic_cast<const TqvnHTTP_JWT_Server_Algorithm_Options*>(Source)) {
    FEnabled = s->FEnabled;
    return;
  }
  TPersistent::Assign(Source);
}

void TqvnHTTP_JWT_Server_HS_Options::Assign(const TPersistent* Source) {
  // The base step copies Enabled from any family's options. Assigning RS options to HS options
  // therefore copies the flag and leaves the secret as it was.
  TqvnHTTP_JWT_Server_Algorithm_Options::Assign(Source);
  if (auto* s = dynamic_cast<const TqvnHTTP_JWT_Server_HS_Options*>(Source)) FSecret = s->FSecret;
}

void TqvnHTTP_JWT_Server_PublicKey_Options::Assign(const TPersistent* Source) {
  TqvnHTTP_JWT_Server_Algorithm_Options::Assign(Source);
  // Copies into the list already owned, so references obtained from PublicKey() stay valid. RS and
  // ES options share this class, so a key also copies between them.
  if (auto* s = dynamic_cast<const TqvnHTTP_JWT_Server_PublicKey_Options*>(Source)) FPublicKey->Assign(*s->FPublicKey);
}

TqvnHTTP_JWT_Server_Algorithms_Options::TqvnHTTP_JWT_Server_Algorithms_Options()
    : FES(std::make_unique<TqvnHTTP_JWT_Server_ES_Options>()),
      FHS(std::make_unique<TqvnHTTP_JWT_Server_HS_Options>()),
      FRS(std::make_unique<TqvnHTTP_JWT_Server_RS_Options>()) {}

void TqvnHTTP_JWT_Server_Algorithms_Options::Assign(const TPersistent* Source) {
  if (auto* s = dynamic_cast<const TqvnHTTP_JWT_Server_Algorithms_Options*>(Source)) {
    // The three objects are filled, not replaced, so references handed out by ES(), HS() and RS()
    // survive an Assign.
    FES->Assign(*s->FES);
    FHS->Assign(*s->FHS);
    FRS->Assign(*s->FRS);
    return;
  }
  TPersistent::Assign(Source);
}

TqvnHTTP_JWT_Server_Options::TqvnHTTP_JWT_Server_Options()
    : FAlgorithms(std::make_unique<TqvnHTTP_JWT_Server_Algorithms_Options>()),
      FValidations(std::make_unique<TqvnHTTP_JWT_Server_Validations_Options>()) {}

void TqvnHTTP_JWT_Server_Options::Assign(const TPersistent* Source) {
  if (auto* s = dynamic_cast<const TqvnHTTP_JWT_Server_Options*>(Source)) {
    FAlgorithms->Assign(*s->FAlgorithms);
    FValidations->Assign(*s->FValidations);
    return;
  }
  TPersistent::Assign(Source);
}

// Read as every other header of the server is (optional blanks and tabs, names without case).
std::string BearerTokenFromHeaders(const TStringList& aHeaders) { return GetBearerToken(aHeaders); }

// ---------------------------------------------------------------------------------------------
// Component

TqvnHTTPComponentServer_JWT::TqvnHTTPComponentServer_JWT(TComponent* AOwner)
    : TqvnWSServerValidator_Base(AOwner),
      // Made now rather than on first use: connection threads check tokens concurrently.
      FJWTHMAC(std::make_unique<TqvnHTTP_JWT_HMAC>()),
      FJWTRSA(std::make_unique<TqvnHTTP_JWT_RSA>()),
      FJWTES(std::make_unique<TqvnHTTP_JWT_ES>()),
      FJWTOptions(std::make_unique<TqvnHTTP_JWT_Server_Options>()) {}

TqvnHTTPComponentServer_JWT::~TqvnHTTPComponentServer_JWT() = default;

bool TqvnHTTPComponentServer_JWT::IsJWTTokenValid(TqvnWSConnection* aConnection, const TStringList& aHeaders) {
  bool cancel = false;
  if (OnJWTBeforeRequest) OnJWTBeforeRequest(this, aConnection, aHeaders, cancel);
  // Cancel accepts the request here, whereas in the token overload below it refuses the token.
  if (cancel) return true;
  std::string token = BearerTokenFromHeaders(aHeaders);
  // A request without a token is refused before any of the token events fire.
  return !token.empty() && IsJWTTokenValid(aConnection, token);
}

bool TqvnHTTPComponentServer_JWT::IsJWTTokenValid(TqvnWSConnection* aConnection, const std::string& aToken) {
  try {
    bool cancel = false;
    if (OnJWTBeforeValidateToken) OnJWTBeforeValidateToken(this, aConnection, aToken, cancel);
    if (cancel) return false;
    std::string header, payload, error;
    bool valid = ValidateSignature(aConnection, aToken, header, payload, error);
    // The signers return only a bool, so this gives the handler below a reason.
    if (!valid && error.empty()) error = "Invalid signature";
    // Claims are read only once the signature holds; until then the payload could have been
    // written by anyone.
    if (valid) valid = ValidateClaims(payload, error);
    // Runs for refused tokens too, and valid goes by reference, so the handler can turn the
    // verdict either way. A check that threw skips it.
    if (OnJWTAfterValidateToken) OnJWTAfterValidateToken(this, aConnection, aToken, header, payload, error, valid);
    return valid;
  } catch (const std::exception& e) {
    if (OnJWTException) {
      // An exception from the handler itself is swallowed, so the caller still gets false.
      try {
        OnJWTException(this, aConnection, e);
      } catch (...) {
      }
    }
    return false;
  }
}

bool TqvnHTTPComponentServer_JWT::Validate(const std::string& aJWT, std::string& aHeader, std::string& aPayload,
                                           std::string& aError) {
  // ValidateSignature appends to the text, so leftovers from an earlier call must go. It also
  // passes a null connection on to OnJWTBeforeValidateSignature, and claims such as exp are not
  // looked at.
  aError.clear();
  return ValidateSignature(nullptr, aJWT, aHeader, aPayload, aError);
}

bool TqvnHTTPComponentServer_JWT::ValidateSignature(TqvnWSConnection* aConnection, const std::string& aJWT,
                                                    std::string& aHeader, std::string& aPayload,
                                                    std::string& aError) {
  std::string h, p, s;
  // The segments stay encoded in h, p and s because the signature covers the encoded text. The
  // decoded copies are for reading only: "e30" becomes "{}".
  if (!SplitJWT(aJWT, h, p, s)) throw Exception("JWT is invalid, cannot be splitted.");
  auto decode = [](const std::string& segment) {
    TBytes b = Base64URLToBytes(segment);
    return std::string(b.begin(), b.end());
  };
  aHeader = decode(h);
  aPayload = decode(p);
  // Refused before the signature: the issuer's parser may have read the other copy of a member.
  if (!JWTCheckUniqueMembers(aHeader, aPayload, aError)) return false;
  std::string algError;
  TqvnHTTP_JWT_Claims_Options anyAlgorithm;
  // "none" and unknown names never get as far as a signer.
  TqvnHTTP_JWT_Algorithm alg = JWTCheckAlgorithm(aHeader, anyAlgorithm, algError);
  // Throwing takes IsJWTTokenValid to OnJWTException instead of OnJWTAfterValidateToken.
  if (alg == jwtNone) throw Exception("JWT cannot be validated");
  TqvnHTTP_JWT_Server_Algorithms_Options& a = FJWTOptions->Algorithms();
  std::string key;
  if (IsJWTAlgorithmHS(alg)) {
    if (!a.HS().Enabled()) {
      aError += "HS Algorithm not supported";
      return false;
    }
    key = a.HS().Secret();
  } else if (IsJWTAlgorithmRS(alg)) {
    if (!a.RS().Enabled()) {
      aError += "RS Algorithm not supported";
      return false;
    }
    key = a.RS().PublicKeyText();
  } else {
    // With jwtNone, HS and RS ruled out, ES is what remains.
    if (!a.ES().Enabled()) {
      aError += "ES Algorithm not supported";
      return false;
    }
    key = a.ES().PublicKeyText();
  }
  TqvnHTTP_JWT_Algorithm held = FJWTOptions->Validations().Algorithm();
  // jwtNone as the setting means no restriction. With jwtRS256 set, an RS512 token is refused here
  // even though RS is enabled.
  if (held != jwtNone && alg != held) {
    aError += "Invalid alg value. ";
    return false;
  }
  // key is a local copy, so a handler's replacement serves this token alone and still passes
  // through the suitability check below. The header and payload it sees are not yet verified.
  if (OnJWTBeforeValidateSignature) OnJWTBeforeValidateSignature(this, aConnection, aHeader, aPayload, key);
  // A public key used as HMAC secret is known to everyone, and so is an empty secret.
  if (!JWTKeySuitsAlgorithm(alg, key)) {
    aError += "Invalid key for the algorithm";
    return false;
  }
  switch (alg) {
    case jwtHS256: return FJWTHMAC->ValidateHMAC256(h, p, s, key);
    case jwtHS384: return FJWTHMAC->ValidateHMAC384(h, p, s, key);
    case jwtHS512: return FJWTHMAC->ValidateHMAC512(h, p, s, key);
    case jwtRS256: return FJWTRSA->ValidateRSA256(h, p, s, key);
    case jwtRS384: return FJWTRSA->ValidateRSA384(h, p, s, key);
    case jwtRS512: return FJWTRSA->ValidateRSA512(h, p, s, key);
    case jwtES256: return FJWTES->ValidateES256(h, p, s, key);
    case jwtES384: return FJWTES->ValidateES384(h, p, s, key);
    case jwtES512: return FJWTES->ValidateES512(h, p, s, key);
    default: throw Exception("JWT cannot be validated");
  }
}

bool TqvnHTTPComponentServer_JWT::ValidateClaims(const std::string& aPayload, std::string& aError) {
  return JWTCheckClaims(aPayload, FJWTOptions->Validations(), aError);
}

}  // namespace qvn
