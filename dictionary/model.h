// model - one plain, resolved model of a FIX dictionary, whatever format it was read from.
//
// Each reader (quickfix_reader, orchestra_reader) only translates its format into this model;
// the definitions writer walks the model and nothing else. References are resolved to indexes
// into the model's own tables, so a walk never looks a name up. The readers guarantee that the
// model has no cycle and that no structure nests deeper than kMaxNesting, so a recursive walk of
// it is bounded.
//
// Errors of every reader and of the writer are thrown as ImportError, whose text names the file,
// the element and, where known, the line.
#ifndef CORVALE_DICTIONARY_MODEL_H
#define CORVALE_DICTIONARY_MODEL_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <pugixml.hpp>

namespace dictimport {

// Levels of groups and components inside one another that a dictionary may use. Real FIX levels
// use about ten; the bound keeps a hostile file from exhausting the stack of a recursive walk.
constexpr int kMaxNesting = 100;

// Why a dictionary cannot be converted; the text is the one line to show.
struct ImportError {
  std::string what;
  bool noField = false;  // a dictionary that defines no field
};

// One dictionary to import: a parsed document and, for line numbers in messages, its text.
struct Dictionary {
  std::string label;  // shown in the files' comment lines and in messages (the file's base name)
  const pugi::xml_document* document;
  std::string_view text = {};  // what the document was parsed from; empty: lines are not shown
};

// Where a definition stands: "file" or "file line N". The line is worked out only when a message
// needs it, since counting lines for every definition of a large file would cost more than the
// import itself.
struct Place {
  const Dictionary* source = nullptr;  // outlives the import
  ptrdiff_t offset = -1;               // of the element in source->text; -1: unknown
  std::string text() const;
};

struct Field {
  std::string tag;  // tag number text
  std::string name;
  std::string type;       // the type as the dictionary spells it
  std::string keyword;    // the definitions keyword it maps to
  std::string lengthTag;  // DATA: the tag of its length field, when the dictionary names it
  // The dictionary does not name the length field: it is the LENGTH field standing right before
  // this one in some structure (how a QuickFIX dictionary shows it).
  bool lengthFromNeighbour = false;
  Place place;
};

enum class ItemKind { Field, Group, Component };

// One entry of a structure; index is into the model's table of that kind.
struct Item {
  ItemKind kind;
  size_t index;
};

using Structure = std::vector<Item>;

struct Group {
  size_t countField;  // index of the NumInGroup field
  Structure items;
  int height = 0;  // nestingOf(items)
  Place place;
};

struct Component {
  std::string name;
  Structure items;
  int height = 0;  // nestingOf(items)
  Place place;
};

// One message layout. Several layouts may share a message type (scenarios): their groups are
// merged into one set of repeating definitions.
struct Message {
  std::string name;
  std::string type;
  Structure items;
  Place place;
};

struct Model {
  std::vector<std::string> files;  // labels, in the order given
  std::vector<Field> fields;
  std::vector<Group> groups;
  std::vector<Component> components;  // in the order their definitions were first met
  std::vector<Message> messages;      // in file and document order
  std::vector<Structure> headers;     // every message gets the groups of each
  std::vector<Structure> trailers;

  std::unordered_map<std::string, size_t> fieldByTag;
  std::unordered_map<std::string, size_t> fieldByName;
  std::unordered_map<std::string, std::string> messageTypeFile;  // type -> file that defined it
  std::vector<std::string> notes;  // what was mended in the input, one line each
  size_t fieldDefinitionsRead = 0;  // addField calls, repeated definitions included

  // Adds a field, or accepts it again when the same tag and name are already defined (the first
  // definition is kept). Throws when it cannot be a definitions line, or when the tag or the name
  // is already taken by another field.
  void addField(Field field);
  // True when `type` is new or was defined by `file` itself: the first file that defines a
  // message type owns it, and later files' layouts of that type are ignored.
  bool claimMessageType(const std::string& type, const std::string& file);
};

// A component or group definition that won (the first of its key), and how far it is built: a
// reader builds each once, on first use, and meets Building again only when the definition
// includes itself.
struct Declaration {
  const Dictionary* source;
  pugi::xml_node node;
  size_t index;  // in the model's components or groups
  enum class State { Declared, Building, Built } state = State::Declared;
};

// The reader of one format, serving every file of that format in one import. The importer makes
// three passes over all files in order, so that a file may use what any other file defines:
// declare (definitions by name or key; the first wins), addFields, build (structures).
class Reader {
 public:
  virtual ~Reader() = default;
  virtual void declare(const Dictionary& source) = 0;
  virtual void addFields(const Dictionary& source) = 0;
  virtual void build(const Dictionary& source) = 0;
};

// The definitions keyword a type name maps to (case-insensitive: the keywords themselves and
// their aliases such as LENGTH, SEQNUM or XMLDATA); nothing for any other name.
std::optional<std::string> mappedKeyword(std::string_view typeName);

std::string upperCase(std::string_view text);
// A text that a comma-separated definitions line can carry unchanged.
bool isLineSafe(std::string_view text);

// Where a node of the dictionary stands.
Place placeOf(const Dictionary& source, const pugi::xml_node& node);

// How deep a structure nests: 0 for fields only, else one more than the height of its deepest
// group or component (whose heights must be set). Throws when it exceeds kMaxNesting, naming
// `what` at `place`.
int nestingOf(const Model& model, const Structure& items, const std::string& what,
              const Place& place);

}  // namespace dictimport

#endif  // CORVALE_DICTIONARY_MODEL_H
