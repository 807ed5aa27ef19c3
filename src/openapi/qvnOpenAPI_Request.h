// The request model of OpenAPI operation calls: a method, an endpoint, typed parameters bound to
// the query string, a path placeholder or a header, free header lines, a body and a security kind.
// A generated client fills one request per call; the client component turns it into HTTP.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/Classes.h"
#include "platform/rtl/StringList.h"

namespace qvn {

// Ordinals matter: the client dispatches on them.
enum TqvnOpenAPIHTTPMethod {
  oapiHttpGET,
  oapiHttpPUT,
  oapiHttpPOST,
  oapiHttpDELETE,
  oapiHttpOPTIONS,
  oapiHttpHEAD,
  oapiHttpPATCH,
  oapiHttpTRACE
};
enum TqvnOpenAPISecurity { oapiSecurityNone, oapiSecurityBASIC, oapiSecurityAWSSignatureV4 };
enum TqvnOpenAPIParametersIn { oapiInQuery, oapiInPath, oapiInHeader };

// One named value and where it goes in the HTTP request.
class TqvnOpenAPIParameter : public TObject {
 public:
  const std::string& _Name() const { return F_Name; }
  void Set_Name(const std::string& v) { F_Name = v; }
  TqvnOpenAPIParametersIn _In() const { return F_In; }
  void Set_In(TqvnOpenAPIParametersIn v) { F_In = v; }
  bool Required() const { return FRequired; }
  void SetRequired(bool v) { FRequired = v; }
  // The value as it is written into the URL or a header line.
  virtual std::string ValueAsString() const = 0;

 protected:
  std::string F_Name;
  TqvnOpenAPIParametersIn F_In = oapiInQuery;
  bool FRequired = false;
};

// A text parameter of an OpenAPI request.
class TqvnOpenAPIParameterString : public TqvnOpenAPIParameter {
 public:
  const std::string& Value() const { return FValue; }
  void SetValue(const std::string& v) { FValue = v; }
  std::string ValueAsString() const override { return FValue; }

 private:
  std::string FValue;
};

// A 32-bit integer parameter of an OpenAPI request.
class TqvnOpenAPIParameterInteger : public TqvnOpenAPIParameter {
 public:
  int32_t Value() const { return FValue; }
  void SetValue(int32_t v) { FValue = v; }
  std::string ValueAsString() const override { return std::to_string(FValue); }

 private:
  int32_t FValue = 0;
};

// A boolean parameter of an OpenAPI request ("true" / "false").
class TqvnOpenAPIParameterBoolean : public TqvnOpenAPIParameter {
 public:
  bool Value() const { return FValue; }
  void SetValue(bool v) { FValue = v; }
  std::string ValueAsString() const override { return FValue ? "true" : "false"; }

 private:
  bool FValue = false;
};

// "0.00000": five decimals and a full stop whatever the user's locale.
class TqvnOpenAPIParameterExtended : public TqvnOpenAPIParameter {
 public:
  long double Value() const { return FValue; }
  void SetValue(long double v) { FValue = v; }
  std::string ValueAsString() const override;

 private:
  long double FValue = 0;
};

// Owns its parameters; insertion order is the order the client applies them in.
class TqvnOpenAPIParameters : public TObject {
 public:
  TqvnOpenAPIParameters() = default;
  TqvnOpenAPIParameters(const TqvnOpenAPIParameters&) = delete;
  TqvnOpenAPIParameters& operator=(const TqvnOpenAPIParameters&) = delete;

  TqvnOpenAPIParameterString* Add(const std::string& aName, const std::string& aValue, TqvnOpenAPIParametersIn aIn,
                                  bool aRequired);
  TqvnOpenAPIParameterString* Add(const std::string& aName, const char* aValue, TqvnOpenAPIParametersIn aIn,
                                  bool aRequired) {
    return Add(aName, std::string(aValue), aIn, aRequired);
  }
  TqvnOpenAPIParameterInteger* Add(const std::string& aName, int32_t aValue, TqvnOpenAPIParametersIn aIn,
                                   bool aRequired);
  TqvnOpenAPIParameterBoolean* Add(const std::string& aName, bool aValue, TqvnOpenAPIParametersIn aIn,
                                   bool aRequired);
  TqvnOpenAPIParameterExtended* Add(const std::string& aName, long double aValue, TqvnOpenAPIParametersIn aIn,
                                    bool aRequired);
  TqvnOpenAPIParameterExtended* Add(const std::string& aName, double aValue, TqvnOpenAPIParametersIn aIn,
                                    bool aRequired) {
    return Add(aName, static_cast<long double>(aValue), aIn, aRequired);
  }

  int Count() const { return static_cast<int>(FItems.size()); }
  TqvnOpenAPIParameter* operator[](int i) const { return FItems.at(i).get(); }
  auto begin() const { return FItems.begin(); }
  auto end() const { return FItems.end(); }

 private:
  template <typename T, typename V>
  T* Append(const std::string& aName, V aValue, TqvnOpenAPIParametersIn aIn, bool aRequired);
  std::vector<std::unique_ptr<TqvnOpenAPIParameter>> FItems;
};

// One operation call; belongs to the caller that built it.
class TqvnOpenAPIRequest : public TObject {
 public:
  TqvnOpenAPIHTTPMethod Method() const { return FMethod; }
  void SetMethod(TqvnOpenAPIHTTPMethod v) { FMethod = v; }
  const std::string& Endpoint() const { return FEndpoint; }
  void SetEndpoint(const std::string& v) { FEndpoint = v; }
  // Complete header lines ("Name: value"); created on first read.
  TStringList* Headers();
  TqvnOpenAPIParameters* Parameters();
  const std::string& Body() const { return FBody; }
  void SetBody(const std::string& v) { FBody = v; }
  const std::string& ContentType() const { return FContentType; }
  void SetContentType(const std::string& v) { FContentType = v; }
  TqvnOpenAPISecurity Security() const { return FSecurity; }
  void SetSecurity(TqvnOpenAPISecurity v) { FSecurity = v; }

 private:
  TqvnOpenAPIHTTPMethod FMethod = oapiHttpGET;
  std::string FEndpoint;
  std::unique_ptr<TStringList> FHeaders;
  std::unique_ptr<TqvnOpenAPIParameters> FParameters;
  std::string FBody;
  std::string FContentType = "application/json";
  TqvnOpenAPISecurity FSecurity = oapiSecurityNone;
};

// The Basic credentials of OpenAPI requests.
class TqvnOpenAPIAuthBasic : public TPersistent {
 public:
  const std::string& Username() const { return FUsername; }
  void SetUsername(const std::string& v) { FUsername = v; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& v) { FPassword = v; }
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;

 private:
  std::string FUsername;
  std::string FPassword;
};

// The credentials an OpenAPI client adds to requests that ask for them.
class TqvnOpenAPIAuthentication : public TPersistent {
 public:
  TqvnOpenAPIAuthentication() : FBasic(std::make_unique<TqvnOpenAPIAuthBasic>()) {}
  TqvnOpenAPIAuthBasic* Basic() const { return FBasic.get(); }
  // Copies into the owned record; never replaces it.
  void SetBasic(const TqvnOpenAPIAuthBasic* v) { FBasic->Assign(v); }
  void Assign(const TPersistent* Source) override;
  using TPersistent::Assign;

 private:
  std::unique_ptr<TqvnOpenAPIAuthBasic> FBasic;
};

// Written by ExecuteRequest when the caller passes one; the caller owns it.
struct TqvnOpenAPIResponse {
  int32_t StatusCode = 0;
  std::string ErrorText;
  std::string ResponseText;
};

}  // namespace qvn
