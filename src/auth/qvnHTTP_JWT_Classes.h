// The JSON Web Token model shared by the JWT client and the JWT validation server: the algorithm
// names, the header and claims objects that write themselves as JSON, the base64url helpers and
// the compact serialization of a signed token (JWS, RFC 7515 section 7.1).
//
//   TqvnHTTP_JWTHeader header;  header.Setalg(jwtHS256);
//   TqvnHTTP_JWTPayload claims; claims.Setsub("alice"); claims.AddKeyValue("admin", true);
//   std::string input = JWTSigningInput(header.JSONText(), claims.JSONText());   // "<h>.<p>"
//   std::string token = input + "." + BytesToBase64URL(signature);
//
// The objects build their JSON anew on every read of JSONText, deterministically, so the same
// options always give the same text. They are not locked.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "json/qvnJSON.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/SysUtils.h"

namespace qvn {

// The signing algorithms; 1-3 are HMAC, 4-6 RSA, 7-9 ECDSA (the signer is chosen by range).
enum TqvnHTTP_JWT_Algorithm {
  jwtNone,
  jwtHS256,
  jwtHS384,
  jwtHS512,
  jwtRS256,
  jwtRS384,
  jwtRS512,
  jwtES256,
  jwtES384,
  jwtES512
};

inline bool IsJWTAlgorithmHS(TqvnHTTP_JWT_Algorithm a) { return a >= jwtHS256 && a <= jwtHS512; }
inline bool IsJWTAlgorithmRS(TqvnHTTP_JWT_Algorithm a) { return a >= jwtRS256 && a <= jwtRS512; }
inline bool IsJWTAlgorithmES(TqvnHTTP_JWT_Algorithm a) { return a >= jwtES256 && a <= jwtES512; }

// "HS256" ... "ES512"; empty text for jwtNone.
std::string JWTAlgorithmToText(TqvnHTTP_JWT_Algorithm aAlgorithm);
// The algorithm of that exact name (case matters); any other text gives jwtNone.
TqvnHTTP_JWT_Algorithm TextToJWTAlgorithm(std::string_view aText);

// Errors of the signers and the model. The texts are fixed; callers report them as they are.
QVN_DECLARE_EXCEPTION(EqvnJWTError, Exception);
// The crypto library cannot be used: "Could not load SSL library.".
QVN_DECLARE_EXCEPTION(EqvnJWTCouldNotLoadSSLLibrary, EqvnJWTError);

// ---------------------------------------------------------------------------------------------
// Header and claims

// Base of header and payload: standard members written by WriteClaims, then the custom
// key=value entries in the order they were added.
class TqvnHTTP_JWTBase_JSON : public TPersistent {
 public:
  TqvnHTTP_JWTBase_JSON();
  ~TqvnHTTP_JWTBase_JSON() override;

  // The compact JSON text, built anew on every read.
  virtual std::string JSONText();

  void ClearKeyValues();
  // A custom member. Its kind comes from the value text: exactly "true" / "false" give a
  // boolean, a text that converts to a 64-bit integer a number, a text beginning with "{" or "["
  // embedded JSON written as it stands, anything else an escaped string.
  // A key equal to a standard member's name replaces that member's value, keeping its kind.
  void AddKeyValue(const std::string& aKey, const std::string& aValue);
  void AddKeyValue(const std::string& aKey, const char* aValue) { AddKeyValue(aKey, std::string(aValue)); }
  void AddKeyValue(const std::string& aKey, bool aValue);
  // The custom entries, "key=value" each (created on first use).
  TStringList& KeyValues();

 protected:
  // Clears the document and adds the standard members.
  virtual void WriteClaims(TqvnJSON& aJSON) = 0;
  TqvnJSON& JSON();

 private:
  TInterfacedPtr<TqvnJSON> FJSON;
  std::unique_ptr<TStringList> FKeyValue;
};

// "alg", "typ" and (when set) "kid".
class TqvnHTTP_JWTHeader : public TqvnHTTP_JWTBase_JSON {
 public:
  // From another header: alg, typ and kid; otherwise the persistent-object default.
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;

  TqvnHTTP_JWT_Algorithm alg() const { return Falg; }
  void Setalg(TqvnHTTP_JWT_Algorithm v) { Falg = v; }
  const std::string& kid() const { return Fkid; }
  void Setkid(const std::string& v) { Fkid = v; }
  const std::string& typ() const { return Ftyp; }
  void Settyp(const std::string& v) { Ftyp = v; }

