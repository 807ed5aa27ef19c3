/*
 * Builds one log line per event, as escaped text or as a JSON object, and writes it to the
 * caller's stream. Formatting happens before the lock is taken, so the mutex covers only the
 * output. The format switch is read without that lock, so it has to be set before several threads
 * log.
 */
#include "ToolLog.h"

#include <chrono>
#include <ctime>

#include "LogText.h"
#include "base/qvnBase_Helpers.h"

namespace qvn::tools {

namespace {

// UTC with milliseconds, as log collectors read it.
std::string Now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const long ms =
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return text;
}

void Member(std::string& aLine, const char* aName, const std::string& aValue) {
  // A line of size 1 holds just the opening brace, so the first member gets no comma. The name
  // goes in unescaped and must need no escaping.
  aLine += aLine.size() > 1 ? ",\"" : "\"";
  aLine += aName;
  aLine += "\":\"" + qvnEncodeJSONString(aValue) + "\"";
}

}  // namespace

std::string TToolLog::Level(const std::string& aEvent) {
  // rfind with position 0 matches a prefix, so "error-x" counts as an error but "an error" does
  // not.
  if (aEvent.rfind("error", 0) == 0 || aEvent.rfind("exception", 0) == 0) return "error";
  if (aEvent.rfind("refused", 0) == 0) return "warning";
  return "info";
}

std::string TToolLog::Format(const TLogEntry& e) const {
  if (!FJson) return EscapeLogText(e.Text);
  // Without a space, find gives npos and the whole text becomes the event.
  const std::string event = e.Event.empty() ? e.Text.substr(0, e.Text.find(' ')) : e.Event;
  std::string line = "{";
  Member(line, "time", Now());
  Member(line, "level", Level(event));
  Member(line, "event", event);
  if (!e.Peer.empty()) Member(line, "peer", e.Peer);
  if (!e.Connection.empty()) Member(line, "connection", e.Connection);
  Member(line, "message", e.Text);
  return line + "}";
}

void TToolLog::Write(std::ostream& aOut, const TLogEntry& aEntry) {
  const std::string line = Format(aEntry);
  std::lock_guard<std::mutex> g(FLock);
  aOut << line << std::endl;
}

}  // namespace qvn::tools
