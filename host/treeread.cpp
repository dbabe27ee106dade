#include "host/treeread.h"

#include <algorithm>
#include <cstring>
#include <pugixml.hpp>

#include <istream>
#include <nlohmann/json.hpp>
#include <string_view>
#include "host/base64.h"

namespace fixhost {

namespace {

using OrderedJson = nlohmann::ordered_json;

// The line of offset in text, which begins on line first.
size_t lineOf(std::string_view text, ptrdiff_t offset, size_t first = 1) {
  if (offset < 0) return first;
  size_t end = std::min(static_cast<size_t>(offset), text.size());
  return first + static_cast<size_t>(
                     std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(end), '\n'));
}

bool isBlankText(const char* text) {
  for (; *text; ++text) {
    if (!std::strchr(" \t\r\n", *text)) return false;
  }
  return true;
}

std::string bytesFromBase64(std::string_view text, const std::string& where) {
  auto bytes = base64Decode(text);
  if (!bytes) throw TreeError(where + ": malformed base64 value");
  return std::string(bytes->begin(), bytes->end());
}

// ---- XML

class XmlReader {
 public:
  // text is one piece of a larger input, beginning on line first.
  XmlReader(std::string_view text, size_t first) : text_(text), first_(first) {}

  std::vector<Tree> read() {
    pugi::xml_document document;
    unsigned flags = pugi::parse_default | pugi::parse_fragment | pugi::parse_ws_pcdata_single;
    pugi::xml_parse_result result =
        document.load_buffer(text_.data(), text_.size(), flags, pugi::encoding_utf8);
    if (!result) {
      throw TreeError("line " + std::to_string(lineOf(text_, result.offset, first_)) +
                      ": XML: " + result.description());
    }
    std::vector<Tree> trees;
    for (pugi::xml_node node : document.children()) {
      if (node.type() == pugi::node_element) {
        Tree tree;
        tree.line = lineOf(text_, node.offset_debug(), first_);
        tree.root.name = nameOf(node);
        tree.root.children = children(node);
        trees.push_back(std::move(tree));
      } else if (isText(node) && !isBlankText(node.value())) {
        throw where(node, "text outside a message tree");
      }
    }
    return trees;
  }

 private:
  static bool isText(const pugi::xml_node& node) {
    return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
  }

  TreeError where(const pugi::xml_node& node, const std::string& what) const {
    return TreeError("line " + std::to_string(lineOf(text_, node.offset_debug(), first_)) + ": " +
                     what);
  }

  static std::string nameOf(const pugi::xml_node& node) {
    if (std::strcmp(node.name(), "_") == 0) {
      if (pugi::xml_attribute name = node.attribute("name")) return name.value();
    }
    return node.name();
  }

  std::vector<TreeNode> children(const pugi::xml_node& parent) const {
    std::vector<TreeNode> nodes;
    for (pugi::xml_node node : parent.children()) {
      if (node.type() == pugi::node_element) {
        nodes.push_back(item(node));
      } else if (isText(node) && !isBlankText(node.value())) {
        throw where(node, "text beside elements in <" + nameOf(parent) + ">");
      }
    }
    return nodes;
  }

  TreeNode item(const pugi::xml_node& node) const {
    TreeNode item;
    item.name = nameOf(node);
    bool hasElements = false;
    std::string text;
    for (pugi::xml_node child : node.children()) {
      if (child.type() == pugi::node_element) hasElements = true;
      if (isText(child)) text += child.value();
    }
    if (hasElements) {
      item.kind = TreeNode::Kind::Folder;
      item.children = children(node);
      return item;
    }
    if (std::strcmp(node.attribute("encoding").as_string(), "base64") == 0) {
      item.value = bytesFromBase64(
          text, "line " + std::to_string(lineOf(text_, node.offset_debug(), first_)));
      item.kind = std::strcmp(node.attribute("type").as_string(), "text") == 0
                      ? TreeNode::Kind::Text
                      : TreeNode::Kind::Bytes;
      return item;
    }
    if (pugi::xml_attribute encoding = node.attribute("encoding")) {
      throw where(node, "unknown encoding \"" + std::string(encoding.value()) + "\"");
    }
    item.kind = TreeNode::Kind::Text;
    item.value = std::move(text);
    return item;
  }

