// qvn-jwt: signs, verifies and decodes JSON Web Tokens with the library's JWT client and signers.
#include <cstdio>
#include <iostream>

#include "Options.h"
#include "Verify.h"
#include "auth/qvnHTTP_JWT_Client.h"
#include "platform/rtl/DateTime.h"
#include "platform/rtl/Streams.h"

using namespace qvn;

namespace {

// exInvalid also covers a token that decode cannot take apart.
enum TExit { exValid = 0, exInvalid = 1, exUsage = 2 };

std::string ReadFile(const std::string& name) { return ReadFileToString(name); }

// The secret from --secret or --secret-file; empty with HasKey false when neither was given.
bool Secret(const tools::TJwtToolOptions& o, std::string& secret) {
  // The file wins when both options are given.
  if (!o.SecretFile.empty()) {
    secret = ReadFile(o.SecretFile);
    return true;
  }
  secret = o.Secret;
  return o.HasSecret;
}

// Key or file errors raised in here are turned into an exit code by main.
int Sign(const tools::TJwtToolOptions& o, TqvnHTTP_JWT_Algorithm alg) {
  TqvnHTTPComponentClient_JWT jwt;
  auto& opts = jwt.JWTOptions();
  opts.Header().Setalg(alg);
  opts.Header().Setkid(o.Kid);
  for (const std::string& c : o.Claims) {
    // The option parser has refused claims without '=', so eq is a real position. The first one
    // splits: "a=b=c" gives key "a" and value "b=c".
    const size_t eq = c.find('=');
    opts.Payload().AddKeyValue(c.substr(0, eq), c.substr(eq + 1));
  }
  // Ttl is 0 without --ttl and at most 0x7FFFFFFF with it, so the cast loses nothing.
  opts.SetRefreshTokenAfter(static_cast<int32_t>(o.Ttl));
  if (IsJWTAlgorithmHS(alg)) {
    std::string secret;
    if (!Secret(o, secret)) {
      std::cerr << "qvn-jwt: " << JWTAlgorithmToText(alg) << " needs --secret or --secret-file\n";
      return exUsage;
    }
    opts.Algorithms().HS().SetSecret(secret);
  } else {
    if (o.KeyFile.empty()) {
      std::cerr << "qvn-jwt: " << JWTAlgorithmToText(alg) << " needs --key FILE\n";
      return exUsage;
    }
    const std::string pem = ReadFile(o.KeyFile);
    // This branch serves both the RS and the ES algorithms, so the PEM text is given to both key
    // holders.
    opts.Algorithms().RS().PrivateKey().SetText(pem);
    opts.Algorithms().ES().PrivateKey().SetText(pem);
  }
  std::cout << jwt.Sign() << "\n";
  return exValid;
}

// Picks the key by algorithm family: the shared secret for HS, the public key file for the others.
// A missing key is a usage error, found before the token is looked at.
int Verify(const tools::TJwtToolOptions& o, TqvnHTTP_JWT_Algorithm alg) {
  std::string key;
  if (IsJWTAlgorithmHS(alg)) {
    if (!Secret(o, key)) {
      std::cerr << "qvn-jwt: " << JWTAlgorithmToText(alg) << " needs --secret or --secret-file\n";
      return exUsage;
    }
  } else {
    if (o.PubKeyFile.empty()) {
      std::cerr << "qvn-jwt: " << JWTAlgorithmToText(alg) << " needs --pubkey FILE\n";
      return exUsage;
    }
    key = ReadFile(o.PubKeyFile);
  }
  tools::TJwtVerdict v = tools::VerifyToken(o.Token, alg, key, DateTimeToUnix(NowUTC()));
  // What verify prints is what was verified: a script reading standard output never sees the
  // claims of a token that failed (decode shows those).
  if (!v.Valid) {
    std::cerr << "qvn-jwt: invalid: " << v.Reason << "\n";
    return exInvalid;
  }
  std::cout << v.Header << "\n" << v.Payload << "\n";
  return exValid;
}

// Prints the same two lines as verify, but they prove nothing about who made the token.
int Decode(const tools::TJwtToolOptions& o) {
  tools::TJwtVerdict v;
  if (!tools::DecodeToken(o.Token, v)) {
    std::cerr << "qvn-jwt: cannot decode: " << v.Reason << "\n";
    return exInvalid;
  }
  std::cout << v.Header << "\n" << v.Payload << "\n";
  return exValid;
}

}  // namespace

int main(int argc, char** argv) {
  tools::TJwtToolOptions o;
  std::string error = tools::ParseOptions(argc, argv, o);
  // Help comes before the error test, so --help answers with exit 0 whenever the parser has set
  // it.
  if (o.Help) {
    std::cout << tools::UsageText();
    return exValid;
  }
  if (!error.empty()) {
    std::cerr << "qvn-jwt: " << error << " (qvn-jwt --help lists the options)\n";
    return exUsage;
  }
  // decode must branch off before the lookup below, because its --alg may be empty.
  if (o.Command == "decode") return Decode(o);
  const TqvnHTTP_JWT_Algorithm alg = TextToJWTAlgorithm(o.Alg);
  // jwtNone ends here as an unknown algorithm, so neither Sign nor Verify is called with it.
  if (alg == jwtNone) {
    std::cerr << "qvn-jwt: unknown algorithm: " << o.Alg << "\n";
    return exUsage;
  }
  try {
    return o.Command == "sign" ? Sign(o, alg) : Verify(o, alg);
  } catch (const Exception& e) {
    // Key and file errors: sign cannot sign (usage), verify cannot check (not valid).
    std::cerr << "qvn-jwt: " << e.Message() << "\n";
    return o.Command == "sign" ? exUsage : exInvalid;
  }
}
