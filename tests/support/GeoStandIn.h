// Starts the geolocation stand-in (examples/geo-stand-in) on a free loopback port over HTTPS.
#pragma once
#include <memory>
#include <string>

#include "support/TestSupport.h"

namespace qvn::test {

class GeoStandIn {
 public:
  explicit GeoStandIn(const std::string& apiKey);
  std::string BaseURL() const { return "https://127.0.0.1:" + std::to_string(FPort); }
  int Port() const { return FPort; }
  // The certificate the stand-in made on its first start; clients trust it as their root.
  std::string CertFile() const { return FDir.File("cert.pem"); }
  // The Authorization header of the last request ("" when it had none).
  std::string LastAuthorization() const;

 private:
  TempDir FDir;
  int FPort;
  std::unique_ptr<Process> FProcess;
};

}  // namespace qvn::test
