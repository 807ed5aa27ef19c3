// The generated IP-location client: one typed call, sent as an HTTPS GET by the OpenAPI base.
// Usage: openapi-client [SERVER [CA-FILE [API-KEY]]]
#include <iostream>

#include "openapi/qvnOpenAPI_Test.h"
#include "platform/net/HttpClient.h"

int main(int argc, char** argv) {
  qvn::TqvnOpenAPI_Test client;
  if (argc > 1) client.SetBaseURL(argv[1]);
  if (argc > 2) client.TLSOptions()->SetRootCertFile(argv[2]);
  const std::string key = argc > 3 ? argv[3] : "YOUR-API-KEY";
  try {
    std::cout << client.Retrieve_the_location_of_an_IP_address(key, "8.8.8.8", "city,country") << '\n';
  } catch (const qvn::net::EHTTPProtocolError& e) {
    // The message carries the status text and the service's answer: "Unauthorized. {...}".
    std::cerr << e.Message() << '\n';
    return 1;
  }
}
