// The command-line tools describe their options as a table: each row a name, an optional value
// name, a help line and how it applies to the tool's option record. One parser and one help
// layout serve every tool, so a new option is a new row.
//
// A row's Name is one spelling ("--proxy") or several separated by ", " ("-o, --output"). The
// parser takes what users of the usual tools type: short switches bundled ("-sSL"), a short
// option's value attached ("-XPOST", "-ofile"), and "--" ending the options.
#pragma once
#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::tools {

template <typename TOptions>
struct TOptionSpec {
  const char* Name;       // "-X", "--proxy" or "-o, --output"
  const char* ValueName;  // nullptr for a switch
  const char* Help;
  // Gives an error text, empty when the value is fine.
  std::function<std::string(TOptions&, const std::string&)> Apply;
};

template <typename TOptions>
using TOptionTable = std::vector<TOptionSpec<TOptions>>;

// Whether arg is one of the spellings in name.
inline bool OptionNameMatches(std::string_view name, std::string_view arg) {
  for (;;) {
    size_t comma = name.find(", ");
    if (name.substr(0, comma) == arg) return true;
    if (comma == std::string_view::npos) return false;
    name.remove_prefix(comma + 2);
  }
}

template <typename TOptions>
const TOptionSpec<TOptions>* FindOption(const TOptionTable<TOptions>& table, std::string_view arg) {
  for (const auto& s : table)
    if (OptionNameMatches(s.Name, arg)) return &s;
  return nullptr;
}

// Applies the options of argv by the table ("-h" is "--help"); every argument that does not
// start with "-" goes to positional. Gives an error text, empty when all is fine.
template <typename TOptions>
std::string ParseOptionTable(int argc, char** argv, const TOptionTable<TOptions>& table, TOptions& options,
                             std::vector<std::string>& positional) {
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "-h" && !FindOption(table, arg)) arg = "--help";
    const TOptionSpec<TOptions>* spec = FindOption(table, arg);
    if (spec) {
      std::string value;
      if (spec->ValueName) {
        if (i + 1 >= argc) return "option " + arg + " needs " + spec->ValueName;
        value = argv[++i];
      }
      std::string error = spec->Apply(options, value);
      if (!error.empty()) return error;
      continue;
    }
    // "-sSL" or "-XPOST": short options one letter at a time, the rest of the word being the
    // value of the first one that takes one.
    if (arg[1] == '-') return "unknown option: " + arg;
    for (size_t k = 1; k < arg.size(); ++k) {
      std::string letter = std::string("-") + arg[k];
      spec = FindOption(table, letter);
      if (!spec) return "unknown option: " + (k == 1 ? arg : letter);
      std::string value;
      if (spec->ValueName) {
        if (k + 1 < arg.size()) {
          value = arg.substr(k + 1);
        } else {
          if (i + 1 >= argc) return "option " + letter + " needs " + spec->ValueName;
          value = argv[++i];
        }
        k = arg.size();
      }
      std::string error = spec->Apply(options, value);
      if (!error.empty()) return error;
    }
  }
  return {};
}

// One line per option, the help text starting at column.
template <typename TOptions>
std::string OptionTableHelp(const TOptionTable<TOptions>& table, size_t column) {
  std::string s;
  for (const auto& o : table) {
    std::string left = std::string("  ") + o.Name + (o.ValueName ? std::string(" ") + o.ValueName : "");
    left.resize(std::max(left.size() + 1, column), ' ');
    s += left + o.Help + "\n";
  }
  return s;
}

}  // namespace qvn::tools
