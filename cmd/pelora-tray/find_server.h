#pragma once
// Where the tray finds the server's executable: beside the tray, then in the
// current folder (as an absolute path), then on the executable search path;
// "" when nowhere. The file system is a parameter so the order is tested
// without one.
#include <string>

namespace pelora::trayapp {

class Files {
 public:
  virtual ~Files() = default;
  virtual bool IsFile(const std::string& path) const = 0;
  virtual std::string SelfDir() const = 0;     // the running tray's folder ("" if unknown)
  virtual std::string CurrentDir() const = 0;  // absolute
  // The platform's search of the executable path; "" when not found.
  virtual std::string SearchPath(const std::string& name) const = 0;
  virtual char Separator() const = 0;
};

std::string findServerBinary(const Files& fs, const std::string& exeName);

// The real file system (paths in UTF-8).
const Files& SystemFiles();

}  // namespace pelora::trayapp
