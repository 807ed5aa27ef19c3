// The generated client of the IP-geolocation service: one operation, GET /v1/ with the key, the
// address and the wanted fields as query parameters.
#pragma once
#include <string>

#include "openapi/qvnHTTP_OpenAPI_Client.h"

namespace qvn {

// The generated client of the IP-geolocation service.
class TqvnOpenAPI_Test : public TqvnOpenAPI_Client {
 public:
  // The service's HTTPS address (scheme and host); the generated client's one server.
  static const char* const DefaultServer;

  explicit TqvnOpenAPI_Test(TComponent* aOwner = nullptr);
  // Back to the default server.
  void SetServer0();
  std::string Retrieve_the_location_of_an_IP_address(const std::string& aApi_key, const std::string& aIp_address,
                                                     const std::string& aFields);

 protected:
  virtual std::string DoRetrieve_the_location_of_an_IP_address(const std::string& aApi_key,
                                                               const std::string& aIp_address,
                                                               const std::string& aFields,
                                                               TqvnOpenAPIResponse* aResponse);
};

// The process-wide instance, created on first use and freed when the program ends.
TqvnOpenAPI_Test* GetOpenAPI_Test();

}  // namespace qvn