  std::string_view text_;
  size_t first_;
};

// ---- JSON trees

// Builds one JSON value as nlohmann-json's SAX interface hands it over, refusing nesting deeper
// than kMaxJsonDepth and a name given twice in one object (ordered_json would keep only one).
// Numbers are kept as their text: a tree carries every value as text.
class DomBuilder {
 public:
  bool null() { return add(OrderedJson()); }
  bool boolean(bool value) { return add(OrderedJson(value)); }
  bool number_integer(OrderedJson::number_integer_t value) {
    return add(OrderedJson(std::to_string(value)));
  }
  bool number_unsigned(OrderedJson::number_unsigned_t value) {
    return add(OrderedJson(std::to_string(value)));
  }
  bool number_float(OrderedJson::number_float_t, const std::string& text) {
    return add(OrderedJson(text));
  }
  bool string(std::string& value) { return add(OrderedJson(std::move(value))); }
  bool binary(OrderedJson::binary_t&) { return add(OrderedJson()); }
  bool start_object(std::size_t) { return open(OrderedJson::object()); }
  bool start_array(std::size_t) { return open(OrderedJson::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& name) {
    if (open_.back()->contains(name)) return fail("\"" + name + "\" is given twice in one object");
    key_ = std::move(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // "[json.exception.parse_error.101] parse error at line 1, column 5: syntax error ...": the
    // position is the reader's own, since the value may start anywhere in the input.
    std::string_view what = e.what();
    size_t column = what.find("column ");
    size_t text = column == std::string_view::npos ? column : what.find(": ", column);
    return fail(std::string(text == std::string_view::npos ? what : what.substr(text + 2)));
  }

  OrderedJson& value() { return root_; }
  const std::string& error() const { return error_; }

 private:
  bool add(OrderedJson value) {
    if (open_.empty()) {
      root_ = std::move(value);
    } else if (open_.back()->is_array()) {
      open_.back()->push_back(std::move(value));
    } else {
      (*open_.back())[key_] = std::move(value);
    }
    return true;
  }
  // The parent of a value being built is not changed until the value is closed, so the pointers
  // to the open values stay valid.
  bool open(OrderedJson value) {
    if (open_.size() >= static_cast<size_t>(kMaxJsonDepth)) {
      return fail("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
    add(std::move(value));
    OrderedJson* parent = open_.empty() ? nullptr : open_.back();
    if (!parent) {
      open_.push_back(&root_);
    } else if (parent->is_array()) {
      open_.push_back(&parent->back());
    } else {
      open_.push_back(&(*parent)[key_]);
    }
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }
  bool fail(std::string what) {
    error_ = std::move(what);
    return false;
  }

  OrderedJson root_;
  std::vector<OrderedJson*> open_;
  std::string key_;
  std::string error_;
};

std::vector<TreeNode> jsonItems(const OrderedJson& array, const std::string& where);

// A folder's children: [item, ...].
TreeNode jsonFolder(const std::string& name, const OrderedJson& array, const std::string& where) {
  TreeNode folder;
  folder.kind = TreeNode::Kind::Folder;
  folder.name = name;
  folder.children = jsonItems(array, where);
  return folder;
}

bool isBase64Value(const OrderedJson& value) {
  return value.is_object() && value.size() == 1 && value.begin().key() == "base64" &&
         value.begin().value().is_string();
}

// Appends the nodes of one item: {"Name": value}.
void jsonItem(const OrderedJson& item, std::vector<TreeNode>& nodes, const std::string& where) {
  if (!item.is_object() || item.size() != 1) {
    throw TreeError(where + ": an element must be an object with one member, {\"Name\": value}");
  }
  const std::string& name = item.begin().key();
  const OrderedJson& value = item.begin().value();
  if (value.is_string() || isBase64Value(value)) {
    TreeNode node;
    node.name = name;
    if (value.is_string()) {
      node.kind = TreeNode::Kind::Text;
      node.value = value.get_ref<const std::string&>();
    } else {
      node.kind = TreeNode::Kind::Bytes;
      node.value = bytesFromBase64(value.begin().value().get_ref<const std::string&>(), where);
    }
    nodes.push_back(std::move(node));
    return;
  }
  if (!value.is_array()) {
    throw TreeError(where + ": the value of \"" + name +
                    "\" must be a string, a number, {\"base64\": \"...\"} or an array");
  }
  // [[...], [...]]: the instances of a repeating group, one folder each; [...]: one folder.
  bool instances = !value.empty() && std::all_of(value.begin(), value.end(),
                                                 [](const OrderedJson& v) { return v.is_array(); });
  if (instances) {
    for (const OrderedJson& instance : value) nodes.push_back(jsonFolder(name, instance, where));
  } else {
    nodes.push_back(jsonFolder(name, value, where));
  }
}

std::vector<TreeNode> jsonItems(const OrderedJson& array, const std::string& where) {
  if (!array.is_array()) throw TreeError(where + ": expected an array of elements");
  std::vector<TreeNode> nodes;
  for (const OrderedJson& item : array) jsonItem(item, nodes, where);
  return nodes;
}

// ---- fixjson trees

const char* const kFixJsonSections[] = {"Header", "Body", "Trailer"};

bool isFixJsonSection(const std::string& name) {
  return name == "Header" || name == "Body" || name == "Trailer";
}

// An object whose members are all sections, each an object: a fixjson tree.
bool looksLikeFixJson(const OrderedJson& value) {
  if (!value.is_object() || value.empty()) return false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!isFixJsonSection(it.key()) || !it.value().is_object()) return false;
  }
  return true;
}

std::vector<TreeNode> fixJsonMembers(const OrderedJson& object, const std::string& where,
                                     const std::string& in);

// One member of a fixjson object (in: which object, for messages): a string value (a number is
// kept as its text, as the reader keeps every number) or a group, an array of entry objects.
TreeNode fixJsonMember(const std::string& name, const OrderedJson& value, const std::string& where,
                       const std::string& in) {
  TreeNode node;
  node.name = name;
  if (value.is_string()) {
    node.kind = TreeNode::Kind::Text;
    node.value = value.get_ref<const std::string&>();
    return node;
  }
  if (!value.is_array()) {
    throw TreeError(where + ": the value of \"" + name + "\" in " + in +
                    " must be a string, or an array of group entries");
  }
  node.kind = TreeNode::Kind::Folder;
  size_t number = 0;
  for (const OrderedJson& entry : value) {
    ++number;
    if (!entry.is_object()) {
      throw TreeError(where + ": entry " + std::to_string(number) + " of group \"" + name +
                      "\" in " + in + " must be an object");
    }
    TreeNode folder;
    folder.kind = TreeNode::Kind::Folder;
    folder.children = fixJsonMembers(
        entry, where, "entry " + std::to_string(number) + " of group \"" + name + "\"");
    node.children.push_back(std::move(folder));
  }
  return node;
}

std::vector<TreeNode> fixJsonMembers(const OrderedJson& object, const std::string& where,
                                     const std::string& in) {
  std::vector<TreeNode> members;
  for (auto it = object.begin(); it != object.end(); ++it) {
    members.push_back(fixJsonMember(it.key(), it.value(), where, in));
  }
  return members;
}

Tree fixJsonTree(const OrderedJson& value, size_t line) {
  std::string where = "line " + std::to_string(line);
  if (!looksLikeFixJson(value)) {
    throw TreeError(where +
                    ": a fixjson tree must be an object of \"Header\", \"Body\" and "
                    "\"Trailer\" objects");
  }
  Tree tree;
  tree.line = line;
  tree.fixjson = true;
  tree.root.kind = TreeNode::Kind::Folder;
  for (const char* section : kFixJsonSections) {
    auto it = value.find(section);
    if (it == value.end()) continue;
    TreeNode part;
    part.kind = TreeNode::Kind::Folder;
    part.name = section;
    part.children = fixJsonMembers(*it, where, std::string("the ") + section);
    tree.root.children.push_back(std::move(part));
  }
  return tree;
}

// A tree of format: Json (Corvale's form), FixJson, or either (Auto), told apart by its members.
Tree jsonTree(const OrderedJson& value, size_t line, Format format) {
  if (format == Format::FixJson || (format != Format::Json && looksLikeFixJson(value))) {
    return fixJsonTree(value, line);
  }
  std::string where = "line " + std::to_string(line);
  if (!value.is_object() || value.size() != 1) {
    throw TreeError(where + ": a message tree must be an object with one member, {\"FIX\": [...]}");
  }
  Tree tree;
  tree.line = line;
  tree.root = jsonFolder(value.begin().key(), value.begin().value(), where);
  return tree;
}

}  // namespace

// ---- reading an input a tree at a time

// The input as a stream buffer, block by block, that knows the line and column it has reached.
class TreeReader::Source : public std::streambuf {
 public:
  explicit Source(InputFile& file) : file_(file) {}

