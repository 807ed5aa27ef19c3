// The options every server tool offers its operator: /metrics and the log format. A tool keeps a
// TOperatorOptions in its option record and adds the rows to its table:
//
//   static const TOptionTable<TMyOptions> table = WithOperatorOptions<TMyOptions>({...rows...},
//                                                                        &TMyOptions::Operator);
#pragma once
#include <string>

#include "OptionTable.h"
#include "PortNumber.h"

namespace qvn::tools {

struct TOperatorOptions {
  // Serve /metrics: on the main port, or only on MetricsPort when it is set (>= 0; 0 = any free
  // port, printed at start as "metrics port <n>").
  bool Metrics = false;
  int MetricsPort = -1;
  // One JSON object per log line instead of text.
  bool JsonLog = false;
};

// The rows go before "--help" (at the end when there is none), so the help text ends as before.
template <typename TOptions>
TOptionTable<TOptions> WithOperatorOptions(TOptionTable<TOptions> aTable, TOperatorOptions TOptions::*aField) {
  TOptionTable<TOptions> rows = {
      {"--metrics", nullptr, "serve /metrics (Prometheus text format) on the listening port",
       [aField](TOptions& o, const std::string&) {
         (o.*aField).Metrics = true;
         return std::string();
       }},
      {"--metrics-port", "N", "serve /metrics on this port only (0 picks a free one; implies --metrics)",
       [aField](TOptions& o, const std::string& v) {
         if (!ParsePortNumber(v, (o.*aField).MetricsPort)) return "not a port number: " + v;
         (o.*aField).Metrics = true;
         return std::string();
       }},
      {"--log-format", "FORMAT", "text (the default) or json (one object per line)",
       [aField](TOptions& o, const std::string& v) {
         if (v != "text" && v != "json") return std::string("--log-format takes text or json");
         (o.*aField).JsonLog = v == "json";
         return std::string();
       }},
  };
  auto at = aTable.end();
  for (auto it = aTable.begin(); it != aTable.end(); ++it)
    if (OptionNameMatches(it->Name, "--help")) at = it;
  aTable.insert(at, rows.begin(), rows.end());
  return aTable;
}

}  // namespace qvn::tools
