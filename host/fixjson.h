// fixjson - the FIX Trading Community's JSON encoding of FIX ("Encoding FIX using JSON"), both
// ways: a parsed message tree printed as {"Header":{...},"Body":{...},"Trailer":{...}}, and a
// tree read in that form turned into the plug-in's tree form for its writer.
//
// Unlike Corvale's own forms, fixjson leaves out what the metadata knows: a group is an array
// under its count field's name, with no count field and no group folder; a DATA field's length
// follows from its value; which fields belong to the header and the trailer is the level's
// (flags2 bits HEADER_FIELD and TRAILER_FIELD). Both directions therefore read the metadata of
// the message's level, which Levels loads from the metadata directory the plug-in uses.
//
// Printing (a parsed tree to fixjson):
//   - Header, Body, Trailer by the field's HEADER_FIELD / TRAILER_FIELD bit; a level without
//     any such bit (or without metadata) puts BeginString, BodyLength and MsgType in the header,
//     SignatureLength, Signature and CheckSum in the trailer, everything else in the body;
//   - names as the metadata names them, a tag the metadata does not know by its number ("9999");
//   - values as strings; a multiple-value string as one string, its values separated by single
//     blanks; a DATA field as its bytes read in the message's code page, one character per byte;
//   - a group as an array of entry objects under its count field's name, in the section of the
//     count field; an empty group (count 0) as []; BodyLength and CheckSum are not written;
//   - members in the message's order. A tree that fixjson cannot hold fails (FixJsonError) with
//     the field named: a name twice in one object (outside a group), a count field whose value
//     differs from the number of instances after it, a folder that is neither a group instance
//     nor a multiple-value string.
//
// Writing (fixjson to the plug-in's tree form): members in the order given, except that
// BeginString and MsgType come first (BodyLength and CheckSum are computed by the writer and
// left out), in a group entry the group's first field comes first, and a DATA field's length
// field stands right before it with the data's byte length in the output code page (a given
// length member is left out). Header, then Body, then Trailer. A group array becomes its count
// field with the number of entries, then one folder per entry. A name the metadata does not know
// that is no tag number fails (FixJsonError) with the field named.
#ifndef CORVALE_HOST_FIXJSON_H
#define CORVALE_HOST_FIXJSON_H

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "broker/broker.h"
#include "mtx/mtx.h"

namespace fixhost {

struct TreeNode;

// A tree that fixjson cannot hold, or a fixjson tree that cannot be written; what() names the
// field (the caller adds which message).
struct FixJsonError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One level's metadata as fixjson reads it: the image and indexes of its repeating definitions.
class LevelMetadata {
 public:
  // image may be null: a level without metadata.
  explicit LevelMetadata(std::unique_ptr<mtx::MetadataImage> image);

  const mtx::MetadataImage* image() const { return image_.get(); }
  // True when some field carries HEADER_FIELD or TRAILER_FIELD.
  bool marked() const { return marked_; }

  struct Group {
    std::string name;      // of the group element
    std::string firstTag;  // tag text of its first field
  };
  // The groups counted by countTag in messages of type msgType; null when none.
  const std::vector<Group>* groups(std::string_view msgType, std::string_view countTag) const;
  // The same in any message type, for a tree whose type has none.
  const std::vector<Group>* anyGroups(std::string_view countTag) const;

 private:
  std::unique_ptr<mtx::MetadataImage> image_;
  bool marked_ = false;
  std::unordered_map<std::string, std::vector<Group>> byTypeAndCount_;  // "type\x01count"
  std::unordered_map<std::string, std::vector<Group>> byCount_;
};

// The levels of one metadata directory, each loaded when first asked for and kept (a level
// without a file as well) until flush. Safe to share between threads.
class Levels {
 public:
  explicit Levels(std::string metadataDir) : dir_(std::move(metadataDir)) {}

  // The level of a BeginString value: its characters up to a zero, dots left out ("FIX.4.4" is
  // FIX44), read from <dir>/<level>.mtx. A level that is empty, only dots, or holds a path
  // separator has no metadata; so has one whose file is missing or no metadata file.
  std::shared_ptr<const LevelMetadata> find(std::string_view beginString);
  // Forgets every level loaded (after a metadata file changed: the FLUSH of a flow).
  void flush();
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const LevelMetadata>, std::less<>> loaded_;
};

// What a fixjson conversion needs beside the tree: the metadata of the levels, and the coded
// character set id of the message (printing: what its DATA bytes are read in; writing: what
// its DATA values are written in).
struct FixJsonContext {
  Levels* levels = nullptr;
  int ccsid = 437;
};

// Appends the fixjson object of a parsed message (root: the parser's root element) and a line
// end. Walks the whole tree. Throws FixJsonError for a tree fixjson cannot hold (what was
// appended by then is incomplete), broker::Error when the message fails to parse.
void printFixJson(std::string& out, const broker::Element& root, const FixJsonContext& context);

// The children of a message root in the plug-in's tree form, from a fixjson tree as TreeReader
// reads it (a root folder of "Header", "Body" and "Trailer" folders; a member is a Text node,
// or a group: a folder named after its count field holding one unnamed folder per entry).
// Throws FixJsonError.
std::vector<TreeNode> fixJsonNodes(const TreeNode& root, const FixJsonContext& context);

}  // namespace fixhost

#endif  // CORVALE_HOST_FIXJSON_H
