// quickfix_reader - QuickFIX data dictionaries into the model.
//
// A dictionary has the layout <fix><header/><messages/><trailer/><components/><fields/></fix>:
// fields with number, name and type; messages, header, trailer and components made of field,
// group and component references by name, groups written out in place and nested to any depth.
// Type names are mapped as mappedKeyword says; an unknown type keeps its own spelling. A DATA
// field's length field is not named: the writer finds it as the LENGTH field standing before it.
// Components are declared by name.
#ifndef CORVALE_DICTIONARY_QUICKFIX_READER_H
#define CORVALE_DICTIONARY_QUICKFIX_READER_H

#include <string>
#include <unordered_map>

#include "dictionary/model.h"

namespace dictimport {

// True when the document's root is a QuickFIX dictionary.
bool isQuickFix(const pugi::xml_document& document);

// The FIX level the dictionary is written for ("FIX44", "FIXT11"), or "" when it names none:
// type="FIX" major="4" minor="N" is FIX4N; type="FIXT", or type="FIX" major="5" (whose
// application messages travel under FIXT.1.1), is FIXT11.
std::string quickFixLevel(const pugi::xml_document& document);

class QuickFixReader : public Reader {
 public:
  explicit QuickFixReader(Model* model) : model_(model) {}

  void declare(const Dictionary& source) override;
  void addFields(const Dictionary& source) override;
  void build(const Dictionary& source) override;

 private:
  size_t fieldIndex(const char* name, const pugi::xml_node& usedIn) const;
  size_t component(const char* name);
  Structure structure(const Dictionary& source, const pugi::xml_node& node);
  size_t group(const Dictionary& source, const pugi::xml_node& node, const pugi::xml_node& parent);

  Model* model_;
  std::unordered_map<std::string, Declaration> components_;  // by name
  int depth_ = 0;  // groups and components entered by the build under way
};

}  // namespace dictimport

#endif  // CORVALE_DICTIONARY_QUICKFIX_READER_H
