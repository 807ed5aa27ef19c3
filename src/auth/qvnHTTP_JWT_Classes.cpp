/*
 * Turns header and claims objects into JSON, JSON into base64url segments, and takes received
 * tokens apart again: splitting, algorithm lookup and the check for repeated names. Both object
 * kinds share one path in JSONText, which has the derived class clear and refill a cached document
 * through WriteClaims and then adds the custom entries. The document and the entry list are
 * created on first use and stay with their object, so even reading the JSON changes it. The free
 * functions below keep no state and pass plain text and bytes between them.
 */
#include "auth/qvnHTTP_JWT_Classes.h"

#include <unordered_set>
#include <utility>

#include "base/qvnBase_Helpers.h"
#include "platform/net/Hashes.h"

namespace qvn {

namespace {
// Indexed by the enum's numeric value, so the order here must follow TqvnHTTP_JWT_Algorithm
// exactly: jwtRS256 is 4 and finds "RS256". A new algorithm needs its entry at the same position
// in both.
constexpr const char* kAlgorithmNames[] = {"",      "HS256", "HS384", "HS512", "RS256",
                                           "RS384", "RS512", "ES256", "ES384", "ES512"};
}

std::string JWTAlgorithmToText(TqvnHTTP_JWT_Algorithm aAlgorithm) {
  // Keeps a value cast from an outside integer from indexing beyond the table.
  if (aAlgorithm < jwtNone || aAlgorithm > jwtES512) return {};
  return kAlgorithmNames[aAlgorithm];
}

TqvnHTTP_JWT_Algorithm TextToJWTAlgorithm(std::string_view aText) {
  // Starts at 1 because entry 0 is the empty name of jwtNone, which is the fallback result anyway.
  // The text "none" matches no entry and so also gives jwtNone.
  for (int a = jwtHS256; a <= jwtES512; ++a)
    if (aText == kAlgorithmNames[a]) return static_cast<TqvnHTTP_JWT_Algorithm>(a);
  return jwtNone;
}

// ---------------------------------------------------------------------------------------------
// TqvnHTTP_JWTBase_JSON

TqvnHTTP_JWTBase_JSON::TqvnHTTP_JWTBase_JSON() = default;
TqvnHTTP_JWTBase_JSON::~TqvnHTTP_JWTBase_JSON() = default;

TqvnJSON& TqvnHTTP_JWTBase_JSON::JSON() {
  if (!FJSON) FJSON.reset(new TqvnJSON());
  return *FJSON;
}

TStringList& TqvnHTTP_JWTBase_JSON::KeyValues() {
  if (!FKeyValue) FKeyValue = std::make_unique<TStringList>();
  return *FKeyValue;
}

// Goes through KeyValues, so clearing an object that never had custom entries creates an empty
// list instead of dereferencing null.
void TqvnHTTP_JWTBase_JSON::ClearKeyValues() { KeyValues().Clear(); }

void TqvnHTTP_JWTBase_JSON::AddKeyValue(const std::string& aKey, const std::string& aValue) {
  // The entry is split again at its first "=", so a key must not contain one: key "a=b" with value
  // "c" would come back as key "a" and value "b=c".
  KeyValues().Add(aKey + "=" + aValue);
}

// Stores the same text as the string overload would for "true" or "false". A string literal
// converts to bool in preference to std::string, which is why the class also declares a const
// char* overload.
void TqvnHTTP_JWTBase_JSON::AddKeyValue(const std::string& aKey, bool aValue) {
  KeyValues().Add(aKey + (aValue ? "=true" : "=false"));
}

namespace {
// A value beginning with "{" or "[" is written as embedded JSON, so it is not escaped: escaping
// would turn its quotes into \" and the member into broken JSON.
bool IsEmbeddedJSON(std::string_view v) { return !v.empty() && (v.front() == '{' || v.front() == '['); }
}  // namespace

std::string TqvnHTTP_JWTBase_JSON::JSONText() {
  TqvnJSON& json = JSON();
  // Must come first: it empties the reused document, so members of the previous call do not pile
  // up, and the standard members are in place before a custom entry can replace one.
  WriteClaims(json);
  if (FKeyValue) {
    for (const auto& item : *FKeyValue) {
      const std::string& line = item.Text;
      // Only the first "=" separates: "note=a=b" gives key "note" and value "a=b". Without any
      // "=", find returns npos, the whole line becomes the key and the value is empty.
      const size_t eq = line.find('=');
      const std::string key = line.substr(0, eq);
      const std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
      long long number;
      // The tests run from the narrowest kind to the widest, with the escaped string last. The
      // text "42" is therefore written as a number and cannot be forced to be a string here.
      if (value == "true") json.AddPair(key, true);
      else if (value == "false") json.AddPair(key, false);
      else if (TryStrToInt(value, number)) json.AddPair(key, static_cast<int64_t>(number));
      else if (IsEmbeddedJSON(value)) json.AddPair(key, value);
      else json.AddPair(key, qvnEncodeJSONString(value));
    }
  }
  return json.Text();
}

// ---------------------------------------------------------------------------------------------
// Header and payload

void TqvnHTTP_JWTHeader::Assign(const TPersistent* Source) {
  // The cast gives null both for another type and for a null Source, and either case is left to
  // the base class.
  if (auto* s = dynamic_cast<const TqvnHTTP_JWTHeader*>(Source)) {
    Falg = s->Falg;
    Ftyp = s->Ftyp;
    Fkid = s->Fkid;
    return;
  }
  TqvnHTTP_JWTBase_JSON::Assign(Source);
}

void TqvnHTTP_JWTHeader::WriteClaims(TqvnJSON& aJSON) {
  aJSON.Clear();
  aJSON.AddPair("alg", JWTAlgorithmToText(Falg));
  aJSON.AddPair("typ", qvnEncodeJSONString(Ftyp));
  // An empty kid means none was set, so the member is left out instead of written as "".
  if (!Fkid.empty()) aJSON.AddPair("kid", qvnEncodeJSONString(Fkid));
}

void TqvnHTTP_JWTPayload::Assign(const TPersistent* Source) {
  if (auto* s = dynamic_cast<const TqvnHTTP_JWTPayload*>(Source)) {
    Faud = s->Faud;
    Fexp = s->Fexp;
    Fiat = s->Fiat;
    Fnbf = s->Fnbf;
    Fiss = s->Fiss;
    Fsub = s->Fsub;
    Fjti = s->Fjti;
    return;
  }
  TqvnHTTP_JWTBase_JSON::Assign(Source);
}

void TqvnHTTP_JWTPayload::WriteClaims(TqvnJSON& aJSON) {
  aJSON.Clear();
  // Pointers avoid copying the texts. The fixed order of this table and the next one keeps the
  // JSON the same for the same claims, which matters because the signature covers the exact text.
  const std::pair<const char*, const std::string*> texts[] = {{"iss", &Fiss}, {"sub", &Fsub}, {"aud", &Faud}, {"jti", &Fjti}};
  for (const auto& [name, value] : texts)
    if (!value->empty()) aJSON.AddPair(name, qvnEncodeJSONString(*value));
  // Zero stands for a time that was not set, so exp 0 yields no "exp" member at all, not one that
  // expired in 1970.
  const std::pair<const char*, int64_t> times[] = {{"iat", Fiat}, {"exp", Fexp}, {"nbf", Fnbf}};
  for (const auto& [name, value] : times)
    if (value > 0) aJSON.AddPair(name, value);
}

// ---------------------------------------------------------------------------------------------
// base64url

std::string Base64ToBase64URL(std::string_view aText) {
  // Line breaks go before the padding, since a trailing break would hide the "=" from the loop
  // that looks only at the last character: "QQ==" plus CR LF becomes "QQ".
  std::string s = StringReplaceAll(aText, "\r\n", "");
  std::erase(s, '\r');
  std::erase(s, '\n');
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

std::string Base64URLToBase64(std::string_view aText) {
  std::string s(aText);
  // Length 6 gives (4 - 2) % 4 = 2 fill characters and length 7 gives 1. The outer remainder turns
  // the 4 of an already complete length 8 into 0.
  s.append((4 - s.size() % 4) % 4, '=');
  for (char& c : s) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  return s;
}

std::string BytesToBase64(const TBytes& aBytes) { return net::TEncoderMIME::EncodeBytes(aBytes); }

TBytes Base64ToBytes(std::string_view aText) { return net::TDecoderMIME::DecodeBytes(aText); }

std::string BytesToBase64URL(const TBytes& aBytes) { return Base64ToBase64URL(BytesToBase64(aBytes)); }

std::string TextToBase64URL(std::string_view aText) {
  return Base64ToBase64URL(net::TEncoderMIME::EncodeString(aText));
}

TBytes Base64URLToBytes(std::string_view aText) { return Base64ToBytes(Base64URLToBase64(aText)); }

std::string JWTSigningInput(std::string_view aHeaderJSON, std::string_view aPayloadJSON) {
  return TextToBase64URL(aHeaderJSON) + "." + TextToBase64URL(aPayloadJSON);
}

bool SplitJWT(std::string_view aToken, std::string& aHeader, std::string& aPayload, std::string& aSignature) {
  const size_t a = aToken.find('.');
  if (a == std::string_view::npos) return false;
  const size_t b = aToken.find('.', a + 1);
  // A second dot must exist and a third must not. The outputs are written only after this test, so
  // they keep their old contents on failure. Segments may be empty: "a.b." succeeds with an empty
  // signature.
  if (b == std::string_view::npos || aToken.find('.', b + 1) != std::string_view::npos) return false;
  aHeader.assign(aToken.substr(0, a));
  aPayload.assign(aToken.substr(a + 1, b - a - 1));
  aSignature.assign(aToken.substr(b + 1));
  return true;
}

TqvnHTTP_JWT_Algorithm JWTHeaderAlgorithm(std::string_view aHeaderSegment) {
  TBytes bytes;
  try {
    // A segment that is not base64 raises an EConvertError descendant, which becomes jwtNone here
    // so that callers have one result for an unusable header.
    bytes = Base64URLToBytes(aHeaderSegment);
  } catch (const EConvertError&) {
    return jwtNone;
  }
  TInterfacedPtr<TqvnJSON> json(new TqvnJSON());
  json->Read(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  TqvnObjectJSON* alg = json->FindNode("alg");
  if (!alg) return jwtNone;
  return TextToJWTAlgorithm(alg->Value().AsString());
}

bool JWTDuplicateMember(std::string_view aJSON, std::string& aName) {
  TInterfacedPtr<TqvnJSON> json(new TqvnJSON());
  json->Read(aJSON);
  // Array elements have no member names to compare.
  if (json->IsArray()) return false;
  std::unordered_set<std::string> seen;
  for (int i = 0; i < json->Count(); ++i) {
    // Unescaping before the comparison makes different spellings of one name meet in the set.
    std::string name = qvnJSONUnescape(json->Node(i)->Name());
    if (!seen.insert(name).second) {
      aName = std::move(name);
      return true;
    }
  }
  return false;
}

bool JWTCheckUniqueMembers(std::string_view aHeaderJSON, std::string_view aPayloadJSON, std::string& aError) {
  bool unique = true;
  std::string name;
  // Both parts are checked even when the header already failed, so aError can receive two
  // messages; the space ending each one separates them.
  for (auto [part, json] : {std::pair{"header", aHeaderJSON}, std::pair{"payload", aPayloadJSON}}) {
    if (!JWTDuplicateMember(json, name)) continue;
    aError += std::string("JWT ") + part + " names the member \"" + qvnJSONEscape(name) + "\" twice. ";
    unique = false;
  }
  return unique;
}

}  // namespace qvn
