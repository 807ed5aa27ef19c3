/*
 * Supplies the declining defaults, so a derived validator overrides only the checks it supports. A
 * false from IsPrivateEndpoint means that the path demands no signed-in user, while a false from
 * the token checks refuses the token.
 */
#include "server/qvnWebSocket_Server_Validators.h"

namespace qvn {

bool TqvnWSServerValidator_Base::DoProcessHTTP(TqvnWSConnection*, const TStringList&) { return false; }
bool TqvnWSServerValidator_Base::IsOAuth2TokenValid(TqvnWSConnection*, const TStringList&) { return false; }
bool TqvnWSServerValidator_Base::IsOAuth2TokenValid(TqvnWSConnection*, const std::string&) { return false; }
bool TqvnWSServerValidator_Base::IsPrivateEndpoint(const std::string&) { return false; }
bool TqvnWSServerValidator_Base::IsJWTTokenValid(TqvnWSConnection*, const TStringList&) { return false; }
bool TqvnWSServerValidator_Base::IsJWTTokenValid(TqvnWSConnection*, const std::string&) { return false; }

}  // namespace qvn
