/*
 * Sends single HTTP requests and returns the response body as text. The public verbs forward to
 * virtual Do methods, where a subclass can step in, and these all end in Perform. Perform builds a
 * fresh client from the shared TLS and log settings, so no connection, cookie or header carries
 * over between calls. Errors either go to OnHTTPAPIException or reach the caller.
 */
#include "http/qvnHTTP_API.h"

#include "platform/rtl/CodePages.h"

namespace qvn {

TqvnHTTPAPI_client::TqvnHTTPAPI_client(TComponent* AOwner) : TqvnHTTPComponentClient_Base(AOwner) {
  // Going through the accessor creates the record, so the version is in place before anyone reads
  // it.
  TLSOptions().SetVersion(tls1_2);
}

TqvnHTTPAPI_client::~TqvnHTTPAPI_client() = default;

TqvnIdHTTPTLS_Options& TqvnHTTPAPI_client::TLSOptions() {
  if (!FTLSOptions) FTLSOptions = std::make_unique<TqvnIdHTTPTLS_Options>();
  return *FTLSOptions;
}

std::string TqvnHTTPAPI_client::Get(const std::string& aURL, const TStringList* aHeaders) { return DoGet(aURL, aHeaders); }
std::string TqvnHTTPAPI_client::Post(const std::string& aURL, const std::string& aBody, const TStringList* aHeaders) {
  return DoPost(aURL, aBody, aHeaders);
}
std::string TqvnHTTPAPI_client::Delete(const std::string& aURL, const TStringList* aHeader, const std::string& aBody) {
  return DoDelete(aURL, aHeader, aBody);
}
std::string TqvnHTTPAPI_client::Patch(const std::string& aURL, const std::string& aBody, const TStringList* aHeaders) {
  return DoPatch(aURL, aBody, aHeaders);
}
std::string TqvnHTTPAPI_client::Put(const std::string& aURL, const std::string& aBody, const TStringList* aHeaders) {
  return DoPut(aURL, aBody, aHeaders);
}

std::string TqvnHTTPAPI_client::DoGet(const std::string& aURL, const TStringList* aHeaders) {
  return Perform("GET", aURL, nullptr, aHeaders);
}
std::string TqvnHTTPAPI_client::DoPost(const std::string& aURL, const std::string& aBody, const TStringList* aHeaders) {
  return Perform("POST", aURL, &aBody, aHeaders);
}
// The body parameter is unnamed because it is dropped; a null body goes to Perform instead.
std::string TqvnHTTPAPI_client::DoDelete(const std::string& aURL, const TStringList* aHeader, const std::string&) {
  return Perform("DELETE", aURL, nullptr, aHeader);
}
std::string TqvnHTTPAPI_client::DoPatch(const std::string& aURL, const std::string& aBody, const TStringList* aHeaders) {
  return Perform("PATCH", aURL, &aBody, aHeaders);
}
std::string TqvnHTTPAPI_client::DoPut(const std::string& aURL, const std::string& aBody, const TStringList* aHeaders) {
  return Perform("PUT", aURL, &aBody, aHeaders);
}

// A null aBody means no request stream at all, while an empty string still sends an empty one, as
// Post with "" does.
std::string TqvnHTTPAPI_client::Perform(const std::string& method, const std::string& aURL, const std::string* aBody,
                                        const TStringList* aHeaders) {
  std::string result;
  try {
    TqvnIdHTTP http;
    http.SetTLSOptions(TLSOptions());
    http.SetLog(FLog);
    http.LogOptions().SetFileName(FLogFileName);
    if (aHeaders) http.Request().CustomHeaders.AssignFrom(*aHeaders);
    TStringStream response;
    if (aBody) {
      // The stream lives on this stack frame, which is enough because the call returns only after
      // the request is done.
      TStringStream body(ToAnsi(*aBody));
      http.Perform(method, aURL, &body, &response);
    } else {
      http.Perform(method, aURL, nullptr, &response);
    }
    result = response.DataString();
  } catch (net::EHTTPProtocolError& e) {
    e.SetMessage(e.Message() + ". " + e.ErrorMessage);
    // Rethrows the same object, so the caller sees the extended message.
    if (!OnHTTPAPIException) throw;
    OnHTTPAPIException(this, e);
    return {};
  } catch (Exception& e) {
    if (!OnHTTPAPIException) throw;
    OnHTTPAPIException(this, e);
    return {};
  }
  return result;
}

}  // namespace qvn
