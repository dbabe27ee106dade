#include "host/session.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace fixhost {

namespace {

// Paths of this build's tree and of an installation, set by the build. The installation's are
// also known relative to the installed fixhost, so that an installation anywhere (a package
// under /usr, a DESTDIR or an unpacked package) finds its own plug-in and metadata.
const char kBuildPluginProduction[] = FIXHOST_BUILD_PLUGIN_PRODUCTION;
const char kBuildPluginDiagnostic[] = FIXHOST_BUILD_PLUGIN_DIAGNOSTIC;
const char kBuildMetadataDir[] = FIXHOST_BUILD_METADATA_DIR;
const char kInstalledPluginProduction[] = FIXHOST_INSTALLED_PLUGIN_PRODUCTION;
const char kInstalledPluginDiagnostic[] = FIXHOST_INSTALLED_PLUGIN_DIAGNOSTIC;
const char kInstalledMetadataDir[] = FIXHOST_INSTALLED_METADATA_DIR;
const char kBesidePluginProduction[] = FIXHOST_RELATIVE_PLUGIN_PRODUCTION;
const char kBesidePluginDiagnostic[] = FIXHOST_RELATIVE_PLUGIN_DIAGNOSTIC;
const char kBesideMetadataDir[] = FIXHOST_RELATIVE_METADATA_DIR;

bool isDirectory(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool isFile(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A path relative to the directory of the running fixhost; empty when it is unknown.
std::string besideProgram(const char* relative) {
  std::error_code error;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || program.empty()) return {};
  return (program.parent_path() / relative).lexically_normal().string();
}

// The first of: the installation beside this fixhost, this build's tree, the installation at
// its configured place. An installed fixhost thus never takes the tree it was built in.
std::string firstExisting(bool (*exists)(const std::string&), const char* beside, const char* build,
                          const char* installed) {
  std::string besideThis = besideProgram(beside);
  if (!besideThis.empty() && exists(besideThis)) return besideThis;
  return exists(build) ? build : installed;
}

// The diagnostic build's own default trace file is that of an installation, which a build tree
// may not have; so fixhost puts the trace beside the metadata it uses, unless FIXTRACEFILE says
// otherwise, and tells where it goes.
void announceTrace(const std::string& metadataDir) {
  if (!std::getenv("FIXTRACEFILE")) {
    std::string file = (std::filesystem::path(metadataDir) / "Parser.trc").string();
    ::setenv("FIXTRACEFILE", file.c_str(), 1);
  }
  std::fprintf(stderr, "fixhost: the diagnostic build traces to %s\n", std::getenv("FIXTRACEFILE"));
}

}  // namespace

Host::Host(const Options& options) {
  const char* fromEnvironment = std::getenv("FIXMETADIR");
  if (!options.metadata.empty()) {
    metadataDir_ = options.metadata;
  } else if (fromEnvironment) {
    // Set but empty means the current directory, to the plug-in as to fixhost.
    metadataDir_ = *fromEnvironment ? fromEnvironment : ".";
  } else {
    metadataDir_ =
        firstExisting(isDirectory, kBesideMetadataDir, kBuildMetadataDir, kInstalledMetadataDir);
  }
  if (!isDirectory(metadataDir_)) {
    throw HostError(kExitMetadata, "fixhost: metadata directory " + metadataDir_ +
                                       " does not exist (set FIXMETADIR or use --metadata)");
  }
  if (!options.dictionaries.empty()) {
    dictionary_ = std::make_unique<DictionaryMetadata>(options, metadataDir_);
    metadataDir_ = dictionary_->dir();
  }
  ::setenv("FIXMETADIR", metadataDir_.c_str(), 1);
  if (options.diagnostic) announceTrace(metadataDir_);

  if (!options.plugin.empty()) {
    pluginPath_ = options.plugin;
  } else if (options.diagnostic) {
    pluginPath_ = firstExisting(isFile, kBesidePluginDiagnostic, kBuildPluginDiagnostic,
                                kInstalledPluginDiagnostic);
  } else {
    pluginPath_ = firstExisting(isFile, kBesidePluginProduction, kBuildPluginProduction,
                                kInstalledPluginProduction);
  }
  try {
    plugin_ = std::make_unique<broker::Plugin>(pluginPath_);
  } catch (const broker::UsageError& e) {
    throw HostError(kExitPlugin, "fixhost: cannot load plug-in " + pluginPath_ + ": " + e.what());
  }
  if (!plugin_->factory()) {
    throw HostError(kExitPlugin, "fixhost: plug-in " + pluginPath_ + " created no parser factory");
  }
  if (!hasClass(options.className)) {
    throw HostError(kExitUsage, "fixhost: unknown parser class " + options.className +
                                    " (the plug-in offers " + classList() + ")");
  }
}

bool Host::hasClass(const std::string& className) const {
  for (const std::string& name : plugin_->classNames()) {
    if (name == className) return true;
  }
  return false;
}

std::string Host::writerClass(const std::string& root, const std::string& className,
                              bool classGiven) const {
  return !classGiven && hasClass(root) ? root : className;
}

std::string Host::classList() const {
  std::string list;
  for (const std::string& name : plugin_->classNames()) list += (list.empty() ? "" : ", ") + name;
  return list;
}

std::unique_ptr<broker::Parser> Host::newParser(const std::string& className) const {
  try {
    return std::make_unique<broker::Parser>(*plugin_, className);
  } catch (const broker::UsageError& e) {
    throw HostError(kExitPlugin, "fixhost: cannot create a " + className + " parser: " + e.what());
  }
}

std::string describeError(const broker::Error& error) {
  char number[16];
  std::snprintf(number, sizeof number, "0x%08X", static_cast<unsigned>(error.number));
  std::string text = number;
  std::string trace = error.traceText;
  while (!trace.empty() && (trace.back() == '\n' || trace.back() == '\r' || trace.back() == ' ')) {
    trace.pop_back();
  }
  if (!trace.empty()) text += " " + trace;
  if (!error.inserts.empty()) {
    text += " [";
    for (size_t i = 0; i < error.inserts.size(); ++i) {
      if (i > 0) text += ", ";
      text += error.inserts[i];
    }
    text += "]";
  }
  return text;
}

std::string location(const Record& record) {
  std::string text = record.file ? *record.file + ": " : "";
  if (record.kind == Record::Kind::Fix) {
    text +=
        "message " + std::to_string(record.number) + " (line " + std::to_string(record.line) + ")";
  } else {
    text += "line " + std::to_string(record.line);
  }
  return text;
}

}  // namespace fixhost
