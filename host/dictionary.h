// dictionary - fixhost's --dictionary: dictionaries given on the command line (QuickFIX or FIX
// Orchestra, merged in order) imported and compiled in-process into one level of a private
// metadata directory, so that a counterparty's file goes to parsed trees in one command.
//
// The directory is made under TMPDIR (else /tmp), holds the compiled level and links to every
// other level of the metadata directory the run would use otherwise, and is removed when the
// object goes. Nothing is run as a child process. When FIXTRACEFILE is unset it is set to
// Parser.trc in the current directory, so that a trace outlives the run.
#ifndef CORVALE_HOST_DICTIONARY_H
#define CORVALE_HOST_DICTIONARY_H

#include <string>

#include "host/options.h"

namespace fixhost {

class DictionaryMetadata {
 public:
  // Imports options.dictionaries and compiles them as options.level, or as the level the files
  // name; says on standard error which level they became. The other levels come from baseDir.
  // Throws HostError: kExitInput when a dictionary cannot be read or is inconsistent, kExitUsage
  // when one of them defines no field, or when the level is not clear from the files and --level
  // is missing.
  DictionaryMetadata(const Options& options, const std::string& baseDir);
  ~DictionaryMetadata();
  DictionaryMetadata(const DictionaryMetadata&) = delete;
  DictionaryMetadata& operator=(const DictionaryMetadata&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& level() const { return level_; }

 private:
  std::string dir_;
  std::string level_;
};

}  // namespace fixhost

#endif  // CORVALE_HOST_DICTIONARY_H
