// The stand-in's own certificate: made once (RSA 2048, valid for localhost, 127.0.0.1 and ::1)
// and kept in its state folder so clients can be pointed at it as their root.
#pragma once
#include <string>

namespace qvn::geo {

class SelfSignedCertificate {
 public:
  // Loads cert.pem and key.pem from folder, or makes and writes them when missing.
  explicit SelfSignedCertificate(const std::string& folder);
  const std::string& CertFile() const { return FCertFile; }
  const std::string& KeyFile() const { return FKeyFile; }

 private:
  std::string FCertFile, FKeyFile;
};

}  // namespace qvn::geo
