/*
 * Turns the command line into a TLbServerOptions through one table that serves both the parsing
 * and the help text. The handler of a row checks its value, stores it and returns an empty string,
 * or returns the error text. ParseLbOptions runs the table first and then checks what no single
 * row can see: stray arguments and a missing --port.
 */
#include "Options.h"

#include "LbBackend.h"
#include "SecretFile.h"
#include "platform/rtl/SysUtils.h"

namespace qvn::tools {

namespace {

// Makes a handler for an int field. The lambda copies the member pointer and the bounds, so it can
// live on in the static table after this call returns. Both bounds are accepted: with 1 to 3600,
// "3600" is stored and "3601" gives the error text and leaves the field as it was.
std::function<std::string(TLbServerOptions&, const std::string&)> Number(int TLbServerOptions::*field, int min,
                                                                        int max) {
  return [field, min, max](TLbServerOptions& o, const std::string& v) {
    long long n;
    if (!TryStrToInt(v, n) || n < min || n > max)
      return "not a number from " + IntToStr(min) + " to " + IntToStr(max) + ": " + v;
    // The value was compared as a long long, so this narrowing loses nothing as long as the bounds
    // themselves are ints.
    o.*field = static_cast<int>(n);
    return std::string();
  };
}

// The same check for a size_t, taken by reference because a pointer to a member of
// TLbServerOptions cannot name a field nested in Limits. Keep min at zero or more: a negative
// number let through would turn into a huge size_t.
std::string Count(size_t& aField, const std::string& v, long long min, long long max) {
  long long n;
  if (!TryStrToInt(v, n) || n < min || n > max)
    return "not a number from " + IntToStr(min) + " to " + IntToStr(max) + ": " + v;
  aField = static_cast<size_t>(n);
  return std::string();
}

}  // namespace

const TOptionTable<TLbServerOptions>& LbOptionTable() {
  // Built on the first call and then shared. The defaults quoted in the help are written by hand,
  // so a changed initializer in TLbServerOptions or TLbRelayLimits needs its text changed too:
  // 67108864 here is 64LL << 20 there.
  static const TOptionTable<TLbServerOptions> table = WithOperatorOptions<TLbServerOptions>({
      {"--port", "N", "listening port (required; 0 picks a free one, printed at start)",
       [](TLbServerOptions& o, const std::string& v) {
         // Port 0 is a valid request, so the option's presence is recorded apart from its value.
         o.HasPort = true;
         return Number(&TLbServerOptions::Port, 0, 65535)(o, v);
       }},
      {"--bind", "ADDR", "listening address (default 127.0.0.1; servers on other hosts need another)",
       [](TLbServerOptions& o, const std::string& v) {
         o.Bind = v;
         return std::string();
       }},
      {"--redis", "URL", "keep the registry in Redis and fan out through it: redis://host[:port][/db]",
       [](TLbServerOptions& o, const std::string& v) {
         try {
           // Called only for its check: the result is dropped and the URL is kept as text. An
           // std::invalid_argument becomes this option's error message.
           lbrelay::ParseRedisURL(v);
         } catch (const std::invalid_argument& e) {
           return std::string(e.what());
         }
         o.Redis = v;
         return std::string();
       }},
      {"--redis-ttl", "SECONDS", "with --redis: a dead relay's servers are forgotten after this long (default 30)",
       Number(&TLbServerOptions::RedisTTL, 1, 86400)},
      {"--redis-queue-seconds", "SECONDS",
       "with --redis: while Redis is unreachable, messages for other relays wait this long at most (default 30)",
       Number(&TLbServerOptions::RedisQueueSeconds, 1, 3600)},
      {"--redis-queue-bytes", "BYTES",
       "with --redis: and this many bytes at most, the oldest dropped first (default 67108864)",
       [](TLbServerOptions& o, const std::string& v) {
         // RedisQueueBytes is a long long and Count writes a size_t, hence the local; the field
         // keeps its default when the value is refused.
         size_t n = 0;
         std::string e = Count(n, v, 1, 1LL << 40);
         if (e.empty()) o.RedisQueueBytes = static_cast<long long>(n);
         return e;
       }},
      {"--token-file", "FILE", "servers must present the token in FILE (qvn-ws-server --lb-token-file)",
       [](TLbServerOptions& o, const std::string& v) { return ReadSecretFile(v, o.Token); }},
      {"--max-links", "N", "servers linked at once; more are refused with close code 1013 (default 32)",
       [](TLbServerOptions& o, const std::string& v) { return Count(o.Limits.MaxLinks, v, 1, 100000); }},
      {"--max-clients-per-link", "N",
       "client connections one server may report; later reports are refused (default 100000)",
       [](TLbServerOptions& o, const std::string& v) { return Count(o.Limits.MaxClientsPerLink, v, 1, 100000000); }},
      {"--verbose", nullptr, "log registrations and refused messages on stderr",
       [](TLbServerOptions& o, const std::string&) {
         o.Verbose = true;
         return std::string();
       }},
      {"--help", nullptr, "this text",
       [](TLbServerOptions& o, const std::string&) {
         o.Help = true;
         return std::string();
       }},
  }, &TLbServerOptions::Operator);
  return table;
}

std::string LbUsageText() {
  return "usage: qvn-lb-server --port N [options]\n"
         "The load-balancer relay for qvnWebSockets servers. Servers register on the WebSocket path\n"
         "/qvn@load_balancer_client (qvn-ws-server --lb HOST:PORT); broadcasts are relayed to every\n"
         "registered server, writes to the server that holds the client. Clients ask\n"
         "GET /qvn@lb@client@get@binding where to connect and get the least-loaded server;\n"
         "GET /qvn@lb@servers lists the registered servers. In memory by default; with --redis\n"
         "several relays share one picture and fan out to each other's servers.\n"
         "Without --token-file any peer that reaches the relay may register and broadcast: the\n"
         "default address is loopback. The lookup and the server list need no token.\n"
         "Servers of one relay reach each other without Redis; while Redis is unreachable the messages\n"
         "for other relays wait (--redis-queue-seconds, --redis-queue-bytes) and go when it is back.\n"
         "Links and the clients each server reports are bounded (--max-links, --max-clients-per-link);\n"
         "what a bound refuses is logged on stderr whatever --verbose says.\n"
         "SIGINT or SIGTERM stop it.\n\n" +
         OptionTableHelp(LbOptionTable(), 22);
}

std::string ParseLbOptions(int argc, char** argv, TLbServerOptions& options) {
  std::vector<std::string> positional;
  std::string error = ParseOptionTable(argc, argv, LbOptionTable(), options, positional);
  if (!error.empty()) return error;
  // Must come before the checks below, so that --help works without --port.
  if (options.Help) return {};
  if (!positional.empty()) return "unexpected argument: " + positional[0];
  if (!options.HasPort) return "missing --port";
  return {};
}

}  // namespace qvn::tools
