/*
 * Offers one GET operation of a geolocation service as a plain method call, plus a shared client
 * instance. The public method passes its arguments to a virtual worker, which builds a request
 * with three query parameters and gives it to the inherited ExecuteRequest. The base URL is set in
 * the constructor and can be changed before a call.
 */
#include "openapi/qvnOpenAPI_Test.h"

#include <memory>

namespace qvn {

const char* const TqvnOpenAPI_Test::DefaultServer = "https://ipgeolocation.abstractapi.com";

TqvnOpenAPI_Test::TqvnOpenAPI_Test(TComponent* aOwner) : TqvnOpenAPI_Client(aOwner) { SetServer0(); }

void TqvnOpenAPI_Test::SetServer0() { SetBaseURL(DefaultServer); }

std::string TqvnOpenAPI_Test::Retrieve_the_location_of_an_IP_address(const std::string& aApi_key,
                                                                      const std::string& aIp_address,
                                                                      const std::string& aFields) {
  // With no response holder, an HTTP error status reaches the caller as an exception.
  return DoRetrieve_the_location_of_an_IP_address(aApi_key, aIp_address, aFields, nullptr);
}

std::string TqvnOpenAPI_Test::DoRetrieve_the_location_of_an_IP_address(const std::string& aApi_key,
                                                                        const std::string& aIp_address,
                                                                        const std::string& aFields,
                                                                        TqvnOpenAPIResponse* aResponse) {
  auto request = std::make_unique<TqvnOpenAPIRequest>();
  request->SetMethod(oapiHttpGET);
  request->SetEndpoint("/v1/");
  request->Parameters()->Add("api_key", aApi_key, oapiInQuery, true);
  // Optional, so an empty text is left out of the URL: key K, no address and fields "city" give
  // "/v1/?api_key=K&fields=city". The key is required and is written even when empty.
  request->Parameters()->Add("ip_address", aIp_address, oapiInQuery, false);
  request->Parameters()->Add("fields", aFields, oapiInQuery, false);
  std::string result;
  ExecuteRequest(request.get(), aResponse, result);
  return result;
}

namespace {
// Freed at the end of the program, like a unit's finalization.
std::unique_ptr<TqvnOpenAPI_Test>& Instance() {
  static std::unique_ptr<TqvnOpenAPI_Test> instance;
  return instance;
}
}  // namespace

TqvnOpenAPI_Test* GetOpenAPI_Test() {
  auto& instance = Instance();
  if (!instance) instance = std::make_unique<TqvnOpenAPI_Test>(nullptr);
  return instance.get();
}

}  // namespace qvn
