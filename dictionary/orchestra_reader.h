// orchestra_reader - FIX Orchestra repositories into the model.
//
// A repository (root element `repository` in a namespace ending in /orchestra/repository, any
// prefix) defines code sets, datatypes, fields, components, groups and messages, each keyed by
// its id and its scenario ("base" when absent); references (fieldRef, componentRef, groupRef)
// name an id and a scenario the same way. What carries over:
//   - a field's tag is its id; its type is a code set's type, else a name mappedKeyword knows,
//     else a datatype followed through its baseType to a known name, else its own name
//     upper-cased; a DATA field's length field is its lengthId;
//   - a group's count field is its numInGroup, then its members;
//   - messages sharing a msgType are one message type (its scenarios);
//   - the components named StandardHeader and StandardTrailer are the header and the trailer,
//     and a message's own references to them are skipped (every message carries them again);
//   - a reference with presence="forbidden" is left out. Annotations and code values are ignored.
// Across files the first definition of an id and scenario wins. Every definition is built once
// and looked up by hash, so an import is linear in the size of the files.

#ifndef CORVALE_DICTIONARY_ORCHESTRA_READER_H
#define CORVALE_DICTIONARY_ORCHESTRA_READER_H

#include <string>
#include <unordered_map>

#include "dictionary/model.h"

namespace dictimport {

// True when the document's root is an Orchestra repository.
bool isOrchestra(const pugi::xml_document& document);

// The FIX level the repository describes, from its version (else its name): "FIX.4.N" is FIX4N;
// "FIXT", "FIXT.1.1", "FIX.5.0", "FIX.5.0SP1", "FIX.5.0SP2" and "FIX.Latest" are FIXT11 (an
// "_EP..." suffix is ignored); "" for anything else.
std::string orchestraLevel(const pugi::xml_document& document);

class OrchestraReader : public Reader {
 public:
  explicit OrchestraReader(Model* model) : model_(model) {}

  void declare(const Dictionary& source) override;
  void addFields(const Dictionary& source) override;
  void build(const Dictionary& source) override;

 private:
  using Declared = Declaration;  // by id and scenario; a group gets its index when built
  void checkLength(const Dictionary& source, const pugi::xml_node& node);
  std::string keywordOf(const std::string& type) const;
  std::string datatypeKeyword(const std::string& type) const;
  size_t component(Declared& declared);
  size_t group(Declared& declared);
  Declared& referenced(std::unordered_map<std::string, Declared>& table, const Dictionary& source,
                       const pugi::xml_node& ref, const std::string& container);
  Structure references(const Dictionary& source, const pugi::xml_node& parent,
                       const std::string& container, bool skipHeaderAndTrailer);
  void enter(const Dictionary& source, const pugi::xml_node& node, const std::string& what);

  Model* model_;
  std::unordered_map<std::string, std::string> codeSets_;   // name -> its type
  std::unordered_map<std::string, std::string> datatypes_;  // name -> its baseType
  std::unordered_map<std::string, Declared> components_;    // by id and scenario
  std::unordered_map<std::string, Declared> groups_;        // by id and scenario
  bool haveHeader_ = false, haveTrailer_ = false;
  int depth_ = 0;  // components and groups entered by the build under way
};

}  // namespace dictimport

#endif  // CORVALE_DICTIONARY_ORCHESTRA_READER_H
