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

// One message tree as read: root is the folder named after the parser class ("FIX").
struct Tree {
  TreeNode root;
  size_t line = 0;  // 1-based line of the input where the tree starts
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
// of them. Format::Auto (or Text) detects the form from the first character that is not blank:
// "<" XML, "{" or "[" JSON.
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

}  // namespace fixhost

#endif  // CORVALE_HOST_TREEREAD_H
