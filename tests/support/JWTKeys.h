// Throw-away RSA and EC key pairs for the JWT tests, generated once per test program with the
// openssl command, in every PEM form the signers accept.
#pragma once
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace qvn::test {

struct JWTKeyPair {
  std::string PrivatePEM;     // PKCS #8 "BEGIN PRIVATE KEY"
  std::string PrivateLegacy;  // PKCS #1 "BEGIN RSA PRIVATE KEY" / SEC 1 "BEGIN EC PRIVATE KEY"
  std::string PublicPEM;      // SubjectPublicKeyInfo "BEGIN PUBLIC KEY"
  std::string PublicPKCS1;    // RSA only: "BEGIN RSA PUBLIC KEY"
  std::string PrivateFile, PublicFile;  // PKCS #8 and SubjectPublicKeyInfo on disk
  std::string EncryptedPEM;   // the private key encrypted with the password "secret"
};

class JWTKeys {
 public:
  // Names: "rsa" (2048 bits), "rsa3072", "p256", "p384", "p521".
  static const JWTKeyPair& Get(const std::string& name) {
    const JWTKeys& keys = Instance();
    auto it = keys.FKeys.find(name);
    if (it == keys.FKeys.end()) throw std::runtime_error("no test key " + name);
    return it->second;
  }
  static std::string Dir() { return Instance().FDir.Path(); }

 private:
  static JWTKeys& Instance() {
    static JWTKeys keys;
    return keys;
  }
  JWTKeys() {
    Make("rsa", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"}, true);
    Make("rsa3072", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:3072"}, true);
    Make("p256", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}, false);
    Make("p384", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"}, false);
    Make("p521", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-521"}, false);
  }

  static std::string Openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    RunResult r = Run(args, 60000);
    if (r.ExitCode != 0) throw std::runtime_error("openssl failed: " + r.Err);
    return r.Out;
  }

  void Make(const std::string& name, std::vector<std::string> genArgs, bool rsa) {
    JWTKeyPair k;
    k.PrivateFile = FDir.File(name + ".key");
    k.PublicFile = FDir.File(name + ".pub");
    genArgs.insert(genArgs.begin(), "genpkey");
    genArgs.insert(genArgs.end(), {"-out", k.PrivateFile});
    Openssl(genArgs);
    Openssl({"pkey", "-in", k.PrivateFile, "-pubout", "-out", k.PublicFile});
    k.PrivatePEM = Openssl({"pkey", "-in", k.PrivateFile});
    k.PrivateLegacy = rsa ? Openssl({"rsa", "-in", k.PrivateFile, "-traditional"})
                          : Openssl({"ec", "-in", k.PrivateFile});
    k.PublicPEM = Openssl({"pkey", "-in", k.PrivateFile, "-pubout"});
    if (rsa) k.PublicPKCS1 = Openssl({"rsa", "-in", k.PrivateFile, "-RSAPublicKey_out"});
    k.EncryptedPEM = Openssl({"pkey", "-in", k.PrivateFile, "-aes256", "-passout", "pass:secret"});
    FKeys.emplace(name, std::move(k));
  }

  TempDir FDir;
  std::map<std::string, JWTKeyPair> FKeys;
};

}  // namespace qvn::test
