/*
 * Loads each dictionary named by options.dictionaries, merges them with the dictimport library
 * into one set of definitions, compiles that into a binary metadata image and writes it as
 * <level>.mtx in a fresh temporary directory. Every other level file of baseDir is linked or
 * copied in beside it. The level comes from --level or else from the single level the files agree
 * on. The destructor removes the directory, so dir() names a usable directory only while the
 * object lives.
 */
#include "host/dictionary.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include "dictionary/dictionary.h"
#include "host/errors.h"

namespace fixhost {

namespace {

namespace fs = std::filesystem;

// The level all the dictionaries name; files that name none are left out of the choice.
std::string levelOf(const std::vector<dictimport::LoadedDictionary>& loaded) {
  // listing gathers "label: level" pairs only for the message that reports disagreeing levels.
  std::string named, listing;
  std::set<std::string> levels;
  for (const dictimport::LoadedDictionary& d : loaded) {
    const std::string level = dictimport::levelOf(d.document);
    // A dictionary that names no level does not vote: files naming FIX44, FIX44 and nothing give
    // FIX44, since the set holds each level once.
    if (level.empty()) continue;
    levels.insert(level);
    listing += (listing.empty() ? "" : ", ") + d.label + ": " + level;
  }
  if (levels.empty()) {
    throw HostError(kExitUsage,
                    "fixhost: the dictionaries name no FIX level; give it with --level "
                    "(e.g. --level FIX44 or --level FIXT11)");
  }
  if (levels.size() > 1) {
    throw HostError(kExitUsage, "fixhost: the dictionaries name different FIX levels (" + listing +
                                    "); choose one with --level");
  }
  return *levels.begin();
}

std::string makeTemporaryDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp rewrites the trailing XXXXXX in place, so pattern becomes the real directory name; an
  // unset or empty TMPDIR falls back to /tmp.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/fixhost-metadata-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw HostError(kExitMetadata, "fixhost: cannot make a temporary metadata directory " +
                                       pattern + ": " + std::strerror(errno));
  }
  return pattern;
}

// Every level of baseDir other than `level`, linked (or, where links fail, copied) into dir.
void addOtherLevels(const std::string& baseDir, const std::string& level, const std::string& dir) {
  std::error_code ec;
  // With the error_code overload, an unreadable or missing baseDir yields an empty loop instead of
  // an exception.
  for (const fs::directory_entry& entry : fs::directory_iterator(baseDir, ec)) {
    const fs::path& path = entry.path();
    // The compiled level is skipped so that its file in dir is the compiled image alone and never
    // a link to the base file.
    if (path.extension() != ".mtx" || path.stem() == level) continue;
    const fs::path link = fs::path(dir) / path.filename();
    std::error_code linkError;
    // The absolute target keeps the link valid whatever the current directory is; copy_file is
    // tried only after the link fails, and a failed copy is ignored.
    fs::create_symlink(fs::absolute(path), link, linkError);
    if (linkError) fs::copy_file(path, link, linkError);
  }
}

void writeImage(const std::string& path, const std::vector<uint8_t>& image) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(image.data()),
            static_cast<std::streamsize>(image.size()));
  // flush returns the stream, whose failure state covers a file that could not be opened as well
  // as a failed write.
  if (!out.flush()) throw HostError(kExitMetadata, "fixhost: cannot write " + path);
}

}  // namespace

DictionaryMetadata::DictionaryMetadata(const Options& options, const std::string& baseDir) {
  std::vector<dictimport::LoadedDictionary> loaded(options.dictionaries.size());
  std::vector<dictimport::Dictionary> dictionaries;
  std::string labels, error;
  for (size_t i = 0; i < loaded.size(); ++i) {
    if (!dictimport::loadDictionary(options.dictionaries[i], &loaded[i], &error)) {
      throw HostError(kExitInput, "fixhost: dictionary " + options.dictionaries[i] + ": " + error);
    }
    dictionaries.push_back(loaded[i].view());
    labels += (labels.empty() ? "" : " + ") + loaded[i].label;
  }
  // An explicit --level is used without asking the files for theirs.
  level_ = options.level.empty() ? levelOf(loaded) : options.level;

  dictimport::Definitions definitions;
  bool noField = false;
  // noField separates a dictionary that defines no field (a usage error) from definitions that
  // contradict each other (an input error).
  if (!dictimport::importDictionaries(dictionaries, &definitions, &error, &noField)) {
    // A dictionary without fields would shadow a level with one that names nothing.
    if (noField) throw HostError(kExitUsage, "fixhost: --dictionary " + error);
    throw HostError(kExitInput, "fixhost: inconsistent dictionary: " + error);
  }
  // Notes are only shown; they do not stop the run.
  for (const std::string& note : definitions.notes) {
    std::fprintf(stderr, "fixhost: note: %s\n", note.c_str());
  }
  std::vector<uint8_t> image;
  if (!dictimport::compileImage(definitions, &image, &error)) {
    throw HostError(kExitInput, "fixhost: the dictionaries cannot be compiled: " + error);
  }

  // The diagnostic build's trace would otherwise go beside the metadata, which is about to be
  // a directory that vanishes with the run.
  if (std::getenv("FIXTRACEFILE") == nullptr) {
    std::error_code ec;
    // If the current directory cannot be found, the trace path stays relative as plain Parser.trc.
    const fs::path here = fs::current_path(ec);
    ::setenv("FIXTRACEFILE", (ec ? fs::path("Parser.trc") : here / "Parser.trc").c_str(), 1);
  }
  // The directory is made only after compiling succeeded, so earlier failures leave nothing on
  // disk.
  dir_ = makeTemporaryDir();
  try {
    writeImage(dir_ + "/" + level_ + ".mtx", image);
    addOtherLevels(baseDir, level_, dir_);
  } catch (...) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    throw;
  }
  std::fprintf(stderr, "fixhost: %s compiled as level %s (%d fields, %d repeating groups)\n",
               labels.c_str(), level_.c_str(), definitions.fieldCount, definitions.repeatCount);
}

DictionaryMetadata::~DictionaryMetadata() {
  // Errors are swallowed so the destructor never throws.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

}  // namespace fixhost
