#include "platform/net/Uri.h"

#include <cstring>

#include "platform/rtl/SysUtils.h"

namespace qvn::net {

namespace {

const char kHex[] = "0123456789ABCDEF";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether s[i] is a "%" followed by two hexadecimal digits.
bool IsEscape(std::string_view s, size_t i) {
  return s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0;
}

void AppendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// The common form of the path and query rules: bytes at most 32 or at least 128 (which covers
// every byte of a multi-byte UTF-8 character) and the listed characters are escaped.
std::string EncodeWith(std::string_view s, const char* unsafe) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%' && IsEscape(s, i)) {
      out += s.substr(i, 3);
      i += 2;
    } else if (c <= 32 || c >= 128 || std::strchr(unsafe, c) != nullptr) {
      AppendEscaped(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

const char kQueryUnsafe[] = "*<>#%\"{}|\\^[]`";
const char kPathUnsafe[] = "*<>#%\"{}|\\^[]`+";

std::string Decode(std::string_view s, bool plusAsBlank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && IsEscape(s, i)) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else if (plusAsBlank && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string PathEncode(std::string_view s) { return EncodeWith(s, kPathUnsafe); }
std::string ParamsEncode(std::string_view s) { return EncodeWith(s, kQueryUnsafe); }

std::string FormEncode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~')
      out += ch;
    else
      AppendEscaped(out, c);
  }
  return out;
}

std::string URLDecode(std::string_view s) { return Decode(s, false); }
std::string FormDecode(std::string_view s) { return Decode(s, true); }

void TURI::SetURI(std::string_view uri) {
  Protocol.clear(); Host.clear(); Port.clear(); Path.clear(); Document.clear();
  Params.clear(); Username.clear(); Password.clear(); Bookmark.clear();

  std::string_view rest = uri;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    Bookmark = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    Params = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (size_t sep = rest.find("://"); sep != std::string_view::npos) {
    Protocol = std::string(rest.substr(0, sep));
    rest = rest.substr(sep + 3);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view user = authority.substr(0, at);
      authority = authority.substr(at + 1);
      if (size_t colon = user.find(':'); colon != std::string_view::npos) {
        Username = URLDecode(user.substr(0, colon));
        Password = URLDecode(user.substr(colon + 1));
      } else {
        Username = URLDecode(user);
      }
    }
    if (!authority.empty() && authority[0] == '[') {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) {
        Host = std::string(authority.substr(1));
      } else {
        Host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after[0] == ':') Port = std::string(after.substr(1));
      }
    } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
      Host = std::string(authority.substr(0, colon));
      Port = std::string(authority.substr(colon + 1));
    } else {
      Host = std::string(authority);
    }
  }
  size_t last = rest.rfind('/');
  if (last == std::string_view::npos) {
    Document = std::string(rest);
  } else {
    Path = std::string(rest.substr(0, last + 1));
    Document = std::string(rest.substr(last + 1));
  }
}

std::string TURI::PathAndParams() const {
  std::string s = Path + Document;
  if (s.empty() || s[0] != '/') s.insert(0, "/");
  if (!Params.empty()) s += "?" + Params;
  return s;
}

std::string TURI::URI() const {
  std::string s;
  if (!Protocol.empty()) {
    s = Protocol + "://";
    if (!Username.empty()) {
      s += FormEncode(Username);
      if (!Password.empty()) s += ":" + FormEncode(Password);
      s += "@";
    }
    s += Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
    if (!Port.empty()) s += ":" + Port;
  }
  s += Path + Document;
  if (!Params.empty()) s += "?" + Params;
  if (!Bookmark.empty()) s += "#" + Bookmark;
  return s;
}

int TURI::PortNumber() const {
  long long p = 0;
  if (!Port.empty() && TryStrToInt(Port, p) && p > 0 && p < 65536) return static_cast<int>(p);
  if (SameText(Protocol, "https") || SameText(Protocol, "wss")) return 443;
  if (SameText(Protocol, "http") || SameText(Protocol, "ws")) return 80;
  return 0;
}

std::string TURI::URLEncode(std::string_view url) {
  TURI u(url);
  u.Path = PathEncode(u.Path);
  u.Document = PathEncode(u.Document);
  u.Params = ParamsEncode(u.Params);
  return u.URI();
}

}  // namespace qvn::net
