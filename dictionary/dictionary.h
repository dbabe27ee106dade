// dictionary - FIX dictionaries to the two definitions files that tabwright compiles, and to a
// metadata image: the library behind dictimport and fixhost --dictionary.
//
// Two formats are read, each by its own reader into one model (model.h) that one writer walks
// (definitions_writer.h): QuickFIX data dictionaries (root element `fix`) and FIX Orchestra
// repositories (root element `repository` in an Orchestra namespace). A file is recognised by its
// root, so both may be mixed. Several dictionaries are merged in the order given (a session
// dictionary first, or a standard, then a counterparty's additions): a field defined again with
// the same tag and name is taken from the first file, while the same tag with another name, or
// the same name with another tag, is an inconsistency; the first file that defines a component,
// a group or a message type wins. A file that defines no field at all is refused. The output
// depends only on the input, byte for byte.
#ifndef CORVALE_DICTIONARY_DICTIONARY_H
#define CORVALE_DICTIONARY_DICTIONARY_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "dictionary/definitions_writer.h"
#include "dictionary/model.h"

namespace dictimport {

// The largest dictionary read: FIX Latest with every extension pack is under 10 MB, so a file
// this large is not a dictionary, and reading it would only exhaust memory.
constexpr size_t kMaxDictionaryBytes = size_t{256} << 20;

// A dictionary file read into memory: its text (kept for line numbers) and its document.
struct LoadedDictionary {
  std::string label;  // the file's base name
  std::string text;
  pugi::xml_document document;

  Dictionary view() const { return {label, &document, text}; }
};

// Parses a dictionary held in memory. False with *error (the parser's description and the line)
// when it is not well-formed XML or is larger than kMaxDictionaryBytes.
bool parseDictionary(std::string label, std::string text, LoadedDictionary* out,
                     std::string* error);
// Reads and parses a dictionary file. False with *error when it cannot be read or parsed.
bool loadDictionary(const std::string& path, LoadedDictionary* out, std::string* error);

// Converts the dictionaries, merged in the given order. False with *error when they are
// inconsistent (a file of neither format, a file that defines no field, an undefined field,
// component or group, a component that includes itself, an empty group, a message type over 7
// characters, a name that a definitions line cannot carry, structures nested beyond
// kMaxNesting). *noField, when given, tells a file that defines no field from the rest.
bool importDictionaries(const std::vector<Dictionary>& dictionaries, Definitions* out,
                        std::string* error, bool* noField = nullptr);

// One dictionary of either format, held in memory, all the way to definitions: the whole
// import path for a fuzz target. False with *error for input that is not well-formed or is
// inconsistent.
bool importBuffer(const char* data, size_t size, Definitions* out, std::string* error);

// The FIX level a dictionary names ("FIX42", "FIXT11"), or "" when it names none.
std::string levelOf(const pugi::xml_document& document);

// The definitions compiled into a metadata file image, as tabwright compiles their files
// (mtx::compileDefinitions). False with *problem when they define no field or hold what the
// file format cannot.
bool compileImage(const Definitions& definitions, std::vector<uint8_t>* image,
                  std::string* problem);

}  // namespace dictimport

#endif  // CORVALE_DICTIONARY_DICTIONARY_H
