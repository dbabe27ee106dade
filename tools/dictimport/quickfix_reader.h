// quickfix_reader - QuickFIX data dictionaries into the model.
//
// A dictionary has the layout <fix><header/><messages/><trailer/><components/><fields/></fix>:
// fields with number, name and type; messages, header, trailer and components made of field,
// group and component references by name, groups written out in place and nested to any depth.
// Type names are mapped as mappedKeyword says; an unknown type keeps its own spelling. A DATA
// field's length field is not named: the writer finds it as the LENGTH field standing before it.
//
// The reader serves every QuickFIX dictionary of one import, in three passes that the importer
// makes over all files in order (so that a later file may use what an earlier one defines, and
// the other way round): declare (component names: the first definition wins), addFields, build.
#ifndef CORVALE_TOOLS_DICTIMPORT_QUICKFIX_READER_H
#define CORVALE_TOOLS_DICTIMPORT_QUICKFIX_READER_H

#include <string>
#include <unordered_map>

#include "model.h"

namespace dictimport {

// True when the document's root is a QuickFIX dictionary.
bool isQuickFix(const pugi::xml_document& document);

// The FIX level the dictionary is written for ("FIX44", "FIXT11"), or "" when it names none:
// type="FIX" major="4" minor="N" is FIX4N; type="FIXT", or type="FIX" major="5" (whose
// application messages travel under FIXT.1.1), is FIXT11.
std::string quickFixLevel(const pugi::xml_document& document);

class QuickFixReader {
 public:
  explicit QuickFixReader(Model* model) : model_(model) {}

  void declare(const Dictionary& source);
  void addFields(const Dictionary& source);
  void build(const Dictionary& source);

 private:
  // A component definition that won (the first of its name).
  struct Declared {
    const Dictionary* source;
    pugi::xml_node node;
    size_t index;  // in the model's components
    enum class State { Declared, Building, Built } state = State::Declared;
  };

  size_t fieldIndex(const char* name, const pugi::xml_node& usedIn) const;
  size_t component(const char* name);
  Structure structure(const Dictionary& source, const pugi::xml_node& node);
  size_t group(const Dictionary& source, const pugi::xml_node& node, const pugi::xml_node& parent);

  Model* model_;
  std::unordered_map<std::string, Declared> components_;  // by name
  int depth_ = 0;  // groups and components entered by the build under way
};

}  // namespace dictimport

#endif  // CORVALE_TOOLS_DICTIMPORT_QUICKFIX_READER_H
