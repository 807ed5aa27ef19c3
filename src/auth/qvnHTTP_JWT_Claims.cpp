/*
 * Checks the decoded header and payload of a token against a set of rules; the signature is not
 * verified here. Header and payload texts are parsed into TClaims, which finds members by
 * unescaped name and raises on a duplicate. Failed rules append a fixed text to the caller's error
 * string, and the payload check carries on after a failure, so one call can report several.
 * Algorithm, key and claims are separate checks that share no state, so a caller has to combine
 * their results.
 */
#include "auth/qvnHTTP_JWT_Claims.h"

#include <cmath>
#include <cstdlib>
#include <vector>

#include "json/qvnJSON.h"
#include "platform/rtl/CodePages.h"
#include "platform/rtl/DateTime.h"
#include "platform/rtl/SysUtils.h"

namespace qvn {

// A new rule field must be copied here too, or an assigned object silently keeps its old value.
void TqvnHTTP_JWT_Claims_Options::Assign(const TPersistent* Source) {
  if (auto* s = dynamic_cast<const TqvnHTTP_JWT_Claims_Options*>(Source)) {
    FExpiration = s->FExpiration;
    FIssued = s->FIssued;
    FNotBefore = s->FNotBefore;
    FRequireExpiration = s->FRequireExpiration;
    FLeeway = s->FLeeway;
    FIssuer = s->FIssuer;
    FAudience = s->FAudience;
    FAlgorithm = s->FAlgorithm;
    return;
  }
  TPersistent::Assign(Source);
}

namespace {

// A parsed object and lookups that refuse a checked member named twice.
class TClaims {
 public:
  explicit TClaims(std::string_view aJSON) : FDoc(new TqvnJSON()) { FDoc->Read(aJSON); }
  bool IsObject() { return !FDoc->IsArray(); }
  // The one member of that name, nullptr when absent; raises when there are several.
  TqvnObjectJSON* Find(std::string_view aName) {
    TqvnObjectJSON* found = nullptr;
    for (int i = 0; i < FDoc->Count(); ++i) {
      TqvnObjectJSON* n = FDoc->Node(i);
      if (!n || qvnJSONUnescape(n->Name()) != aName) continue;
      if (found) throw EConvertError(Format("Claim %s appears more than once", std::string(aName)));
      found = n;
    }
    return found;
  }

