// What qvn-http checks in a URL before it connects, and where a redirection leads.
#pragma once
#include <string>

namespace qvn::tools {

enum TURLVerdict { urlFine, urlMalformed, urlUnsupported };

// Whether url is an http or https URL the tool can send (a URL without "scheme://" is taken as
// http). reason: what is wrong, without echoing the URL (it may hold credentials).
TURLVerdict CheckRequestURL(const std::string& url, std::string& reason);

// The absolute URL a Location value names, relative to the URL it was received for.
std::string ResolveLocation(const std::string& base, const std::string& location);

// "scheme://host:port" of an absolute URL, lower-case, with the scheme's default port filled in:
// two URLs with the same origin are the same server.
std::string URLOrigin(const std::string& url);

}  // namespace qvn::tools
