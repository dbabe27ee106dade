// dictimport - the program: reads the dictionaries, writes both definitions files.
#include "dictimport.h"

#include <string>
#include <vector>

namespace dictimport {

namespace {

// Prints to the console, never to a report; run calls it when fewer than three file arguments are
// given.
void printUsage(std::FILE* console, const char* program) {
  std::fprintf(console, "\nDictimport V1.00\n");
  std::fprintf(console, "\nCommand usage is:\n\n");
  std::fprintf(console,
               "  %s Fix-definitions-file Repeating-definitions-file FIX-dictionary.xml "
               "[FIX-dictionary.xml ...]\n\n",
               program);
  std::fprintf(console, "A dictionary is a QuickFIX data dictionary or a FIX Orchestra\n");
  std::fprintf(console, "repository; both may be mixed. Several dictionaries are merged in the\n");
  std::fprintf(console, "order given (a session dictionary first, or a standard, then a\n");
  std::fprintf(console, "counterparty's additions); the first definition of a field, component,\n");
  std::fprintf(console, "group or message type wins.\n");
  std::fprintf(console,
               "Exit codes: 1 usage, 100 a dictionary cannot be read, 101 an output file "
               "cannot be written,\n102 a dictionary is inconsistent or defines no field.\n");
}

bool writeFile(const char* path, const std::string& text) {
  std::FILE* out = std::fopen(path, "wb");
  if (out == nullptr) return false;
  // True only when every byte went out; a short write still goes on to fclose, so the handle is
  // closed either way.
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  // fclose is checked too, because buffered bytes can fail to reach the file only when it flushes;
  // either failure gives false.
  return std::fclose(out) == 0 && written;
}

}  // namespace

int run(int argc, const char* const argv[], std::FILE* console) {
  if (argc < 4) {
    // When argc is 0, or argv[0] is null, the fixed name is printed instead.
    printUsage(console, argc > 0 && argv[0] ? argv[0] : "dictimport");
    return kExitUsage;
  }
  // One slot per dictionary argument: with the program, two output paths and two dictionaries,
  // argc is 5 and two slots are made.
  std::vector<LoadedDictionary> loaded(static_cast<size_t>(argc - 3));
  for (int i = 3; i < argc; ++i) {
    std::string error;
    // The first dictionary that fails to load ends the run before any output file is opened.
    if (!loadDictionary(argv[i], &loaded[static_cast<size_t>(i - 3)], &error)) {
      std::fprintf(console, "Unable to read dictionary %s: %s\n", argv[i], error.c_str());
      return kExitRead;
    }
  }
  std::vector<Dictionary> dictionaries;
  // Kept in argument order, which the usage text gives as the merge order.
  for (const LoadedDictionary& l : loaded) dictionaries.push_back(l.view());
  Definitions definitions;
  std::string error;
  if (!importDictionaries(dictionaries, &definitions, &error)) {
    std::fprintf(console, "Inconsistent dictionary: %s\n", error.c_str());
    return kExitInconsistent;
  }
  for (const std::string& note : definitions.notes)
    std::fprintf(console, "Note: %s\n", note.c_str());
  // The fields text goes to argv[1] and the repeating text to argv[2]; if the second write fails,
  // the first file is already written.
  for (const auto& [path, text] :
       {std::pair{argv[1], &definitions.fields}, std::pair{argv[2], &definitions.repeats}}) {
    if (!writeFile(path, *text)) {
      std::fprintf(console, "Unable to write %s\n", path);
      return kExitWrite;
    }
  }
  std::fprintf(console, "%d field definitions written to %s, %d repeating definitions to %s\n",
               definitions.fieldCount, argv[1], definitions.repeatCount, argv[2]);
  return 0;
}

}  // namespace dictimport
