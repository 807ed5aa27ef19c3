// Signing a JSON Web Token, checking its signature and then its claims.
#include <iostream>

#include "auth/qvnHTTP_JWT_Claims.h"
#include "auth/qvnHTTP_JWT_Client.h"
#include "auth/qvnHTTP_JWT_HMAC.h"

int main() {
  const std::string secret = "a secret of at least 32 bytes....";

  qvn::TqvnHTTPComponentClient_JWT signer;
  signer.JWTOptions().Header().Setalg(qvn::jwtHS256);
  signer.JWTOptions().Algorithms().HS().SetSecret(secret);
  signer.JWTOptions().Payload().Setiss("https://issuer.example");
  signer.JWTOptions().Payload().Setsub("alice");
  signer.JWTOptions().SetRefreshTokenAfter(300);  // stamps iat and exp five minutes later
  const std::string token = signer.Sign();
  std::cout << token << '\n';

  // The receiver: split, check the signature with its own key, then hold the claims to its rules.
  std::string header, payload, signature;
  if (!qvn::SplitJWT(token, header, payload, signature)) return 1;
  if (!qvn::TqvnHTTP_JWT_HMAC().ValidateHMAC256(header, payload, signature, secret)) {
    std::cerr << "bad signature\n";
    return 1;
  }
  qvn::TqvnHTTP_JWT_Claims_Options rules;
  rules.SetAlgorithm(qvn::jwtHS256);  // a token never chooses its own check
  rules.SetIssuer("https://issuer.example");
  rules.SetRequireExpiration(true);
  rules.SetLeeway(30);
  const qvn::TBytes h = qvn::Base64URLToBytes(header), p = qvn::Base64URLToBytes(payload);
  std::string error;
  if (!qvn::JWTCheckAlgorithm(std::string(h.begin(), h.end()), rules, error) ||
      !qvn::JWTCheckClaims(std::string(p.begin(), p.end()), rules, error)) {
    std::cerr << error << '\n';
    return 1;
  }
  std::cout << "valid: " << std::string(p.begin(), p.end()) << '\n';
}