  struct Position {
    size_t line = 1;
    size_t column = 0;  // of the last character read; 0 at the start of a line
  };
  Position position() {
    count();
    return position_;
  }

  // Skips blank space (and a byte order mark at the start); the next character, or EOF.
  int skipBlanks() {
    if (!started_) {
      started_ = true;
      if (sgetc() != traits_type::eof() && egptr() - gptr() >= 3 &&
          std::memcmp(gptr(), "\xEF\xBB\xBF", 3) == 0) {
        gbump(3);
        counted_ += 3;
      }
    }
    for (;;) {
      int c = sgetc();
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return c;
      sbumpc();
    }
  }

 protected:
  int_type underflow() override {
    count();
    block_.clear();
    counted_ = 0;
    if (!file_.readBlock(block_)) {
      setg(nullptr, nullptr, nullptr);
      return traits_type::eof();
    }
    setg(block_.data(), block_.data(), block_.data() + block_.size());
    return traits_type::to_int_type(block_[0]);
  }

 private:
  // Brings position_ up to the characters read so far.
  void count() {
    size_t read = gptr() ? static_cast<size_t>(gptr() - eback()) : 0;
    for (; counted_ < read; ++counted_) {
      if (block_[counted_] == '\n') {
        ++position_.line;
        position_.column = 0;
      } else {
        ++position_.column;
      }
    }
  }

