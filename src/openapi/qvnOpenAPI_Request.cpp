/*
 * Holds the working parts of the request model: number formatting, the typed parameter list and
 * the copying of credentials. The Add overloads pick the parameter class from the value's type and
 * share Append, which fills the object and gives it to the list. Header and parameter lists come
 * into being on first access, so a request that needs neither costs nothing for them.
 */
#include "openapi/qvnOpenAPI_Request.h"

#include <cmath>
#include <cstdio>

namespace qvn {

std::string TqvnOpenAPIParameterExtended::ValueAsString() const {
  // Formatted by hand so the user's locale can never change the decimal separator.
  long double v = FValue;
  bool negative = std::signbit(v);
  // Rounding to five decimals comes before the split so that a carry reaches the whole part:
  // 1.999996 scales to 200000, which gives whole 2 and fraction 0, hence "2.00000".
  long double scaled = std::round(std::fabs(v) * 100000.0L);
  long double whole = std::floor(scaled / 100000.0L);
  long long frac = static_cast<long long>(scaled - whole * 100000.0L);
  char digits[64];
  std::snprintf(digits, sizeof digits, "%.0Lf", whole);
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, "%05lld", frac);
  // The sign is dropped when the value rounds to zero: -0.000001 gives "0.00000", while -2.5 gives
  // "-2.50000".
  std::string out = (negative && scaled != 0) ? "-" : "";
  return out + digits + "." + fraction;
}

template <typename T, typename V>
T* TqvnOpenAPIParameters::Append(const std::string& aName, V aValue, TqvnOpenAPIParametersIn aIn, bool aRequired) {
  auto p = std::make_unique<T>();
  p->Set_Name(aName);
  p->SetValue(aValue);
  p->Set_In(aIn);
  p->SetRequired(aRequired);
  // Taken before the move empties p; the list owns the object, so the returned pointer is valid as
  // long as the list lives.
  T* raw = p.get();
  FItems.push_back(std::move(p));
  return raw;
}

TqvnOpenAPIParameterString* TqvnOpenAPIParameters::Add(const std::string& aName, const std::string& aValue,
                                                        TqvnOpenAPIParametersIn aIn, bool aRequired) {
  return Append<TqvnOpenAPIParameterString>(aName, aValue, aIn, aRequired);
}
TqvnOpenAPIParameterInteger* TqvnOpenAPIParameters::Add(const std::string& aName, int32_t aValue,
                                                         TqvnOpenAPIParametersIn aIn, bool aRequired) {
  return Append<TqvnOpenAPIParameterInteger>(aName, aValue, aIn, aRequired);
}
TqvnOpenAPIParameterBoolean* TqvnOpenAPIParameters::Add(const std::string& aName, bool aValue,
                                                         TqvnOpenAPIParametersIn aIn, bool aRequired) {
  return Append<TqvnOpenAPIParameterBoolean>(aName, aValue, aIn, aRequired);
}
TqvnOpenAPIParameterExtended* TqvnOpenAPIParameters::Add(const std::string& aName, long double aValue,
                                                          TqvnOpenAPIParametersIn aIn, bool aRequired) {
  return Append<TqvnOpenAPIParameterExtended>(aName, aValue, aIn, aRequired);
}

TStringList* TqvnOpenAPIRequest::Headers() {
  if (!FHeaders) FHeaders = std::make_unique<TStringList>();
  return FHeaders.get();
}

TqvnOpenAPIParameters* TqvnOpenAPIRequest::Parameters() {
  if (!FParameters) FParameters = std::make_unique<TqvnOpenAPIParameters>();
  return FParameters.get();
}

void TqvnOpenAPIAuthBasic::Assign(const TPersistent* Source) {
  // A null Source or one of another class fails the cast and is left to the base class.
  if (auto* s = dynamic_cast<const TqvnOpenAPIAuthBasic*>(Source)) {
    FUsername = s->FUsername;
    FPassword = s->FPassword;
    return;
  }
  TPersistent::Assign(Source);
}

void TqvnOpenAPIAuthentication::Assign(const TPersistent* Source) {
  if (auto* s = dynamic_cast<const TqvnOpenAPIAuthentication*>(Source)) {
    // Copies the values into the existing record, so pointers handed out by Basic() stay valid.
    FBasic->Assign(s->FBasic.get());
    return;
  }
  TPersistent::Assign(Source);
}

}  // namespace qvn