 protected:
  void WriteClaims(TqvnJSON& aJSON) override;

 private:
  TqvnHTTP_JWT_Algorithm Falg = jwtNone;
  std::string Fkid;
  std::string Ftyp = "JWT";
};

// The registered claims; texts only when not empty, times (seconds since 1970-01-01 UTC) only
// when above 0.
class TqvnHTTP_JWTPayload : public TqvnHTTP_JWTBase_JSON {
 public:
  // From another payload: all seven claims; otherwise the persistent-object default.
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;

  const std::string& aud() const { return Faud; }
  void Setaud(const std::string& v) { Faud = v; }
  int64_t exp() const { return Fexp; }
  void Setexp(int64_t v) { Fexp = v; }
  int64_t iat() const { return Fiat; }
  void Setiat(int64_t v) { Fiat = v; }
  int64_t nbf() const { return Fnbf; }
  void Setnbf(int64_t v) { Fnbf = v; }
  const std::string& iss() const { return Fiss; }
  void Setiss(const std::string& v) { Fiss = v; }
  const std::string& sub() const { return Fsub; }
  void Setsub(const std::string& v) { Fsub = v; }
  const std::string& jti() const { return Fjti; }
  void Setjti(const std::string& v) { Fjti = v; }

 protected:
  void WriteClaims(TqvnJSON& aJSON) override;

 private:
  std::string Faud;
  int64_t Fexp = 0;
  int64_t Fiat = 0;
  int64_t Fnbf = 0;
  std::string Fiss;
  std::string Fsub;
  std::string Fjti;
};

// The base of the three signers; they hold no state.
class TqvnHTTP_JWT_Base : public TObject {};

// ---------------------------------------------------------------------------------------------
// base64url and the compact serialization

// Removes CR LF pairs, then lone CR and LF, then every trailing "=", then maps "+" to "-" and
// "/" to "_".
std::string Base64ToBase64URL(std::string_view aText);
// Pads with "=" to a multiple of four, then maps "-" to "+" and "_" to "/".
std::string Base64URLToBase64(std::string_view aText);
// Standard base64 (RFC 4648 alphabet, "=" fill).
std::string BytesToBase64(const TBytes& aBytes);
// Raises net::EDecoderError (an EConvertError) for text that is not base64.
TBytes Base64ToBytes(std::string_view aText);

// BytesToBase64 followed by Base64ToBase64URL.
std::string BytesToBase64URL(const TBytes& aBytes);
std::string TextToBase64URL(std::string_view aText);
// Base64URLToBase64 followed by Base64ToBytes (raises like Base64ToBytes).
TBytes Base64URLToBytes(std::string_view aText);

// The signing input of a token: the base64url segments of the header and payload JSON texts
// (their UTF-8 bytes, no padding) joined by ".".
std::string JWTSigningInput(std::string_view aHeaderJSON, std::string_view aPayloadJSON);
// Splits a compact token into its three segments; false unless there are exactly three.
bool SplitJWT(std::string_view aToken, std::string& aHeader, std::string& aPayload, std::string& aSignature);
// The "alg" of a header segment (base64url of the header JSON); jwtNone when the segment does
// not decode, is not a JSON object or has no known "alg".
TqvnHTTP_JWT_Algorithm JWTHeaderAlgorithm(std::string_view aHeaderSegment);

// Whether the JSON object text aJSON names a member twice at its top level; names are compared as
// the strings they stand for, so "e\u0078p" and "exp" are the same member. aName receives the
// first name seen twice (decoded).
bool JWTDuplicateMember(std::string_view aJSON, std::string& aName);
// Refuses a token whose decoded header or payload names a member twice. RFC 7515 and RFC 7519
// want the names unique: a receiver that takes the first of two "exp" and an issuer whose parser
// took the last would act on different claims. True when both are free of duplicates; otherwise
// appends 'JWT header names the member "<name>" twice. ' (or "payload") to aError, the name
// escaped to plain ASCII so the text is safe to log.
bool JWTCheckUniqueMembers(std::string_view aHeaderJSON, std::string_view aPayloadJSON, std::string& aError);

}  // namespace qvn
