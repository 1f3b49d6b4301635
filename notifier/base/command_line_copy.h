// The command line, copied out of the process's own argument memory so that a secret among the
// arguments can be blanked there: /proc/PID/cmdline, which every user of the machine may read,
// shows it only for the moment between the program's start and the first lines of main.
#pragma once

#include <string>
#include <vector>

namespace notifier {

class CommandLineCopy {
 public:
  // Copies the `argc` arguments of `argv`, then overwrites the argument at index `secret`, when
  // there is one, in place with NUL bytes. `argv` is main's, as the kernel laid it out.
  CommandLineCopy(int argc, char** argv, int secret);
  // Wipes the copies.
  ~CommandLineCopy();
  CommandLineCopy(const CommandLineCopy&) = delete;
  CommandLineCopy& operator=(const CommandLineCopy&) = delete;

  // The copied command line, shaped as main's: argv()[argc()] is null. Holds while this lives.
  int argc() const { return static_cast<int>(arguments_.size()); }
  const char* const* argv() const { return pointers_.data(); }

 private:
  std::vector<std::string> arguments_;
  std::vector<const char*> pointers_;
};

}  // namespace notifier
