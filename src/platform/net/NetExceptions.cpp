#include "platform/net/NetExceptions.h"

#include <cstring>

namespace qvn::net {

std::string SysErrorMessage(int code) {
  char buf[256];
  // GNU strerror_r may return a static text instead of filling buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return text ? std::string(text) : std::string();
}

ESocketError::ESocketError(int lastError) : ESocketError(lastError, SysErrorMessage(lastError)) {}

ESocketError::ESocketError(int lastError, const std::string& text)
    : ENetError("Socket Error # " + std::to_string(lastError) + "\n" + text), LastError(lastError) {}

}  // namespace qvn::net
