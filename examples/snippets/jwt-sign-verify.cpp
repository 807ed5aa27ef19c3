// Signing a JSON Web Token, then checking it as a receiver does: signature, algorithm and claims.
#include <iostream>

#include "auth/qvnHTTP_JWT_Client.h"
#include "oauth/qvnHTTP_JWT_Server.h"

int main() {
  const std::string secret = "a secret of at least 32 bytes....";

  qvn::TqvnHTTPComponentClient_JWT signer;
  signer.JWTOptions().Header().Setalg(qvn::jwtHS256);
  signer.JWTOptions().Algorithms().HS().SetSecret(secret);
  signer.JWTOptions().Payload().Setiss("https://issuer.example");
  signer.JWTOptions().Payload().Setsub("alice");
  signer.JWTOptions().SetRefreshTokenAfter(300);  // stamps iat, and exp five minutes later
  const std::string token = signer.Sign();

  qvn::TqvnHTTPComponentServer_JWT checker;
  checker.JWTOptions().Algorithms().HS().SetSecret(secret);
  checker.JWTOptions().Validations().SetAlgorithm(qvn::jwtHS256);  // a token never picks its own check
  checker.JWTOptions().Validations().SetIssuer("https://issuer.example");
  checker.JWTOptions().Validations().SetRequireExpiration(true);
  checker.JWTOptions().Validations().SetLeeway(30);  // seconds of clock skew

  std::string tampered = token;
  tampered[tampered.find('.') + 5] ^= 1;  // a changed claim
  std::cout << token << '\n';
  std::cout << "token: " << (checker.IsJWTTokenValid(nullptr, token) ? "valid" : "refused") << '\n';
  std::cout << "tampered: " << (checker.IsJWTTokenValid(nullptr, tampered) ? "valid" : "refused") << '\n';
}
