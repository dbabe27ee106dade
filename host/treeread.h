// treeread - reading message trees back from the XML and JSON forms that treeprint writes, one
// tree at a time, and building them as broker message trees for the plug-in to write. JSON is
// read with nlohmann-json; XML with pugixml, one top-level element at a time. Only the tree being
// read is held in memory.
#ifndef CORVALE_HOST_TREEREAD_H
#define CORVALE_HOST_TREEREAD_H

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "broker/broker.h"
#include "host/fixjson.h"
#include "host/input.h"
#include "host/options.h"

namespace fixhost {

struct TreeNode {
  enum class Kind { Folder, Text, Bytes };
  Kind kind = Kind::Folder;
  std::string name;
  std::string value;  // Text: UTF-8; Bytes: the raw bytes
  std::vector<TreeNode> children;
};

// One message tree as read: root is the folder named after the parser class ("FIX"). A tree read
// in fixjson (fixjson true) is that form as it stands, for buildMessage to turn into the plug-in's
// form with the metadata of its level: a root folder without a name holding the folders "Header",
// "Body" and "Trailer" (those given, in that order); a member is a Text node, or a group: a folder
// named after its count field holding one folder without a name per entry.
struct Tree {
  TreeNode root;
  size_t line = 0;  // 1-based line of the input where the tree starts
  bool fixjson = false;
};

// Input that is not a tree of the expected form; what() says where ("line L: ..." or
// "JSON: line L, column C: ...").
struct TreeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// JSON nesting deeper than this is refused, so that hostile input cannot exhaust memory or stack.
constexpr int kMaxJsonDepth = 256;

// Reads the trees of one input in order. XML: a sequence of top-level elements, each a message
// tree. JSON: a sequence of {"FIX":[...]} objects (one per line, as parse prints them), or arrays
// of them. fixjson: the same with {"Header":{...},"Body":{...},"Trailer":{...}} objects.
// Format::Auto (or Text) detects the form from the first character that is not blank: "<" XML,
// "{" or "[" JSON, and then for each tree whether it is fixjson: an object whose members are all
// among Header, Body and Trailer, each an object.
class TreeReader {
 public:
  TreeReader(InputFile& file, Format format);
  ~TreeReader();

  // The next tree; false when the input is done. Throws TreeError for input that is not a tree
  // of the form; the rest of that input is not read. Throws InputError when it cannot be read.
  bool next(Tree& tree);

 private:
  class Source;
  class Json;
  class Xml;
  std::unique_ptr<Source> source_;
  std::unique_ptr<Json> json_;
  std::unique_ptr<Xml> xml_;
  Format format_;
};

// Adds nodes (and everything below them) as the last children of parent.
void buildTree(const broker::Element& parent, const std::vector<TreeNode>& nodes);

// Builds a message tree as read below body (the parser's root element of an empty message): the
// tree's own nodes, or a fixjson tree turned into the plug-in's form first (fixJsonNodes), which
// needs fixjson's levels and the code page its DATA values are written in. Throws FixJsonError
// for a fixjson tree that cannot be written (a name the metadata does not know, a DATA character
// the code page cannot hold, no BeginString) or when it is given no levels.
void buildMessage(const broker::Element& body, const Tree& tree, const FixJsonContext& fixjson);

}  // namespace fixhost

#endif  // CORVALE_HOST_TREEREAD_H
