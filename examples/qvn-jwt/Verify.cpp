/*
 * Verifies or decodes a compact JSON Web Token. VerifyToken goes from form to header, signature
 * and time claims, stops at the first failure with a Reason, and sets Valid on its last step.
 * Header and Payload are filled in before those checks, so a caller must look at Valid before
 * using them. DecodeToken shares the split and the form check and ends there.
 */
#include "Verify.h"

#include "auth/qvnHTTP_JWT_Claims.h"
#include "auth/qvnHTTP_JWT_ES.h"
#include "auth/qvnHTTP_JWT_HMAC.h"
#include "auth/qvnHTTP_JWT_RSA.h"

namespace qvn::tools {

namespace {
// A segment that does not decode becomes an empty string, which LooksLikeJSONObject then refuses,
// so callers need no separate error path.
std::string DecodeSegment(const std::string& segment) {
  try {
    TBytes b = Base64URLToBytes(segment);
    return std::string(b.begin(), b.end());
  } catch (const EConvertError&) {
    return {};
  }
}

// Looks at the outer braces alone, after trimming: "{x}" passes.
bool LooksLikeJSONObject(const std::string& text) {
  std::string t = Trim(text);
  return t.size() >= 2 && t.front() == '{' && t.back() == '}';
}

// h, p and s are the segments as they stood in the token, since a JWT signature covers the encoded
// text and not the decoded JSON. An algorithm without a case here counts as a failed signature.
bool CheckSignature(TqvnHTTP_JWT_Algorithm alg, const std::string& h, const std::string& p, const std::string& s,
                    const std::string& key) {
  switch (alg) {
    case jwtHS256: return TqvnHTTP_JWT_HMAC().ValidateHMAC256(h, p, s, key);
    case jwtHS384: return TqvnHTTP_JWT_HMAC().ValidateHMAC384(h, p, s, key);
    case jwtHS512: return TqvnHTTP_JWT_HMAC().ValidateHMAC512(h, p, s, key);
    case jwtRS256: return TqvnHTTP_JWT_RSA().ValidateRSA256(h, p, s, key);
    case jwtRS384: return TqvnHTTP_JWT_RSA().ValidateRSA384(h, p, s, key);
    case jwtRS512: return TqvnHTTP_JWT_RSA().ValidateRSA512(h, p, s, key);
    case jwtES256: return TqvnHTTP_JWT_ES().ValidateES256(h, p, s, key);
    case jwtES384: return TqvnHTTP_JWT_ES().ValidateES384(h, p, s, key);
    case jwtES512: return TqvnHTTP_JWT_ES().ValidateES512(h, p, s, key);
    default: return false;
  }
}

}  // namespace

TJwtVerdict VerifyToken(const std::string& aToken, TqvnHTTP_JWT_Algorithm aAlgorithm, const std::string& aKey,
                        long long aNow) {
  TJwtVerdict v;
  std::string h, p, s;
  if (!SplitJWT(aToken, h, p, s)) {
    v.Reason = "not a compact token of three segments";
    return v;
  }
  v.Header = DecodeSegment(h);
  v.Payload = DecodeSegment(p);
  if (!LooksLikeJSONObject(v.Header) || !LooksLikeJSONObject(v.Payload)) {
    v.Reason = "the header or payload is not Base64url of a JSON object";
    return v;
  }
  std::string error;
  // A member named twice means another parser may act on the copy we did not check.
  if (!JWTCheckUniqueMembers(v.Header, v.Payload, error)) {
    v.Reason = Trim(error);
    return v;
  }
  TqvnHTTP_JWT_Claims_Options rules;
  rules.SetAlgorithm(aAlgorithm);
  // The header's algorithm is compared with the caller's and does not choose the check.
  if (JWTCheckAlgorithm(v.Header, rules, error) != aAlgorithm) {
    v.Reason = "the header does not name " + JWTAlgorithmToText(aAlgorithm);
    return v;
  }
  if (!CheckSignature(aAlgorithm, h, p, s, aKey)) {
    v.Reason = "signature does not match";
    return v;
  }
  if (!JWTCheckClaims(v.Payload, rules, aNow, error)) {
    v.Reason = Trim(error);
    return v;
  }
  v.Valid = true;
  return v;
}

// On failure aResult may still hold the segment that did decode; Valid is left as it was.
bool DecodeToken(const std::string& aToken, TJwtVerdict& aResult) {
  std::string h, p, s;
  if (!SplitJWT(aToken, h, p, s)) {
    aResult.Reason = "not a compact token of three segments";
    return false;
  }
  aResult.Header = DecodeSegment(h);
  aResult.Payload = DecodeSegment(p);
  if (!LooksLikeJSONObject(aResult.Header) || !LooksLikeJSONObject(aResult.Payload)) {
    aResult.Reason = "the header or payload is not Base64url of a JSON object";
    return false;
  }
  return true;
}

}  // namespace qvn::tools
