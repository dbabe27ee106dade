/*
 * Provides the shared setup the fuzz targets call: the metadata folder, a plug-in loaded once per
 * process with its environment set first, a scratch folder that lives until normal exit, a code
 * page picked from a byte, and a failure report that aborts.
 */
#include "fuzz_support.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include "corvale.h"

namespace corvale_fuzz {

std::string metadataDir() {
  return CORVALE_FUZZ_MTX_DIR;
}

// The static reference is initialised once, so the folder counts only at the first call and later
// arguments are ignored. The variables are set before the plug-in is constructed, so its modules
// see them from their start.
broker::Plugin& linkedPlugin(const std::string& folder) {
  static broker::Plugin& plugin = [&]() -> broker::Plugin& {
    setenv("FIXMETADIR", folder.c_str(), 1);
    // The diagnostic modules trace from the start; a trace file that cannot be opened keeps the
    // runs fast and leaves nothing behind.
    setenv("FIXTRACEFILE", "/nonexistent-corvale-folder/Parser.trc", 1);
    broker::setLogToStderr(false);
    static broker::Plugin linked(&bipGetParserFactory, "linked plug-in modules");
    return linked;
  }();
  return plugin;
}

// Made on first call and removed by the static's destructor at normal exit. mkdtemp rewrites the
// XXXXXX in place, hence the mutable buffer.
std::string scratchFolder() {
  struct Folder {
    std::filesystem::path path;
    Folder() {
      std::string pattern =
          (std::filesystem::temp_directory_path() / "corvale-fuzz-XXXXXX").string();
      if (mkdtemp(pattern.data()) == nullptr) fail("cannot create a scratch folder");
      path = pattern;
    }
    ~Folder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static const Folder folder;
  return folder.path.string();
}

// The selector is taken modulo the six entries: for example, 7 gives index 1, which is 819.
int codePageOf(uint8_t selector) {
  static const int kCodePages[] = {437, 819, 1252, 500, 1047, 1208};
  return kCodePages[selector % (sizeof kCodePages / sizeof kCodePages[0])];
}

// Uses %.*s because a string_view need not end in a zero. Flushes before abort so that the report
// is not lost.
void fail(std::string_view what, std::string_view first, std::string_view second) {
  std::fprintf(stderr, "\n*** %.*s\n", static_cast<int>(what.size()), what.data());
  if (!first.empty())
    std::fprintf(stderr, "--- first:\n%.*s\n", static_cast<int>(first.size()), first.data());
  if (!second.empty())
    std::fprintf(stderr, "--- second:\n%.*s\n", static_cast<int>(second.size()), second.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace corvale_fuzz