  InputFile& file_;
  std::string block_;
  size_t counted_ = 0;  // characters of block_ that position_ includes
  Position position_;
  bool started_ = false;
};

// A sequence of JSON values, each a tree or an array of trees; each value is read by
// nlohmann-json straight from the input, and only the tree in hand is kept.
class TreeReader::Json {
 public:
  Json(Source& in, Format format) : in_(in), format_(format) {}

  bool next(Tree& tree) {
    for (;;) {
      int c = in_.skipBlanks();
      if (inArray_) {
        if (c == ']') {
          in_.sbumpc();
          inArray_ = false;
          continue;
        }
        if (!firstInArray_) {
          if (c != ',') throw error(in_.position(), 1, "expected ',' or ']' after a tree");
          in_.sbumpc();
          in_.skipBlanks();
        }
        firstInArray_ = false;
      } else if (c == Source::traits_type::eof()) {
        return false;
      } else if (c == '[') {
        in_.sbumpc();
        inArray_ = true;
        firstInArray_ = true;
        continue;
      }
      size_t line = in_.position().line;
      tree = jsonTree(value(), line, format_);
      return true;
    }
  }

 private:
  OrderedJson value() {
    DomBuilder builder;
    std::istream stream(&in_);
    if (!OrderedJson::sax_parse(stream, &builder, OrderedJson::input_format_t::json, false)) {
      throw error(in_.position(), 0, builder.error());
    }
    return std::move(builder.value());
  }

  // ahead: 1 when the character at fault has not been read yet.
  static TreeError error(Source::Position at, size_t ahead, const std::string& what) {
    return TreeError("JSON: line " + std::to_string(at.line) + ", column " +
                     std::to_string(at.column + ahead) + ": " + what);
  }

  Source& in_;
  Format format_;
  bool inArray_ = false;  // inside a top-level array of trees
  bool firstInArray_ = false;
};

// A sequence of top-level XML elements. Each element is cut from the input by its markup alone
// (tags, comments, CDATA sections, declarations, quoted attribute values) and then read by
// pugixml, which judges everything else.
class TreeReader::Xml {
 public:
  explicit Xml(Source& in) : in_(in) {}

  bool next(Tree& tree) {
    for (;;) {
      std::string piece;
      size_t line = in_.position().line;
      bool whole = readElement(piece);
      std::vector<Tree> trees = XmlReader(piece, line).read();
      if (!trees.empty()) {
        tree = std::move(trees.front());
        return true;
      }
      if (!whole) return false;
    }
  }

