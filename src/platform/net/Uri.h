// URIs and the percent-encoding rules the HTTP side uses.
//
// Three encoders exist because three contexts need different reserved sets:
//  - ParamsEncode (query rule): keeps "&", "=", ":", "/", "?" and "+" so that an already
//    assembled query string keeps its structure;
//  - PathEncode (path rule): the query rule plus "+", for path segments;
//  - FormEncode (form rule): everything but the unreserved ASCII letters, digits, "-", ".", "_"
//    and "~", so that a value can never add or change a pair of a form.
// All three write UTF-8 bytes as "%" and two upper-case hexadecimal digits. The first two copy
// a "%" that already starts an escape unchanged, so encoding twice does not double-escape.
#pragma once
#include <string>
#include <string_view>

namespace qvn::net {

std::string PathEncode(std::string_view s);
std::string ParamsEncode(std::string_view s);
std::string FormEncode(std::string_view s);

// Percent-decoding. A "%" not followed by two hexadecimal digits is kept as it stands;
// FormDecode also turns "+" into a blank (application/x-www-form-urlencoded).
std::string URLDecode(std::string_view s);
std::string FormDecode(std::string_view s);

// A parsed absolute or relative URI:
//   Protocol://Username:Password@Host:Port/Path/Document?Params#Bookmark
// Path keeps its leading and trailing "/" ("/a/b/"), Document is the last segment ("c.html").
// Host of an IPv6 literal is stored without brackets. Port is text, empty when not given.
class TURI {
 public:
  TURI() = default;
  explicit TURI(std::string_view uri) { SetURI(uri); }

  // Parses; a text without "://" is taken as path, document and parameters only.
  void SetURI(std::string_view uri);
  // Re-assembles the URI from its parts (brackets around an IPv6 host).
  std::string URI() const;
  // "/path/document?params", "/" when empty: the request target of an HTTP request line.
  std::string PathAndParams() const;
  // Port as a number: the given port, else the default of the protocol (80 / 443), else 0.
  int PortNumber() const;

  std::string Protocol, Host, Port, Path, Document, Params, Username, Password, Bookmark;

  // Percent-encodes the path and parameters of a whole URL (path rule / query rule).
  static std::string URLEncode(std::string_view url);
};

// Percent-encodes the path and parameters of a whole URL (TURI::URLEncode).
inline std::string URLEncode(std::string_view url) { return TURI::URLEncode(url); }

}  // namespace qvn::net
