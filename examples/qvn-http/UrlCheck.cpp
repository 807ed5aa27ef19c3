/*
 * Checks that a URL can be sent and works out where a redirection leads. CheckRequestURL reads the
 * text piece by piece (scheme, authority, host, port) and stops at the first fault, with the
 * reason in its out parameter. ResolveLocation and URLOrigin take a URL apart with net::TURI
 * instead. All three pass their URL through WithScheme first, so a URL without a scheme means http
 * in each of them.
 */
#include "UrlCheck.h"

#include <cctype>

#include "platform/net/Uri.h"
#include "platform/rtl/SysUtils.h"

namespace qvn::tools {

namespace {

// Letters, digits and the marks RFC 3986 allows in a registered name (percent escapes included).
bool IsHostChar(char c) {
  // The cast matters: std::isalnum is undefined for a negative char, which bytes above 0x7F are
  // where char is signed.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%';
}

std::string WithScheme(const std::string& url) { return url.find("://") == std::string::npos ? "http://" + url : url; }

}  // namespace

// The scheme is compared with http and https last, so urlUnsupported means that the rest passed;
// reason then holds just the lower-case scheme.
TURLVerdict CheckRequestURL(const std::string& url, std::string& reason) {
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F) {
      reason = "blanks and control characters are not allowed";
      return urlMalformed;
    }
  std::string full = WithScheme(url);
  size_t sep = full.find("://");
  std::string scheme = full.substr(0, sep);
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0])) ||
      scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") != std::string::npos) {
    reason = "the scheme is not a valid name";
    return urlMalformed;
  }
  std::string rest = full.substr(sep + 3);
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' ends the credentials: "user:p@ss@host:81" leaves "host:81".
  size_t at = authority.rfind('@');
  std::string hostPort = at == std::string::npos ? authority : authority.substr(at + 1);
  std::string host, port;
  bool hasPort = false;
  if (hostPort.starts_with("[")) {
    size_t close = hostPort.find(']');
    if (close == std::string::npos || close == 1 ||
        hostPort.substr(1, close - 1).find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) {
      reason = "the IPv6 address is not valid";
      return urlMalformed;
    }
    host = hostPort.substr(0, close + 1);
    std::string after = hostPort.substr(close + 1);
    if (!after.empty() && after[0] != ':') {
      reason = "characters after the IPv6 address";
      return urlMalformed;
    }
    hasPort = !after.empty();
    if (hasPort) port = after.substr(1);
  } else {
    size_t colon = hostPort.find(':');
    host = hostPort.substr(0, colon);
    hasPort = colon != std::string::npos;
    if (hasPort) port = hostPort.substr(colon + 1);
    for (char c : host)
      if (!IsHostChar(c)) {
        reason = "the host name holds characters a host name cannot have";
        return urlMalformed;
      }
  }
  if (host.empty()) {
    reason = "no host name";
    return urlMalformed;
  }
  if (hasPort) {
    long long n = 0;
    // Five digits at most before the conversion; "65536" gets that far and fails the range.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        !TryStrToInt(port, n) || n < 1 || n > 65535) {
      reason = "the port is not a decimal number between 1 and 65535";
      return urlMalformed;
    }
  }
  if (!SameText(scheme, "http") && !SameText(scheme, "https")) {
    reason = LowerCase(scheme);
    return urlUnsupported;
  }
  return urlFine;
}

std::string ResolveLocation(const std::string& base, const std::string& location) {
  size_t sep = location.find("://");
  if (sep != std::string::npos && location.find_first_of("/?#") > sep) return location;
  net::TURI b(WithScheme(base));
  if (location.starts_with("//")) return b.Protocol + ":" + location;
  // An IPv6 host held without brackets gets them back, or its colons would run into the port.
  std::string origin = b.Protocol + "://" + (b.Host.find(':') != std::string::npos ? "[" + b.Host + "]" : b.Host) +
                       (b.Port.empty() ? "" : ":" + b.Port);
  if (location.starts_with("/")) return origin + location;
  if (location.starts_with("?")) return origin + b.Path + b.Document + location;
  return origin + (b.Path.empty() ? "/" : b.Path) + location;
}

std::string URLOrigin(const std::string& url) {
  net::TURI u(WithScheme(url));
  return LowerCase(u.Protocol) + "://" + LowerCase(u.Host) + ":" + IntToStr(u.PortNumber());
}

}  // namespace qvn::tools