 private:
  TInterfacedPtr<TqvnJSON> FDoc;
};

// A JSON number (integer, fraction, exponent); anything else raises the conversion error.
double ClaimNumber(TqvnObjectJSON& aNode) {
  std::string text = aNode.Value().AsString();
  // A number in quotes is read like a bare one.
  if (aNode.JSONType() == qvnJSONString) text = qvnJSONUnescape(text);
  const char* b = text.c_str();
  char* end = nullptr;
  double v = text.empty() || std::isspace(static_cast<unsigned char>(text[0])) ? NAN : std::strtod(b, &end);
  // strtod accepts more than JSON does: the letter test stops hex, "nan" and "inf", isfinite stops
  // overflow such as 1e999, and *end stops trailing text as in "12abc". end stays null when strtod
  // was skipped for empty text or a leading space.
  if (!end || *end != '\0' || !std::isfinite(v) || text.find_first_of("xXnN") != std::string::npos)
    throw EConvertError(Format("'%s' is not a valid number", text));
  return v;
}

// A single text gives one entry and a list gives its text items; other types give an empty result,
// which fails the audience check without raising.
std::vector<std::string> ClaimTexts(TqvnObjectJSON& aNode) {
  std::vector<std::string> out;
  if (aNode.JSONType() == qvnJSONString) {
    out.push_back(qvnJSONUnescape(aNode.Value().AsString()));
  } else if (aNode.JSONType() == qvnJSONList) {
    IqvnJSON list = aNode.JSONObject();
    for (int i = 0; list && i < list->Count(); ++i) {
      IqvnObjectJSON item = list->GetItem(i);
      if (item && item->JSONType() == qvnJSONString) out.push_back(qvnJSONUnescape(item->Value().AsString()));
    }
  }
  return out;
}

}  // namespace

// alg starts as jwtNone, so a header that is no object and an "alg" that is missing, repeated or
// not a text all end in the same refusal.
TqvnHTTP_JWT_Algorithm JWTCheckAlgorithm(std::string_view aHeaderJSON, const TqvnHTTP_JWT_Claims_Options& aRules,
                                         std::string& aError) {
  TqvnHTTP_JWT_Algorithm alg = jwtNone;
  try {
    TClaims header(aHeaderJSON);
    TqvnObjectJSON* node = header.IsObject() ? header.Find("alg") : nullptr;
    if (node && node->JSONType() == qvnJSONString) alg = TextToJWTAlgorithm(qvnJSONUnescape(node->Value().AsString()));
  } catch (const EConvertError&) {
    alg = jwtNone;
  }
  if (alg == jwtNone || (aRules.Algorithm() != jwtNone && alg != aRules.Algorithm())) {
    aError += "Invalid alg value. ";
    return jwtNone;
  }
  return alg;
}

bool JWTKeySuitsAlgorithm(TqvnHTTP_JWT_Algorithm aAlgorithm, std::string_view aKey) {
  // The marker is sought anywhere in the key, so leading text does not let a PEM pass as an HMAC
  // secret.
  bool pem = aKey.find("-----BEGIN") != std::string_view::npos;
  if (IsJWTAlgorithmHS(aAlgorithm)) return !aKey.empty() && !pem;
  if (IsJWTAlgorithmRS(aAlgorithm) || IsJWTAlgorithmES(aAlgorithm)) return pem;
  return false;
}

int64_t JWTNow() { return DateTimeToUnix(NowUTC()); }

// The clock is read once, so all time checks see the same instant.
bool JWTCheckClaims(std::string_view aPayloadJSON, const TqvnHTTP_JWT_Claims_Options& aRules, std::string& aError) {
  return JWTCheckClaims(aPayloadJSON, aRules, JWTNow(), aError);
}

bool JWTCheckClaims(std::string_view aPayloadJSON, const TqvnHTTP_JWT_Claims_Options& aRules, int64_t aNow,
                    std::string& aError) {
  TClaims claims(aPayloadJSON);
  bool ok = true;
  const double now = static_cast<double>(aNow);
  const double leeway = aRules.Leeway();
  if (aRules.Issued()) {
    // The limit itself passes: at now 1000 with leeway 30, an iat of 1030 is accepted and 1031
    // refused.
    if (TqvnObjectJSON* iat = claims.Find("iat"); iat && now + leeway < ClaimNumber(*iat)) {
      aError += "Invalid iat value. ";
      ok = false;
    }
  }
  if (aRules.NotBefore()) {
    if (TqvnObjectJSON* nbf = claims.Find("nbf"); nbf && now + leeway < ClaimNumber(*nbf)) {
      aError += "Invalid nbf value. ";
      ok = false;
    }
  }
  if (aRules.Expiration() || aRules.RequireExpiration()) {
    TqvnObjectJSON* exp = claims.Find("exp");
    // With now 1000 and leeway 30, an exp of 970 passes and 969 fails. If only RequireExpiration
    // is on, presence is enough and the value is not even parsed.
    bool bad = exp ? aRules.Expiration() && now - leeway > ClaimNumber(*exp) : aRules.RequireExpiration();
    if (bad) {
      aError += "Invalid exp value. ";
      ok = false;
    }
  }
  if (!aRules.Issuer().empty()) {
    TqvnObjectJSON* iss = claims.Find("iss");
    if (!iss || iss->JSONType() != qvnJSONString || qvnJSONUnescape(iss->Value().AsString()) != aRules.Issuer()) {
      aError += "Invalid iss value. ";
      ok = false;
    }
  }
  if (!aRules.Audience().empty()) {
    bool match = false;
    // A missing "aud" leaves match false, so a configured audience makes the claim mandatory.
    if (TqvnObjectJSON* aud = claims.Find("aud"))
      for (const std::string& a : ClaimTexts(*aud)) match = match || a == aRules.Audience();
    if (!match) {
      aError += "Invalid aud value. ";
      ok = false;
    }
  }
  return ok;
}

}  // namespace qvn