 private:
  enum class Markup { Open, Close, Empty, Other, Cut };

  // Reads into piece up to the end of the next top-level element; false when the input ended.
  bool readElement(std::string& piece) {
    int depth = 0;
    for (int c; (c = in_.sbumpc()) != Source::traits_type::eof();) {
      piece += static_cast<char>(c);
      if (c != '<') continue;
      switch (readMarkup(piece)) {
        case Markup::Open:
          ++depth;
          break;
        case Markup::Close:
          if (--depth <= 0) return true;
          break;
        case Markup::Empty:
          if (depth == 0) return true;
          break;
        case Markup::Other:
          break;
        case Markup::Cut:
          return false;
      }
    }
    return false;
  }

  // After "<": reads the rest of the markup into piece.
  Markup readMarkup(std::string& piece) {
    size_t start = piece.size() - 1;
    int c = in_.sgetc();
    if (c == '?') return readUntil(piece, "?>") ? Markup::Other : Markup::Cut;
    if (c == '/') return readUntil(piece, ">") ? Markup::Close : Markup::Cut;
    if (c == '!') {
      if (!readUntil(piece, ">")) return Markup::Cut;
      std::string_view markup = std::string_view(piece).substr(start);
      std::string_view end = markup.starts_with("<!--")        ? "-->"
                             : markup.starts_with("<![CDATA[") ? "]]>"
                                                               : ">";
      while (!std::string_view(piece).substr(start + 2).ends_with(end)) {
        if (!readUntil(piece, ">")) return Markup::Cut;
      }
      return Markup::Other;
    }
    char quote = 0;
    for (int d; (d = in_.sbumpc()) != Source::traits_type::eof();) {
      piece += static_cast<char>(d);
      if (quote) {
        if (d == quote) quote = 0;
      } else if (d == '"' || d == '\'') {
        quote = static_cast<char>(d);
      } else if (d == '>') {
        return piece[piece.size() - 2] == '/' ? Markup::Empty : Markup::Open;
      }
    }
    return Markup::Cut;
  }

  bool readUntil(std::string& piece, std::string_view end) {
    for (int d; (d = in_.sbumpc()) != Source::traits_type::eof();) {
      piece += static_cast<char>(d);
      if (std::string_view(piece).ends_with(end)) return true;
    }
    return false;
  }

  Source& in_;
};

TreeReader::TreeReader(InputFile& file, Format format)
    : source_(std::make_unique<Source>(file)), format_(format) {}

TreeReader::~TreeReader() = default;

bool TreeReader::next(Tree& tree) {
  if (!json_ && !xml_) {
    int c = source_->skipBlanks();
    if (c == Source::traits_type::eof()) return false;
    Format format = format_;
    if (format != Format::Xml && format != Format::Json && format != Format::FixJson) {
      // Auto: JSON, Corvale's form or fixjson as each tree shows; Text: neither.
      format = c == '<' ? Format::Xml : c == '{' || c == '[' ? Format::Auto : Format::Text;
    }
    if (format == Format::Xml) {
      xml_ = std::make_unique<Xml>(*source_);
    } else if (format != Format::Text) {
      json_ = std::make_unique<Json>(*source_, format);
    } else {
      throw TreeError("neither XML nor JSON trees (see fixhost --help)");
    }
  }
  return json_ ? json_->next(tree) : xml_->next(tree);
}

void buildTree(const broker::Element& parent, const std::vector<TreeNode>& nodes) {
  for (const TreeNode& node : nodes) {
    switch (node.kind) {
      case TreeNode::Kind::Folder:
        buildTree(parent.addFolder(node.name), node.children);
        break;
      case TreeNode::Kind::Text:
        parent.addText(node.name, broker::utf16(node.value));
        break;
      case TreeNode::Kind::Bytes:
        parent.addBytes(node.name, std::vector<uint8_t>(node.value.begin(), node.value.end()));
        break;
    }
  }
}

void buildMessage(const broker::Element& body, const Tree& tree, const FixJsonContext& fixjson) {
  if (tree.fixjson) {
    buildTree(body, fixJsonNodes(tree.root, fixjson));
  } else {
    buildTree(body, tree.root.children);
  }
}

}  // namespace fixhost
