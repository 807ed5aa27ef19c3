/*
 * Answers address lookups from a table of IPv4 ranges and writes the results as JSON text. FromCsv
 * turns each usable line into a range, Find searches those ranges by number, and AnswerJson joins
 * the two with the parser for dotted addresses. JSON is built bottom up: small helpers encode
 * single values, and Object joins pairs whose values are already encoded, which is how objects
 * nest.
 */
#include "GeoTable.h"

#include <arpa/inet.h>

#include <cstdio>
#include <sstream>

#include "platform/rtl/Resources.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/SysUtils.h"

namespace qvn::geo {

namespace {
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') out += '\\', out += char(c);
    else if (c < 0x20) out += Format("\\u%04X", unsigned(c));
    else out += char(c);
  }
  return out + "\"";
}

std::string Number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.4f", v);
  return buf;
}

std::string OrNull(const std::string& s) { return s.empty() ? "null" : Quote(s); }

// Json holds finished JSON text, so a string must go through Quote before it is put here; Object
// quotes the name only.
struct Member {
  std::string Name, Json;
};

std::string Object(const std::vector<Member>& members) {
  std::string out = "{";
  for (size_t i = 0; i < members.size(); ++i) out += (i ? "," : "") + Quote(members[i].Name) + ":" + members[i].Json;
  return out + "}";
}
}  // namespace

std::optional<uint32_t> ParseIPv4(const std::string& text) {
  uint32_t value = 0;
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    size_t start = i;
    unsigned octet = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) octet = octet * 10 + (text[i++] - '0');
    // Refuses an empty octet, one above 255 and a leading zero such as "01"; a lone "0" is fine. A
    // fourth digit is not consumed, so it fails the test for the dot or for the end of the text.
    if (i == start || octet > 255 || (i - start > 1 && text[start] == '0')) return std::nullopt;
    value = (value << 8) | octet;
    ++parts;
    if (parts < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  return value;
}

bool IsIPv6(const std::string& text) {
  in6_addr a{};
  return text.find(':') != std::string::npos && inet_pton(AF_INET6, text.c_str(), &a) == 1;
}

GeoTable GeoTable::FromCsv(const std::string& text) {
  GeoTable t;
  TStringList lines;
  lines.SetText(text);
  for (const auto& item : lines) {
    if (item.Text.empty() || item.Text[0] == '#') continue;
    TStringList f;
    f.StrictDelimiter = true;
    f.SetDelimitedText(item.Text);
    // A line with too few fields or a bad address is dropped and loading goes on; fields after the
    // seventeenth are ignored.
    if (f.Count() < 17) continue;
    auto first = ParseIPv4(f[0]), last = ParseIPv4(f[1]);
    if (!first || !last) continue;
    GeoRange r;
    r.First = *first;
    r.Last = *last;
    r.CountryCode = f[2]; r.Country = f[3]; r.ContinentCode = f[4]; r.Continent = f[5];
    r.Region = f[6]; r.RegionIsoCode = f[7]; r.City = f[8]; r.PostalCode = f[9];
    // atof gives 0 for text that is not a number, as the defaults below do for the whole numbers.
    r.Latitude = std::atof(f[10].c_str());
    r.Longitude = std::atof(f[11].c_str());
    r.Timezone = f[12];
    r.GmtOffset = static_cast<int>(StrToIntDef(f[13], 0));
    r.Asn = static_cast<long>(StrToIntDef(f[14], 0));
    r.Organization = f[15];
    r.ConnectionType = f[16];
    t.FRanges.push_back(std::move(r));
  }
  return t;
}

GeoTable GeoTable::Builtin() { return FromCsv(LoadEmbeddedResource("geo_ranges")); }

// Both ends count as inside. The first match in file order wins, so where ranges overlap the
// narrower one must come first. The pointer refers into the table and is good only while the table
// lives.
const GeoRange* GeoTable::Find(uint32_t ip) const {
  for (const auto& r : FRanges)
    if (ip >= r.First && ip <= r.Last) return &r;
  return nullptr;
}

std::string AnswerJson(const GeoTable& table, const std::string& address, const std::string& fields) {
  auto ip = ParseIPv4(address);
  const GeoRange* r = ip ? table.Find(*ip) : nullptr;
  // Stands in when the address is not IPv4 or lies in no range: its empty strings turn into null
  // through OrNull, and known does the same for the numbers and nested objects.
  GeoRange unknown;
  const GeoRange& g = r ? *r : unknown;
  bool known = r != nullptr;
  std::vector<Member> all = {
      {"ip_address", Quote(address)},
      {"city", OrNull(g.City)},
      {"region", OrNull(g.Region)},
      {"region_iso_code", OrNull(g.RegionIsoCode)},
      {"postal_code", OrNull(g.PostalCode)},
      {"country", OrNull(g.Country)},
      {"country_code", OrNull(g.CountryCode)},
      {"continent", OrNull(g.Continent)},
      {"continent_code", OrNull(g.ContinentCode)},
      {"longitude", known ? Number(g.Longitude) : "null"},
      {"latitude", known ? Number(g.Latitude) : "null"},
      {"security", Object({{"is_vpn", "false"}})},
      {"timezone", known ? Object({{"name", Quote(g.Timezone)}, {"gmt_offset", std::to_string(g.GmtOffset)}})
                         : "null"},
      {"connection",
       known ? Object({{"autonomous_system_number", std::to_string(g.Asn)},
                       {"autonomous_system_organization", Quote(g.Organization)},
                       {"connection_type", Quote(g.ConnectionType)},
                       {"organization_name", Quote(g.Organization)}})
             : "null"},
  };
  // Blank counts as no filter, so the whole document is given.
  if (Trim(fields).empty()) return Object(all);
  TStringList wanted;
  wanted.SetDelimitedText(fields);
  std::vector<Member> kept;
  // Walking all the members keeps the document's order, whatever order the caller named them in.
  // Unknown names are ignored, and if none match the answer is {}.
  for (const auto& m : all)
    if (wanted.IndexOf(m.Name) >= 0) kept.push_back(m);
  return Object(kept);
}

// detailsJson is inserted as it stands, so it must already be valid JSON, such as null.
std::string ErrorJson(const std::string& message, const std::string& code, const std::string& detailsJson) {
  return Object({{"error", Object({{"message", Quote(message)}, {"code", Quote(code)}, {"details", detailsJson}})}});
}

}  // namespace qvn::geo
