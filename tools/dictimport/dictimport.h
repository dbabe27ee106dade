// dictimport - FIX dictionaries to the two definitions files that tabwright compiles.
//
// Two formats are read, each by its own reader into one model (model.h) that one writer walks
// (definitions_writer.h): QuickFIX data dictionaries (root element `fix`) and FIX Orchestra
// repositories (root element `repository` in an Orchestra namespace). A file is recognised by its
// root, so both may be mixed on one command line. Several dictionaries are merged in the order
// given (a session dictionary first, or a standard, then a counterparty's additions): a field
// defined again with the same tag and name is taken from the first file, while the same tag with
// another name, or the same name with another tag, is an inconsistency; the first file that
// defines a component, a group or a message type wins. The output depends only on the input,
// byte for byte.
//
// Exit codes: 0 done, 1 usage, 100 a dictionary cannot be read or parsed, 101 an output file
// cannot be written, 102 a dictionary is inconsistent (the console says where).
#ifndef CORVALE_TOOLS_DICTIMPORT_H
#define CORVALE_TOOLS_DICTIMPORT_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "definitions_writer.h"
#include "model.h"

namespace dictimport {

constexpr int kExitUsage = 1;
constexpr int kExitRead = 100;
constexpr int kExitWrite = 101;
constexpr int kExitInconsistent = 102;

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
// inconsistent (a file of neither format, an undefined field, component or group, a component
// that includes itself, an empty group, a message type over 7 characters, a name that a
// definitions line cannot carry, structures nested beyond kMaxNesting).
bool importDictionaries(const std::vector<Dictionary>& dictionaries, Definitions* out,
                        std::string* error);

// One dictionary of either format, held in memory, all the way to definitions: the whole
// import path for a fuzz target. False with *error for input that is not well-formed or is
// inconsistent.
bool importBuffer(const char* data, size_t size, Definitions* out, std::string* error);

// The FIX level a dictionary names ("FIX42", "FIXT11"), or "" when it names none.
std::string levelOf(const pugi::xml_document& document);

// The whole program; console messages go to `console`.
int run(int argc, const char* const argv[], std::FILE* console);

}  // namespace dictimport

#endif  // CORVALE_TOOLS_DICTIMPORT_H
