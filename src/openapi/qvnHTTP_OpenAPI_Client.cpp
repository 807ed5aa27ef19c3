/*
 * Sends one typed API request over HTTP and hands back the reply. ExecuteRequest drives the steps:
 * it builds the URL from the endpoint and parameters, lets the security kind act on the request,
 * copies header parameters and header lines to a new HTTP object, then dispatches on the method.
 * Credentials, TLS options and log settings belong to the client and serve later calls too, while
 * the HTTP object lives for one call.
 */
#include "openapi/qvnHTTP_OpenAPI_Client.h"

#include "base/qvnBase_Helpers.h"
#include "platform/net/HttpClient.h"
#include "platform/rtl/CodePages.h"

namespace qvn {

TqvnOpenAPI_Client::TqvnOpenAPI_Client(TComponent* aOwner)
    : TqvnHTTPComponentClient_Base(aOwner), FAuthentication(std::make_unique<TqvnOpenAPIAuthentication>()) {
  // Goes through the accessor because FTLSOptions is still null here and the first read creates
  // it.
  TLSOptions()->SetVersion(tls1_2);
}

TqvnOpenAPI_Client::~TqvnOpenAPI_Client() = default;

TqvnIdHTTPTLS_Options* TqvnOpenAPI_Client::TLSOptions() {
  if (!FTLSOptions) FTLSOptions = std::make_unique<TqvnIdHTTPTLS_Options>();
  return FTLSOptions.get();
}

void TqvnOpenAPI_Client::DoAWSSignatureV4(TqvnOpenAPIRequest*, const std::string&) {}

// The braces belong to the searched text: with the name "id" and the value 7, "/items/{id}"
// becomes "/items/7".
std::string TqvnOpenAPI_Client::ReplacePathParameter(const std::string& aURL, const TqvnOpenAPIParameter* aParameter) {
  return StringReplaceAll(aURL, "{" + aParameter->_Name() + "}", aParameter->ValueAsString());
}

std::string TqvnOpenAPI_Client::FormatQueryParameter(const TqvnOpenAPIParameter* aParameter) {
  // An optional parameter counts as unset when it holds "", 0 or false, so a meaningful 0 must be
  // marked required to be sent. Floating-point values have no such test and go out even as
  // "0.00000".
  if (!aParameter->Required()) {
    if (auto* s = dynamic_cast<const TqvnOpenAPIParameterString*>(aParameter); s && s->Value().empty()) return {};
    if (auto* i = dynamic_cast<const TqvnOpenAPIParameterInteger*>(aParameter); i && i->Value() == 0) return {};
    if (auto* b = dynamic_cast<const TqvnOpenAPIParameterBoolean*>(aParameter); b && !b->Value()) return {};
  }
  return aParameter->_Name() + "=" + aParameter->ValueAsString();
}

std::string TqvnOpenAPI_Client::BuildURL(const std::string& aEndpoint, TqvnOpenAPIParameters* aParameters) {
  std::string url = FBaseURL + aEndpoint;
  for (const auto& p : *aParameters)
    if (p->_In() == oapiInPath) url = ReplacePathParameter(url, p.get());
  // Values go in as they are: generated clients pass what the API documents, unescaped.
  bool first = aEndpoint.find('?') == std::string::npos;
  // An endpoint that brings its own query is continued: "/list?a=1" with b=2 gives
  // "/list?a=1&b=2", while "/list" gives "/list?b=2".
  for (const auto& p : *aParameters) {
    if (p->_In() != oapiInQuery) continue;
    std::string item = FormatQueryParameter(p.get());
    if (item.empty()) continue;
    url += (first ? "?" : "&") + item;
    first = false;
  }
  return url;
}

void TqvnOpenAPI_Client::ApplyHeaders(TqvnIdHTTP* aHTTP, TqvnOpenAPIRequest* aRequest) {
  auto& custom = aHTTP->Request().CustomHeaders;
  for (const auto& p : *aRequest->Parameters()) {
    if (p->_In() != oapiInHeader) continue;
    // Emptiness is tested on the text here, unlike in the query string: an optional integer 0
    // reads "0" and is still sent.
    std::string value = p->ValueAsString();
    if (p->Required() || !value.empty()) custom.Add(p->_Name() + ":" + value);
  }
  for (const auto& line : *aRequest->Headers()) custom.Add(line.Text);
}

void TqvnOpenAPI_Client::AddBasicAuthorization(TStringList* aHeaders) {
  const TqvnOpenAPIAuthBasic* basic = FAuthentication->Basic();
  aHeaders->Add("Authorization: Basic " + qvnEncodeBase64(basic->Username() + ":" + basic->Password(), false));
}

void TqvnOpenAPI_Client::ExecuteRequest(TqvnOpenAPIRequest* aRequest, TqvnOpenAPIResponse* aResponse,
                                        std::string& aResult) {
  aResult.clear();
  auto http = std::make_unique<TqvnIdHTTP>(nullptr);
  http->SetTLSOptions(*TLSOptions());
  http->SetLog(FLog);
  http->LogOptions().SetFileName(FLogFileName);

  std::string url = BuildURL(aRequest->Endpoint(), aRequest->Parameters());
  // Has to come before ApplyHeaders: the Authorization line goes into the request's own header
  // list, which ApplyHeaders copies to the HTTP object.
  switch (aRequest->Security()) {
    case oapiSecurityBASIC: AddBasicAuthorization(aRequest->Headers()); break;
    case oapiSecurityAWSSignatureV4: DoAWSSignatureV4(aRequest, url); break;
    case oapiSecurityNone: break;
  }
  http->Request().ContentType = aRequest->ContentType();
  http->Request().Accept = "application/json";
  ApplyHeaders(http.get(), aRequest);

  try {
    std::string body = ToAnsi(aRequest->Body());
    switch (aRequest->Method()) {
      case oapiHttpGET: aResult = http->Get(url); break;
      case oapiHttpDELETE: aResult = http->Delete(url); break;
      case oapiHttpPUT: aResult = http->Put(url, body); break;
      case oapiHttpPOST: aResult = http->Post(url, body); break;
      case oapiHttpPATCH: aResult = http->Patch(url, body); break;
      // Left unsent, as generated clients have always treated them.
      case oapiHttpOPTIONS:
      case oapiHttpHEAD:
      case oapiHttpTRACE: break;
    }
  } catch (net::EHTTPProtocolError& e) {
    // Without a holder the caller learns of the failure from the same exception, its message
    // extended. With one, the status and error text are recorded and the call returns normally
    // with aResult empty.
    if (!aResponse) {
      e.SetMessage(e.Message() + ". " + e.ErrorMessage);
      throw;
    }
    aResponse->StatusCode = http->ResponseCode();
    aResponse->ErrorText = e.ErrorMessage;
    return;
  }
  if (aResponse) {
    aResponse->StatusCode = http->ResponseCode();
    aResponse->ResponseText = aResult;
  }
}

}  // namespace qvn
