/*
 * Picks single pieces out of HTTP text and escapes values for URLs; the functions are independent
 * and keep no state.
 */
#include "http/qvnHTTP_Helpers.h"

#include <vector>

#include "platform/net/Uri.h"
#include "platform/rtl/SysUtils.h"

namespace qvn {

std::string GetQueryFromRequestLine(const TStringList& lines) {
  if (lines.Count() == 0) return {};
  const std::string& line = lines[0];
  size_t q = line.find('?');
  if (q == std::string::npos) return {};
  // The blank is looked for after the "?", so "GET /cb?code=1 HTTP/1.1" gives "code=1" without the
  // protocol part.
  size_t end = line.find(' ', q + 1);
  return line.substr(q + 1, end == std::string::npos ? std::string::npos : end - q - 1);
}

std::string URLEncode(std::string_view text) {
  std::string s = net::PathEncode(text);
  // The replacements come after PathEncode() so that it never sees the percent signs they insert.
  s = StringReplaceAll(s, "/", "%2F");
  return StringReplaceAll(s, ":", "%3A");
}

std::string GetBoundary(std::string_view headerValue) {
  // Items end at ";" and at blanks or control characters; a double-quoted run belongs to the
  // item it is in and loses its quotes.
  std::vector<std::string> items;
  std::string cur;
  for (size_t i = 0; i < headerValue.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(headerValue[i]);
    if (c == '"') {
      size_t close = headerValue.find('"', i + 1);
      // A quote left open runs to the end of the value.
      if (close == std::string_view::npos) close = headerValue.size();
      cur.append(headerValue.substr(i + 1, close - i - 1));
      i = close;
    } else if (c == ';' || c <= 32 || c == 127) {
      if (!cur.empty()) items.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(c);
    }
  }
  if (!cur.empty()) items.push_back(cur);
  for (const std::string& item : items) {
    // The parameter boundary="a;b" is the item boundary=a;b by now, so cutting at the first "="
    // gives a;b.
    size_t eq = item.find('=');
    if (eq != std::string::npos && SameText(std::string_view(item).substr(0, eq), "boundary")) return item.substr(eq + 1);
  }
  return {};
}

}  // namespace qvn
