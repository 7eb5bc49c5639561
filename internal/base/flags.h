#pragma once
// Single-dash command-line options: "-name value", "-name=value", a boolean
// alone means true ("-name=false" turns it off); "--name" is accepted too.
// Parsing stops at the first argument that is not an option, or after "--".
// Each option writes straight into the variable it was registered with, whose
// current value is its default (so defaults and environment come first).
#include <functional>
#include <string>
#include <vector>

namespace pelora::base {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void String(std::string name, std::string* target, std::string usage);
  void Int(std::string name, int* target, std::string usage);
  void Bool(std::string name, bool* target, std::string usage);

  enum class Outcome { kOk, kHelp, kError };
  // Parses args (without the program name). On kError the error text is in
  // error(). Nothing is printed here; see ParseOrExit for the program's rule.
  Outcome Parse(const std::vector<std::string>& args);
  const std::string& error() const { return error_; }
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <program>:" and one entry per option, sorted by name.
  std::string Usage() const;

  // The programs' rule: -h/-help prints the usage to standard error and
  // exits 0; an unknown option or a bad value prints the error and the usage
  // to standard error and exits 2.
  void ParseOrExit(int argc, char** argv);

 private:
  struct Flag {
    std::string name, usage, kind, def;
    std::function<bool(const std::string&)> set;
  };
  Flag* find(const std::string& name);
  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
  std::string error_;
};

}  // namespace pelora::base
