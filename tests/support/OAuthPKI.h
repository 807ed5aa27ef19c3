// The test PKI of the OAuth tests, made once per build tree (build/test-keys/oauth-pki) and shared
// by every test process, since ctest starts one process per test and making the keys is the slow
// part. Made in a private folder that is renamed into place, so concurrent first users never see
// half-written files.
#pragma once
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/TestSupport.h"

namespace qvn::test {

struct TOAuthPKI {
  std::string CACert, ServerCert, ServerKey, OtherCACert;
};

inline const TOAuthPKI& OAuthPKI() {
  static const TOAuthPKI pki = [] {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(QVN_BINARY_DIR) / "test-keys" / "oauth-pki";
    const char* names[] = {"ca", "server", "server-key", "other-ca"};
    if (!fs::exists(dir / "complete")) {
      fs::create_directories(dir.parent_path());
      const fs::path work = dir.parent_path() / ("oauth-pki.tmp." + std::to_string(::getpid()));
      fs::remove_all(work);
      fs::create_directories(work);
      {
        TestPKI made(work.string());
        const std::string* files[] = {&made.CACert, &made.ServerCert, &made.ServerKey, &made.OtherCACert};
        for (int i = 0; i < 4; ++i) fs::copy_file(*files[i], work / (std::string(names[i]) + ".pem"));
      }
      std::ofstream(work / "complete") << "ok\n";
      std::error_code ec;
      fs::rename(work, dir, ec);  // another process got there first: use theirs
      if (ec) fs::remove_all(work, ec);
    }
    auto file = [&](int i) { return (dir / (std::string(names[i]) + ".pem")).string(); };
    return TOAuthPKI{file(0), file(1), file(2), file(3)};
  }();
  return pki;
}

}  // namespace qvn::test
