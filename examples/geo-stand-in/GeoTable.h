// The stand-in's knowledge: a small table of IP ranges with where they are, and the answers and
// error documents the geolocation service gives, as JSON text.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvn::geo {

struct GeoRange {
  uint32_t First = 0, Last = 0;
  std::string CountryCode, Country, ContinentCode, Continent, Region, RegionIsoCode, City, PostalCode;
  double Latitude = 0, Longitude = 0;
  std::string Timezone;
  int GmtOffset = 0;
  long Asn = 0;
  std::string Organization, ConnectionType;
};

class GeoTable {
 public:
  // Lines of comma-separated fields (double quotes around fields holding commas); "#" starts a comment.
  static GeoTable FromCsv(const std::string& text);
  // The table compiled into the program.
  static GeoTable Builtin();
  const GeoRange* Find(uint32_t ipv4) const;
  size_t Size() const { return FRanges.size(); }

 private:
  std::vector<GeoRange> FRanges;
};

// A strict dotted-quad IPv4 address, or nothing.
std::optional<uint32_t> ParseIPv4(const std::string& text);
bool IsIPv6(const std::string& text);

// The answer document for an address, keeping only the comma-separated top-level fields asked
// for (all of them when fields is empty).
std::string AnswerJson(const GeoTable& table, const std::string& address, const std::string& fields);
std::string ErrorJson(const std::string& message, const std::string& code, const std::string& detailsJson = "null");

}  // namespace qvn::geo
