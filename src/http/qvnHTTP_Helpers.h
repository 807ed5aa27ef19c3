// Small text helpers around HTTP requests.
#pragma once
#include <string>
#include <string_view>

#include "platform/rtl/StringList.h"

namespace qvn {

// The query of the request line that is the first of lines: the text after its first "?" up to
// the next blank (or the end of the line); empty without "?".
std::string GetQueryFromRequestLine(const TStringList& lines);
// The path rule of the URI helper, then "/" as "%2F" and ":" as "%3A" (for values such as scopes).
std::string URLEncode(std::string_view text);
// The boundary parameter of a (multipart) content type, quotes removed; empty when absent.
std::string GetBoundary(std::string_view headerValue);

}  // namespace qvn
