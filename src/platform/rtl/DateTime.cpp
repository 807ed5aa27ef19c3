/*
 * Implements clock readings, conversion between local time and UTC, and date formatting on top of
 * std::chrono. A reading carries no zone: converting it shifts the time point itself by the zone's
 * offset. Both formatters take their numbers from Split, which applies no offset, so the caller
 * must pass a reading already in the wanted clock.
 */
#include "platform/rtl/DateTime.h"

#include <ctime>

#include "platform/rtl/SysUtils.h"

namespace qvn {

using namespace std::chrono;

// Gives the offset in force at that instant, in seconds east of UTC, so daylight saving is taken
// into account.
static long UtcOffsetSeconds(time_t at) {
  struct tm lt {};
  localtime_r(&at, &lt);
  return lt.tm_gmtoff;
}

TDateTime NowUTC() { return system_clock::now(); }
TDateTime Now() { return UTCToLocal(system_clock::now()); }

TDateTime UTCToLocal(TDateTime utc) {
  time_t t = system_clock::to_time_t(utc);
  return utc + seconds(UtcOffsetSeconds(t));
}

TDateTime LocalToUTC(TDateTime local) {
  time_t t = system_clock::to_time_t(local);
  // The offset depends on the UTC instant, which is not known yet, so a first guess is refined
  // once. Where clocks go from +1 to +2 at 01:00 UTC, local 01:30 that day first looks up +2,
  // giving 23:30 UTC the day before; the offset there is +1, and the result is 00:30 UTC.
  long off = UtcOffsetSeconds(t - UtcOffsetSeconds(t));
  return local - seconds(off);
}

long long DateTimeToUnix(TDateTime dt) { return duration_cast<seconds>(dt.time_since_epoch()).count(); }
TDateTime UnixToDateTime(long long s) { return TDateTime(seconds(s)); }

// The time parts are added as durations, so they may overflow: hour 24 gives midnight of the next
// day. Year and month must be valid, with month from 1 to 12.
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int ms) {
  auto days = sys_days(year_month_day(std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)));
  return TDateTime(days) + hours(hour) + minutes(minute) + seconds(second) + milliseconds(ms);
}

TDateTime IncMilliSecond(TDateTime dt, long long ms) { return dt + milliseconds(ms); }
TDateTime IncSecond(TDateTime dt, long long s) { return dt + seconds(s); }
long long MilliSecondsBetween(TDateTime a, TDateTime b) {
  // The difference is cut to whole milliseconds before its sign is dropped, so the order of the
  // arguments does not matter.
  auto d = duration_cast<milliseconds>(a - b).count();
  return d < 0 ? -d : d;
}

namespace {
struct Fields {
  int year, month, day, hour, minute, second, ms, weekday;
};
Fields Split(TDateTime dt) {
  // floor rounds towards the past, which keeps rest non-negative before 1970: one millisecond
  // before the epoch gives 1969-12-31 and rest 86399999, that is 23:59:59.999.
  auto dp = floor<days>(dt);
  year_month_day ymd(dp);
  auto rest = duration_cast<milliseconds>(dt - dp).count();
  Fields f{};
  f.year = int(ymd.year());
  f.month = int(unsigned(ymd.month()));
  f.day = int(unsigned(ymd.day()));
  f.hour = int(rest / 3600000);
  f.minute = int(rest / 60000 % 60);
  f.second = int(rest / 1000 % 60);
  f.ms = int(rest % 1000);
  f.weekday = int(weekday(dp).c_encoding());
  return f;
}
}  // namespace

std::string FormatDateTime(std::string_view fmt, TDateTime dt) {
  Fields f = Split(dt);
  std::string out;
  bool lastWasHour = false;
  for (size_t i = 0; i < fmt.size();) {
    char c = fmt[i];
    char lc = static_cast<char>(c | 0x20);
    if (c == '"' || c == '\'') {
      size_t j = fmt.find(c, i + 1);
      // An unclosed quote runs to the end of the format.
      if (j == std::string_view::npos) j = fmt.size();
      out.append(fmt.substr(i + 1, j - i - 1));
      i = j + 1;
      continue;
    }
    size_t run = 1;
    while (i + run < fmt.size() && (fmt[i + run] | 0x20) == lc) ++run;
    auto num = [&](int v, int width) {
      std::string s = std::to_string(v);
      if (static_cast<int>(s.size()) < width) s.insert(0, width - s.size(), '0');
      out += s;
    };
    switch (lc) {
      case 'y': num(run <= 2 ? f.year % 100 : f.year, run <= 2 ? 2 : 4); break;
      case 'm':
        // "m" means minutes after an hour and months elsewhere: "hh:mm" prints minutes, "yyyy-mm"
        // the month. Colons and spaces keep the hour context alive; other unquoted characters end
        // it.
        if (lastWasHour) num(f.minute, run >= 2 ? 2 : 1);
        else num(f.month, run >= 2 ? 2 : 1);
        break;
      case 'd': num(f.day, run >= 2 ? 2 : 1); break;
      case 'h': num(f.hour, run >= 2 ? 2 : 1); break;
      case 'n': num(f.minute, run >= 2 ? 2 : 1); break;
      case 's': num(f.second, run >= 2 ? 2 : 1); break;
      case 'z': num(f.ms, run >= 3 ? 3 : 1); break;
      default: out.append(fmt.substr(i, run)); break;
    }
    if (lc == 'h') lastWasHour = true;
    else if (lc != ':' && lc != ' ') lastWasHour = false;
    i += run;
  }
  return out;
}

std::string DateTimeToStr(TDateTime dt) { return FormatDateTime("yyyy-mm-dd hh:nn:ss", dt); }

std::string DateTimeToHttpDate(TDateTime utc) {
  // Fixed English names keep the header independent of the locale. kDays starts with Sunday
  // because c_encoding gives 0 for it.
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  Fields f = Split(utc);
  return Format("%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[f.weekday], f.day, kMonths[f.month - 1], f.year,
                f.hour, f.minute, f.second);
}

}  // namespace qvn
