// Token checks for qvn-jwt: verification (signature with the named algorithm and key, the
// header's "alg" against the one asked for, so that a token never chooses its own check, and the
// time claims), and decoding without any check.
#pragma once
#include <string>

#include "auth/qvnHTTP_JWT_Classes.h"

namespace qvn::tools {

struct TJwtVerdict {
  bool Valid = false;
  std::string Header, Payload;  // decoded JSON texts (empty when a segment does not decode)
  std::string Reason;           // why it is not valid
};

// aKey: the HMAC secret or the PEM public key. aNow: seconds since 1970 UTC. Key errors raise
// EqvnJWTError with the signer's text.
TJwtVerdict VerifyToken(const std::string& aToken, TqvnHTTP_JWT_Algorithm aAlgorithm, const std::string& aKey,
                        long long aNow);

// The header and payload of a compact token as JSON texts, checking nothing but the form: false
// (with the reason in Reason) when the token is not three segments or a segment is not Base64url
// of a JSON object.
bool DecodeToken(const std::string& aToken, TJwtVerdict& aResult);

}  // namespace qvn::tools
