// The command-line tools describe their options as a table: each row a name, an optional value
// name, a help line and how it applies to the tool's option record. One parser and one help
// layout serve every tool, so a new option is a new row.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace qvn::tools {

template <typename TOptions>
struct TOptionSpec {
  const char* Name;       // "-X" or "--proxy"
  const char* ValueName;  // nullptr for a switch
  const char* Help;
  // Gives an error text, empty when the value is fine.
  std::function<std::string(TOptions&, const std::string&)> Apply;
};

template <typename TOptions>
using TOptionTable = std::vector<TOptionSpec<TOptions>>;

// Applies the options of argv by the table ("-h" is "--help"); every argument that does not
// start with "-" goes to positional. Gives an error text, empty when all is fine.
template <typename TOptions>
std::string ParseOptionTable(int argc, char** argv, const TOptionTable<TOptions>& table, TOptions& options,
                             std::vector<std::string>& positional) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h") arg = "--help";
    if (arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    const TOptionSpec<TOptions>* spec = nullptr;
    for (const auto& s : table)
      if (arg == s.Name) spec = &s;
    if (!spec) return "unknown option: " + arg;
    std::string value;
    if (spec->ValueName) {
      if (i + 1 >= argc) return std::string("option ") + spec->Name + " needs " + spec->ValueName;
      value = argv[++i];
    }
    std::string error = spec->Apply(options, value);
    if (!error.empty()) return error;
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
