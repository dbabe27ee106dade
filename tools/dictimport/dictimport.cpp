// dictimport - dispatches each dictionary to the reader of its format, then writes the model.
#include "dictimport.h"

#include <filesystem>
#include <fstream>
#include <string_view>

#include "orchestra_reader.h"
#include "quickfix_reader.h"

namespace dictimport {

namespace {

// Each pass runs over every file in order before the next begins, so that a file may use what
// any other file defines: names and keys, then fields, then structures.
Model importModel(const std::vector<Dictionary>& dictionaries) {
  Model model;
  QuickFixReader quickFix(&model);
  OrchestraReader orchestra(&model);
  std::vector<Reader*> readers;
  for (const Dictionary& d : dictionaries) {
    model.files.push_back(d.label);
    if (isQuickFix(*d.document)) {
      readers.push_back(&quickFix);
    } else if (isOrchestra(*d.document)) {
      readers.push_back(&orchestra);
    } else {
      throw ImportError{d.label + " has no fix element or Orchestra repository element"};
    }
  }
  for (auto pass : {&Reader::declare, &Reader::addFields, &Reader::build}) {
    for (size_t i = 0; i < dictionaries.size(); ++i) (readers[i]->*pass)(dictionaries[i]);
  }
  return model;
}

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
               "cannot be written,\n102 a dictionary is inconsistent.\n");
}

bool writeFile(const char* path, const std::string& text) {
  std::FILE* out = std::fopen(path, "wb");
  if (out == nullptr) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  return std::fclose(out) == 0 && written;
}

}  // namespace

bool parseDictionary(std::string label, std::string text, LoadedDictionary* out,
                     std::string* error) {
  if (text.size() > kMaxDictionaryBytes) {
    *error = label + " holds " + std::to_string(text.size()) + " bytes, more than the " +
             std::to_string(kMaxDictionaryBytes >> 20) + " MiB a dictionary may have";
    return false;
  }
  out->label = std::move(label);
  out->text = std::move(text);
  const pugi::xml_parse_result parsed =
      out->document.load_buffer(out->text.data(), out->text.size());
  if (parsed) return true;
  const Dictionary source = out->view();
  *error = Place{&source, parsed.offset}.text() + ": " + parsed.description();
  return false;
}

bool loadDictionary(const std::string& path, LoadedDictionary* out, std::string* error) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);  // fails for a directory too
  if (ec) {
    *error = path + ": " + ec.message();
    return false;
  }
  if (size > kMaxDictionaryBytes) {
    *error = path + " holds " + std::to_string(size) + " bytes, more than the " +
             std::to_string(kMaxDictionaryBytes >> 20) + " MiB a dictionary may have";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  std::string text(static_cast<size_t>(size), '\0');
  if (!in.read(text.data(), static_cast<std::streamsize>(size))) {
    *error = path + ": cannot be read";
    return false;
  }
  const std::string_view name = path;
  return parseDictionary(std::string(name.substr(name.rfind('/') + 1)), std::move(text), out,
                         error);
}

bool importDictionaries(const std::vector<Dictionary>& dictionaries, Definitions* out,
                        std::string* error) {
  try {
    *out = writeDefinitions(importModel(dictionaries));
    return true;
  } catch (const ImportError& e) {
    if (error) *error = e.what;
    return false;
  }
}

bool importBuffer(const char* data, size_t size, Definitions* out, std::string* error) {
  LoadedDictionary loaded;
  if (!parseDictionary("input", std::string(data, size), &loaded, error)) return false;
  return importDictionaries({loaded.view()}, out, error);
}

std::string levelOf(const pugi::xml_document& document) {
  if (isQuickFix(document)) return quickFixLevel(document);
  if (isOrchestra(document)) return orchestraLevel(document);
  return "";
}

int run(int argc, const char* const argv[], std::FILE* console) {
  if (argc < 4) {
    printUsage(console, argc > 0 && argv[0] ? argv[0] : "dictimport");
    return kExitUsage;
  }
  std::vector<LoadedDictionary> loaded(static_cast<size_t>(argc - 3));
  for (int i = 3; i < argc; ++i) {
    std::string error;
    if (!loadDictionary(argv[i], &loaded[static_cast<size_t>(i - 3)], &error)) {
      std::fprintf(console, "Unable to read dictionary %s: %s\n", argv[i], error.c_str());
      return kExitRead;
    }
  }
  std::vector<Dictionary> dictionaries;
  for (const LoadedDictionary& l : loaded) dictionaries.push_back(l.view());
  Definitions definitions;
  std::string error;
  if (!importDictionaries(dictionaries, &definitions, &error)) {
    std::fprintf(console, "Inconsistent dictionary: %s\n", error.c_str());
    return kExitInconsistent;
  }
  for (const std::string& note : definitions.notes)
    std::fprintf(console, "Note: %s\n", note.c_str());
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
