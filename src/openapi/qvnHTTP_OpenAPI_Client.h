// The base of generated OpenAPI clients: turns a TqvnOpenAPIRequest into a URL, header lines and
// one HTTP exchange over a fresh TqvnIdHTTP, and reports error statuses by an extended protocol
// error or through an optional response holder.
#pragma once
#include <memory>
#include <string>

#include "http/qvnHTTP_Classes.h"
#include "http/qvnHTTP_Client.h"
#include "openapi/qvnOpenAPI_Request.h"

namespace qvn {

// The base of generated OpenAPI clients: a typed request becomes one HTTP exchange.
class TqvnOpenAPI_Client : public TqvnHTTPComponentClient_Base {
 public:
  explicit TqvnOpenAPI_Client(TComponent* aOwner = nullptr);
  ~TqvnOpenAPI_Client() override;

  // No normalisation: a trailing "/" stays.
  std::string GetBaseURL() const { return FBaseURL; }
  void SetBaseURL(const std::string& aValue) { FBaseURL = aValue; }

  bool Log() const { return FLog; }
  void SetLog(bool v) { FLog = v; }
  const std::string& LogFileName() const { return FLogFileName; }
  void SetLogFileName(const std::string& v) { FLogFileName = v; }
  TqvnOpenAPIAuthentication* Authentication() const { return FAuthentication.get(); }
  void SetAuthentication(const TqvnOpenAPIAuthentication* v) { FAuthentication->Assign(v); }
  // Created on first read.
  TqvnIdHTTPTLS_Options* TLSOptions();
  void SetTLSOptions(const TqvnIdHTTPTLS_Options* v) { TLSOptions()->Assign(v); }

 protected:
  // Requests with AWS signature security pass here with their final URL; nothing signs them.
  virtual void DoAWSSignatureV4(TqvnOpenAPIRequest* aRequest, const std::string& aURL);
  virtual std::string BuildURL(const std::string& aEndpoint, TqvnOpenAPIParameters* aParameters);
  virtual void ApplyHeaders(TqvnIdHTTP* aHTTP, TqvnOpenAPIRequest* aRequest);
  virtual void ExecuteRequest(TqvnOpenAPIRequest* aRequest, TqvnOpenAPIResponse* aResponse, std::string& aResult);

  // "Authorization: Basic " + Base64 of "user:password" in the ANSI code page.
  void AddBasicAuthorization(TStringList* aHeaders);
  std::string ReplacePathParameter(const std::string& aURL, const TqvnOpenAPIParameter* aParameter);
  // "name=value", or empty when an optional parameter holds its kind's empty value.
  std::string FormatQueryParameter(const TqvnOpenAPIParameter* aParameter);

  std::string FBaseURL;

 private:
  bool FLog = false;
  std::string FLogFileName;
  std::unique_ptr<TqvnOpenAPIAuthentication> FAuthentication;
  std::unique_ptr<TqvnIdHTTPTLS_Options> FTLSOptions;
};

}  // namespace qvn
