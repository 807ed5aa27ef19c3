// The stand-in's own certificate: made once (RSA 2048, valid for localhost, 127.0.0.1 and ::1)
// and kept in its state folder so clients can be pointed at it as their root.
#pragma once
#include <string>

namespace qvn::geo {

class SelfSignedCertificate {
 public:
  // Uses key.pem of folder, or makes it (0600, never through an existing file or link); an
  // existing key.pem must be private to its owner. Makes cert.pem for the key when it is missing.
  // Raises std::runtime_error with the reason.
  explicit SelfSignedCertificate(const std::string& folder);
  const std::string& CertFile() const { return FCertFile; }
  const std::string& KeyFile() const { return FKeyFile; }

 private:
  std::string FCertFile, FKeyFile;
};

}  // namespace qvn::geo
