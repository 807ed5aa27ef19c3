/*
 * Hands the outcome of a token fetch to the handler installed at that moment. With none installed
 * the outcome is dropped, so a consumer must set both events before it calls StartAuthToken.
 */
#include "http/qvnHTTP_Classes.h"

namespace qvn {

void TqvnHTTPComponentClientAuthToken_Base::DoAuthTokenEvent(const std::string& TokenType, const std::string& Token,
                                                             const std::string& Data) {
  if (OnAuthToken) OnAuthToken(this, TokenType, Token, Data);
}

void TqvnHTTPComponentClientAuthToken_Base::DoAuthTokenErrorEvent(const std::string& Error,
                                                                  const std::string& ErrorDescription,
                                                                  const std::string& Data) {
  if (OnAuthTokenError) OnAuthTokenError(this, Error, ErrorDescription, Data);
}

}  // namespace qvn
