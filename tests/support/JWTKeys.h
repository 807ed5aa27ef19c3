// Throw-away RSA and EC key pairs for the JWT tests, in every PEM form the signers accept.
// They are generated with the openssl command the first time any test asks, into the build tree
// (build/test-keys/jwt), so the many test processes ctest starts share one set instead of each
// spending seconds on RSA key generation. Generation goes to a private folder that is renamed into
// place, so concurrent first users never see half-written keys.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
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
  std::string EncryptedPEM;   // the private key encrypted with the password "secret"
  // Files holding the forms above.
  std::string PrivateFile, PrivateLegacyFile, PublicFile, PublicPKCS1File;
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

 private:
  struct Spec {
    const char* name;
    std::vector<std::string> gen;
    bool rsa;
  };
  static const std::vector<Spec>& Specs() {
    static const std::vector<Spec> specs = {
        {"rsa", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"}, true},
        {"rsa3072", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:3072"}, true},
        {"p256", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}, false},
        {"p384", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"}, false},
        {"p521", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-521"}, false},
    };
    return specs;
  }

  static JWTKeys& Instance() {
    static JWTKeys keys;
    return keys;
  }

  JWTKeys() {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(QVN_BINARY_DIR) / "test-keys" / "jwt";
    if (!fs::exists(dir / "complete")) {
      fs::create_directories(dir.parent_path());
      const fs::path work = dir.parent_path() / ("jwt.tmp." + std::to_string(::getpid()));
      fs::remove_all(work);
      fs::create_directories(work);
      for (const Spec& s : Specs()) Generate(work, s);
      std::ofstream(work / "complete") << "ok\n";
      std::error_code ec;
      fs::rename(work, dir, ec);  // fails when another process got there first: use theirs
      if (ec) fs::remove_all(work);
    }
    for (const Spec& s : Specs()) Load(dir, s);
  }

  static void Openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    RunResult r = Run(args, 60000);
    if (r.ExitCode != 0) throw std::runtime_error("openssl failed: " + r.Err);
  }

  static std::string Path(const std::filesystem::path& dir, const std::string& name, const char* ext) {
    return (dir / (name + ext)).string();
  }

  static void Generate(const std::filesystem::path& dir, const Spec& s) {
    const std::string key = Path(dir, s.name, ".key");
    std::vector<std::string> gen{"genpkey"};
    gen.insert(gen.end(), s.gen.begin(), s.gen.end());
    gen.insert(gen.end(), {"-out", key});
    Openssl(gen);
    Openssl({"pkey", "-in", key, "-pubout", "-out", Path(dir, s.name, ".pub")});
    if (s.rsa) {
      Openssl({"rsa", "-in", key, "-traditional", "-out", Path(dir, s.name, ".legacy.key")});
      Openssl({"rsa", "-in", key, "-RSAPublicKey_out", "-out", Path(dir, s.name, ".pkcs1.pub")});
    } else {
      Openssl({"ec", "-in", key, "-out", Path(dir, s.name, ".legacy.key")});
    }
    Openssl({"pkey", "-in", key, "-aes256", "-passout", "pass:secret", "-out", Path(dir, s.name, ".enc.key")});
  }

  static std::string Read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  void Load(const std::filesystem::path& dir, const Spec& s) {
    JWTKeyPair k;
    k.PrivateFile = Path(dir, s.name, ".key");
    k.PrivateLegacyFile = Path(dir, s.name, ".legacy.key");
    k.PublicFile = Path(dir, s.name, ".pub");
    k.PrivatePEM = Read(k.PrivateFile);
    k.PrivateLegacy = Read(k.PrivateLegacyFile);
    k.PublicPEM = Read(k.PublicFile);
    if (s.rsa) {
      k.PublicPKCS1File = Path(dir, s.name, ".pkcs1.pub");
      k.PublicPKCS1 = Read(k.PublicPKCS1File);
    }
    k.EncryptedPEM = Read(Path(dir, s.name, ".enc.key"));
    FKeys.emplace(s.name, std::move(k));
  }

  std::map<std::string, JWTKeyPair> FKeys;
};

}  // namespace qvn::test
