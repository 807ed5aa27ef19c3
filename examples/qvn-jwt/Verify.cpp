#include "Verify.h"

#include "auth/qvnHTTP_JWT_ES.h"
#include "auth/qvnHTTP_JWT_HMAC.h"
#include "auth/qvnHTTP_JWT_RSA.h"
#include "json/qvnJSON.h"

namespace qvn::tools {

namespace {
std::string DecodeSegment(const std::string& segment) {
  try {
    TBytes b = Base64URLToBytes(segment);
    return std::string(b.begin(), b.end());
  } catch (const EConvertError&) {
    return {};
  }
}

bool LooksLikeJSONObject(const std::string& text) {
  std::string t = Trim(text);
  return t.size() >= 2 && t.front() == '{' && t.back() == '}';
}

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

// Empty when the time claims hold, else the reason.
std::string CheckTimes(const std::string& payload, long long now) {
  TInterfacedPtr<TqvnJSON> json(new TqvnJSON());
  json->Read(payload);
  struct Claim {
    const char* name;
    bool (*ok)(long long now, long long value);
  };
  const Claim claims[] = {
      {"iat", [](long long n, long long v) { return n >= v; }},
      {"nbf", [](long long n, long long v) { return n >= v; }},
      {"exp", [](long long n, long long v) { return n <= v; }},
  };
  for (const Claim& c : claims) {
    TqvnObjectJSON* node = json->FindNode(c.name);
    if (!node) continue;
    long long value;
    if (node->JSONType() != qvnJSONNumber || !TryStrToInt(node->Value().AsString(), value))
      return std::string("claim ") + c.name + " is not a number";
    if (!c.ok(now, value)) return std::string("claim ") + c.name + " does not hold now";
  }
  return {};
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
  if (JWTHeaderAlgorithm(h) != aAlgorithm) {
    v.Reason = "the header does not name " + JWTAlgorithmToText(aAlgorithm);
    return v;
  }
  if (!CheckSignature(aAlgorithm, h, p, s, aKey)) {
    v.Reason = "signature does not match";
    return v;
  }
  v.Reason = CheckTimes(v.Payload, aNow);
  v.Valid = v.Reason.empty();
  return v;
}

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
