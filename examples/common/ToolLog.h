// The log lines of the server tools, as text (one line per event, control characters escaped)
// or, with --log-format json, one JSON object per line:
//
//   {"time":"2027-01-02T09:35:47.123Z","level":"info","event":"connected",
//    "peer":"127.0.0.1:50312","connection":"91E8...","message":"connected 127.0.0.1:50312 id=91E8..."}
//
// "peer" and "connection" (the connection's GUID) are left out when the event has none. The
// message is the text line itself, so both formats say the same; the callers keep secrets (paths
// with credentials, passwords, tokens) out of it. Lines from several threads never interleave.
#pragma once
#include <mutex>
#include <ostream>
#include <string>
#include <utility>

namespace qvn::tools {

struct TLogEntry {
  TLogEntry(std::string aText, std::string aEvent = {}, std::string aPeer = {}, std::string aConnection = {})
      : Text(std::move(aText)), Event(std::move(aEvent)), Peer(std::move(aPeer)), Connection(std::move(aConnection)) {}
  std::string Text;
  // Empty: the first word of Text.
  std::string Event;
  std::string Peer;
  std::string Connection;
};

class TToolLog {
 public:
  void SetJson(bool aJson) { FJson = aJson; }
  bool Json() const { return FJson; }
  void Write(std::ostream& aOut, const TLogEntry& aEntry);
  // The line Write gives (without its line end), for the tests and for callers with their own stream.
  std::string Format(const TLogEntry& aEntry) const;

  // "error" for error and exception events, "warning" for refusals, "info" otherwise.
  static std::string Level(const std::string& aEvent);

 private:
  bool FJson = false;
  std::mutex FLock;
};

}  // namespace qvn::tools
