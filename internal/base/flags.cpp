/*
 * Parses command-line options into variables that the caller owns. Registering an option stores
 * its default as text and a setter that holds the target pointer; Parse finds the option by name
 * and runs that setter, and Usage prints the stored defaults. ParseOrExit ties them together for a
 * program's main.
 */
#include "internal/base/flags.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "internal/base/format.h"
#include "internal/base/text.h"

namespace pelora::base {
namespace {

bool parseBoolValue(const std::string& s, bool* out) {
  static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto* y : yes) {
    if (s == y) return *out = true, true;
  }
  for (auto* n : no) {
    if (s == n) return *out = false, true;
  }
  return false;
}

}  // namespace

// The target must stay alive for as long as Parse may run. The default is captured here, so later
// changes to the variable don't show in Usage.
void FlagSet::String(std::string name, std::string* target, std::string usage) {
  flags_.push_back({std::move(name), std::move(usage), "string", *target,
                    [target](const std::string& v) { return *target = v, true; }});
}

void FlagSet::Int(std::string name, int* target, std::string usage) {
  flags_.push_back({std::move(name), std::move(usage), "int", std::to_string(*target),
                    [target](const std::string& v) {
                      long long x;
                      // The range is checked before narrowing: 2147483648 parses as a long long
                      // but is refused as an int.
                      if (!ParseInt(v, &x) || x < INT32_MIN || x > INT32_MAX) return false;
                      *target = static_cast<int>(x);
                      return true;
                    }});
}

void FlagSet::Bool(std::string name, bool* target, std::string usage) {
  flags_.push_back({std::move(name), std::move(usage), "bool", *target ? "true" : "false",
                    [target](const std::string& v) { return parseBoolValue(v, target); }});
}

FlagSet::Flag* FlagSet::find(const std::string& name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  error_.clear();
  size_t i = 0;
  for (; i < args.size(); i++) {
    const std::string& a = args[i];
    // A lone "-" counts as an ordinary argument and ends the options.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {
      // Steps over the "--" so that it doesn't end up in rest_.
      i++;
      break;
    }
    std::string body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      error_ = "bad flag syntax: " + a;
      return Outcome::kError;
    }
    std::string name = body, value;
    bool has_value = false;
    // Only the first '=' splits: "-x=a=b" gives the value "a=b", and "-x=" an explicit empty one.
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    Flag* f = find(name);
    if (!f) {
      // Reached only when the name isn't registered, so a program may define its own "h" or
      // "help".
      if (name == "h" || name == "help") return Outcome::kHelp;
      error_ = "flag provided but not defined: -" + name;
      return Outcome::kError;
    }
    if (f->kind == "bool") {
      // A boolean doesn't consume the next argument: after "-v false", "false" is the first entry
      // of rest_.
      if (!has_value) value = "true";
      if (!f->set(value)) {
        error_ = "invalid boolean value " + Quote(value) + " for -" + name + ": parse error";
        return Outcome::kError;
      }
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        error_ = "flag needs an argument: -" + name;
        return Outcome::kError;
      }
      // Taken as it is, even with a leading dash, so "-n -5" sets -5.
      value = args[++i];
    }
    if (!f->set(value)) {
      error_ = "invalid value " + Quote(value) + " for flag -" + name + ": parse error";
      return Outcome::kError;
    }
  }
  // Filled only on success. Options set before an error or a help request keep their new values.
  rest_.assign(args.begin() + static_cast<long>(std::min(i, args.size())), args.end());
  return Outcome::kOk;
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    if (f->kind != "bool") out += " " + f->kind;
    out += "\n    \t" + f->usage;
    // Defaults whose text is empty, "false" or "0" are left out of the usage.
    bool zero = f->def.empty() || f->def == "false" || f->def == "0";
    if (!zero) {
      out += f->kind == "string" ? " (default " + Quote(f->def) + ")" : " (default " + f->def + ")";
    }
    out += "\n";
  }
  return out;
}

void FlagSet::ParseOrExit(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  switch (Parse(args)) {
    case Outcome::kOk:
      return;
    case Outcome::kHelp:
      std::fputs(Usage().c_str(), stderr);
      std::exit(0);
    case Outcome::kError:
      std::fprintf(stderr, "%s\n%s", error_.c_str(), Usage().c_str());
      std::exit(2);
  }
}

}  // namespace pelora::base
