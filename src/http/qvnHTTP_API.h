// TqvnHTTPAPI_client: one HTTP request per call, each with a client of its own, the response
// body as text.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "http/qvnHTTP_Classes.h"
#include "http/qvnHTTP_Client.h"
#include "platform/rtl/StringList.h"

namespace qvn {

using TqvnHTTPAPIExceptionEvent = std::function<void(TObject* Sender, Exception& E)>;

// A minimal HTTP API client over a fresh HTTP client per call, with its own TLS settings.
class TqvnHTTPAPI_client : public TqvnHTTPComponentClient_Base {
 public:
  explicit TqvnHTTPAPI_client(TComponent* AOwner = nullptr);
  ~TqvnHTTPAPI_client() override;

  // Created on first read; TLS 1.2 from the start.
  TqvnIdHTTPTLS_Options& TLSOptions();
  void SetTLSOptions(const TqvnSocketTLS_Options_Base& v) { TLSOptions().Assign(v); }
  // With a handler, errors go to it and the operation gives empty text; without, they are raised.
  // An HTTP error's message is extended by ". " and the response body.
  TqvnHTTPAPIExceptionEvent OnHTTPAPIException;

  // aHeaders: header lines ("Name: value") replacing the request's custom lines, or nullptr.
  std::string Get(const std::string& aURL, const TStringList* aHeaders = nullptr);
  std::string Post(const std::string& aURL, const std::string& aBody, const TStringList* aHeaders = nullptr);
  // aBody is not sent.
  std::string Delete(const std::string& aURL, const TStringList* aHeader = nullptr, const std::string& aBody = {});
  std::string Patch(const std::string& aURL, const std::string& aBody, const TStringList* aHeaders = nullptr);
  std::string Put(const std::string& aURL, const std::string& aBody, const TStringList* aHeaders = nullptr);

 protected:
  virtual std::string DoGet(const std::string& aURL, const TStringList* aHeaders);
  virtual std::string DoPost(const std::string& aURL, const std::string& aBody, const TStringList* aHeaders);
  virtual std::string DoDelete(const std::string& aURL, const TStringList* aHeader, const std::string& aBody);
  virtual std::string DoPatch(const std::string& aURL, const std::string& aBody, const TStringList* aHeaders);
  virtual std::string DoPut(const std::string& aURL, const std::string& aBody, const TStringList* aHeaders);

 private:
  std::string Perform(const std::string& method, const std::string& aURL, const std::string* aBody,
                      const TStringList* aHeaders);
  bool FLog = false;
  std::string FLogFileName;
  std::unique_ptr<TqvnIdHTTPTLS_Options> FTLSOptions;
};

}  // namespace qvn
