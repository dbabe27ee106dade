// session - what every fixhost command sets up before it touches a message: the metadata
// directory (FIXMETADIR), the plug-in, and parser instances; and how failures are worded.
#ifndef CORVALE_HOST_SESSION_H
#define CORVALE_HOST_SESSION_H

#include <memory>
#include <stdexcept>
#include <string>

#include "broker/broker.h"
#include "host/dictionary.h"
#include "host/errors.h"
#include "host/input.h"
#include "host/options.h"

namespace fixhost {

// The loaded plug-in and the settings it was loaded with.
class Host {
 public:
  // Settles the metadata directory (--metadata, else FIXMETADIR, else the installation's beside
  // this fixhost, the build's, or the installation's at its configured place; with --dictionary,
  // a private one holding the compiled dictionaries beside that directory's other levels) and
  // sets FIXMETADIR to it, since the plug-in reads it once when it is loaded; then loads the
  // plug-in (--plugin, else, in the same order, the installation's or the build's Corvale.lil of
  // the production or, with --diagnostic, the diagnostic build) and checks that it offers the
  // parser class asked for. Throws HostError with kExitMetadata, kExitPlugin or kExitUsage.
  explicit Host(const Options& options);

  const broker::Plugin& plugin() const { return *plugin_; }
  const std::string& pluginPath() const { return pluginPath_; }
  const std::string& metadataDir() const { return metadataDir_; }
  // A new instance of a class of the plug-in; throws HostError (kExitUsage) for an unknown one.
  std::unique_ptr<broker::Parser> newParser(const std::string& className) const;
  bool hasClass(const std::string& className) const;
  // The class that writes a tree whose root element is named root: the class of that name, as
  // the trees a class prints are named, unless --class was given (classGiven) or the plug-in has
  // no such class; then className.
  std::string writerClass(const std::string& root, const std::string& className,
                          bool classGiven) const;
  // The plug-in's parser classes in the order it defined them: "FIX, FIXONLY".
  std::string classList() const;

 private:
  std::string pluginPath_;
  std::string metadataDir_;
  std::unique_ptr<DictionaryMetadata> dictionary_;  // --dictionary; outlives the plug-in
  std::unique_ptr<broker::Plugin> plugin_;
};

// "0xCFFF000E Checksum tag value (12) does not match calculated sum (34) [34, 12]".
std::string describeError(const broker::Error& error);

// Where a record is, for reports: "[FILE: ]message N (line L)" or "[FILE: ]line L".
std::string location(const Record& record);

}  // namespace fixhost

#endif  // CORVALE_HOST_SESSION_H
