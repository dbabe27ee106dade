// errors - fixhost's exit codes and the error that ends a run with one of them. Every part of
// fixhost that can end the run includes this header alone, whatever else it needs.
#ifndef CORVALE_HOST_ERRORS_H
#define CORVALE_HOST_ERRORS_H

#include <stdexcept>
#include <string>

namespace fixhost {

// Exit codes, also listed in the --help text.
enum ExitCode {
  kExitOk = 0,        // every message parsed, written or compared without a fault
  kExitFailed = 1,    // at least one message (or tree, or management line) failed or differed
  kExitUsage = 2,     // unknown option, bad option value, missing argument
  kExitInput = 3,     // an input file or a --dictionary cannot be read (or is inconsistent)
  kExitPlugin = 4,    // the plug-in cannot be loaded (or offers no such parser class)
  kExitMetadata = 5,  // the metadata directory does not exist
  kExitBroker = 6,    // flow: the message broker refused the connection (credentials, vhost)
};

// A problem that ends the run: the exit code and the one line to show.
struct HostError : std::runtime_error {
  HostError(int code, const std::string& message) : std::runtime_error(message), exitCode(code) {}
  int exitCode;
};

}  // namespace fixhost

#endif  // CORVALE_HOST_ERRORS_H
