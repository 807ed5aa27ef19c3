// Date and time. A TDateTime holds a wall-clock reading: local time when it comes from Now(),
// UTC when it comes from NowUTC(). Its fields are read as they stand, as the runtime's date-time
// value would be; the default-constructed value is the runtime's 0.
#pragma once
#include <chrono>
#include <string>

namespace qvn {

using TDateTime = std::chrono::system_clock::time_point;

TDateTime Now();
TDateTime NowUTC();
TDateTime LocalToUTC(TDateTime local);
TDateTime UTCToLocal(TDateTime utc);
// Seconds since 1970-01-01 00:00 of the reading's own clock.
long long DateTimeToUnix(TDateTime dt);
TDateTime UnixToDateTime(long long seconds);
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int ms);
TDateTime IncMilliSecond(TDateTime dt, long long ms);
TDateTime IncSecond(TDateTime dt, long long s);
long long MilliSecondsBetween(TDateTime a, TDateTime b);

// The runtime's FormatDateTime for the letters the library uses:
// yyyy yy mm dd hh nn ss zzz (and m d h n s z unpadded); other characters are copied,
// text in double or single quotes is copied without the quotes.
std::string FormatDateTime(std::string_view format, TDateTime dt);
// The runtime's default date-time text: "yyyy-mm-dd hh:nn:ss".
std::string DateTimeToStr(TDateTime dt);
// RFC 1123 date in GMT for HTTP headers ("Sun, 06 Nov 1994 08:49:37 GMT"), from a UTC reading.
std::string DateTimeToHttpDate(TDateTime utc);

}  // namespace qvn
