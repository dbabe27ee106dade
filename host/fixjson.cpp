/*
 * Converts between a broker message tree and fixjson, a JSON object with Header, Body and Trailer
 * members, in both directions, guided by each level's metadata image. Levels maps a BeginString to
 * a LevelMetadata read once from <level>.mtx and cached under a mutex. LevelMetadata indexes the
 * image's repeating groups by message type and count tag and notes whether fields carry header or
 * trailer flags. printFixJson walks the element tree with Printer, sorting fields into sections
 * and folding group instances into arrays. fixJsonNodes goes back with Builder, which resolves
 * JSON names to element names and rebuilds count fields, group folders and DATA lengths. Trees
 * fixjson cannot hold raise FixJsonError.
 */
#include "host/fixjson.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>

#include "host/treeprint.h"
#include "host/treeread.h"

namespace fixhost {

namespace {

// An ASCII (or any) text of the image as UTF-8.
std::string narrow(const char16_t* text) {
  return broker::utf8(std::u16string_view(text));
}

bool isDigits(std::string_view text) {
  // An empty text is not digits, so a name of just "FX" is never read as a tag.
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The fields that a level without header and trailer marks puts in the header and the trailer.
bool fallbackHeaderTag(std::string_view tag) {
  return tag == "8" || tag == "9" || tag == "35";
}
bool fallbackTrailerTag(std::string_view tag) {
  return tag == "93" || tag == "89" || tag == "10";
}
// Names of those fields, for a level without metadata.
const std::pair<std::string_view, std::string_view> kFallbackNames[] = {
    {"BeginString", "8"},      {"BodyLength", "9"}, {"MsgType", "35"},
    {"SignatureLength", "93"}, {"Signature", "89"}, {"CheckSum", "10"}};

std::string codePoint(char32_t c) {
  char text[16];
  // %04X pads to at least four hex digits: 0xE9 gives U+00E9, while 0x1F600 keeps all five as
  // U+1F600.
  std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c));
  return text;
}

// What the metadata of a level says of one field.
struct Field {
  // entry stays -1 when the metadata does not know the name; Printer only asks for groups when
  // entry is 0 or more.
  int entry = -1;
  std::string tag;  // tag text; empty when not known
  int type = mtx::TYPE_STRING;
  uint8_t flags2 = 0;
};

Field fieldOfEntry(const mtx::MetadataImage& image, int entry) {
  Field field;
  field.entry = entry;
  field.tag = narrow(image.tagText(entry));
  const mtx::TagEntry record = image.tagEntry(entry);
  field.type = record.type;
  field.flags2 = record.flags2;
  return field;
}

// The values index the three-section arrays and kSectionNames, so the two orders must match.
enum Section { kHeader, kBody, kTrailer };
const char* const kSectionNames[] = {"Header", "Body", "Trailer"};

// ---- printing

struct Child {
  broker::Element element;
  std::string name;
  bool folder;
};

// Children are gathered in document order so members can look ahead for the instances that follow
// a count field.
std::vector<Child> childrenOf(const broker::Element& folder) {
  std::vector<Child> children;
  for (broker::Element child = folder.firstChild(); child; child = child.nextSibling()) {
    children.push_back({child, child.nameUtf8(), isFolder(child)});
  }
  return children;
}

class Printer {
 public:
  Printer(const LevelMetadata& level, std::string msgType, int ccsid)
      : level_(level), msgType_(std::move(msgType)), ccsid_(ccsid) {}

  // The members of children, as the three sections (top) or one entry object (in out[kBody]).
  void members(const std::vector<Child>& children, bool top, std::string out[3],
               const std::string& where) {
    // One name set per section: the same name may appear once in Header and once in Body, but not
    // twice in one object.
    std::set<std::string> names[3];
    for (size_t i = 0; i < children.size(); ++i) {
      const Child& child = children[i];
      std::string jsonName = child.name;
      const Field field = fieldOf(child.name, jsonName);
      // BodyLength and CheckSum are dropped at the top level; fixJsonNodes drops them too and the
      // writer computes them.
      if (top && (field.tag == "9" || field.tag == "10")) continue;  // BodyLength, CheckSum
      const Section section = top ? sectionOf(field) : kBody;
      std::string value;
      if (child.folder) {
        value = multipleValue(child, field, jsonName);
      } else if (const auto* groups = field.entry >= 0 && level_.image()
                                          ? level_.groups(msgType_, field.tag)
                                          : nullptr) {
        // Following folders whose names are definitions of this group are its instances; the scan
        // stops at the first child that is not. With a count at 4, group folders at 5 and 6 and a
        // plain field at 7, end is 7 and the array holds two entries.
        size_t end = i + 1;
        while (end < children.size() && children[end].folder &&
               isGroup(*groups, children[end].name))
          ++end;
        value = groupArray(children, i, end, jsonName);
        // The loop's ++i then resumes at end, past the instances already consumed.
        i = end - 1;
      } else {
        PrintedValue printed = printedValue(child.element);
        // A byte-valued element, or any field typed DATA, goes through dataText, which leaves
        // non-byte text unchanged.
        if (printed.bytes || field.type == mtx::TYPE_DATA)
          printed.text = dataText(printed, jsonName);
        appendJsonString(value, printed.text);
      }
      if (!names[section].insert(jsonName).second) {
        throw FixJsonError("fixjson cannot hold this tree: field " + jsonName +
                           " is given twice in " +
                           (top ? std::string("the ") + kSectionNames[section] : where));
      }
      std::string& object = out[section];
      if (!object.empty()) object += ',';
      appendJsonString(object, jsonName);
      object += ':';
      object += value;
    }
  }

 private:
  // The field of an element name and the name fixjson gives it: the metadata's, or the tag
  // number of a name "FX" and digits that the metadata does not know.
  Field fieldOf(const std::string& name, std::string& jsonName) const {
    if (const mtx::MetadataImage* image = level_.image()) {
      // The metadata's name is tried first; only unknown names fall to the FX form.
      const int entry = image->lookupName(broker::utf16(name));
      if (entry >= 0) return fieldOfEntry(*image, entry);
    }
    Field field;
    // For "FX9999" unknown to the metadata the tag is 9999 and the JSON name is "9999"; any other
    // unknown name keeps its element name and an empty tag, which places it in Body.
    if (name.size() > 2 && name.starts_with("FX") && isDigits(std::string_view(name).substr(2))) {
      field.tag = name.substr(2);
      jsonName = field.tag;
    }
    return field;
  }

  Section sectionOf(const Field& field) const {
    // Flags decide only when the level marks some field; otherwise the fixed tag lists for header
    // and trailer apply.
    if (level_.marked()) {
      if ((field.flags2 & mtx::HEADER_FIELD) != 0) return kHeader;
      if ((field.flags2 & mtx::TRAILER_FIELD) != 0) return kTrailer;
      return kBody;
    }
    if (fallbackHeaderTag(field.tag)) return kHeader;
    if (fallbackTrailerTag(field.tag)) return kTrailer;
    return kBody;
  }

  static bool isGroup(const std::vector<LevelMetadata::Group>& groups, const std::string& name) {
    return std::any_of(groups.begin(), groups.end(),
                       [&](const LevelMetadata::Group& g) { return g.name == name; });
  }

  // The instances children[begin + 1, end) of the group counted by children[begin].
  std::string groupArray(const std::vector<Child>& children, size_t begin, size_t end,
                         const std::string& jsonName) {
    const std::string count = printedValue(children[begin].element).text;
    const size_t instances = end - begin - 1;
    size_t given = 0;
    // from_chars into size_t rejects an empty count, a sign and, with the end check below,
    // trailing text.
    auto [at, ec] = std::from_chars(count.data(), count.data() + count.size(), given);
    // A count of "3" followed by two instance folders fails with "...is \"3\", but 2 instances of
    // its group follow".
    if (ec != std::errc() || at != count.data() + count.size() || given != instances) {
      throw FixJsonError("fixjson cannot hold this tree: count field " + jsonName + " is \"" +
                         count + "\", but " + std::to_string(instances) + " instance" +
                         (instances == 1 ? "" : "s") + " of its group follow" +
                         (instances == 1 ? "s" : ""));
    }
    std::string array = "[";
    for (size_t k = begin + 1; k < end; ++k) {
      std::string entry[3];
      // Entries recurse with top false, so every member lands in entry[kBody] and nested groups
      // are handled the same way; entries are numbered from 1 in messages.
      members(childrenOf(children[k].element), false, entry,
              "entry " + std::to_string(k - begin) + " of group " + jsonName);
      if (k > begin + 1) array += ',';
      array += '{';
      array += entry[kBody];
      array += '}';
    }
    array += ']';
    return array;
  }

  // A folder: a multiple-value string (the field's folder of Val elements) as its values joined
  // by single blanks; a lone empty value as one blank, which the writer writes and the parser
  // reads as that again. Any other folder has no place in fixjson.
  std::string multipleValue(const Child& child, const Field& field, const std::string& jsonName) {
    if (field.type == mtx::TYPE_MULTIPLEVALUESTRING) {
      const std::vector<Child> values = childrenOf(child.element);
      // An empty value has no Val at all.
      const bool allValues = std::all_of(values.begin(), values.end(), [](const Child& v) {
        return !v.folder && v.name == "Val";
      });
      if (allValues) {
        std::string text;
        for (size_t k = 0; k < values.size(); ++k) {
          if (k > 0) text += ' ';
          text += printedValue(values[k].element).text;
        }
        // Val "A" and Val "B" give "A B"; one empty Val becomes a single blank, which keeps it
        // apart from a folder with no Val at all.
        if (values.size() == 1 && text.empty()) text = " ";
        std::string value;
        appendJsonString(value, text);
        return value;
      }
    }
    throw FixJsonError("fixjson cannot hold this tree: " + jsonName +
                       " is a folder that is neither an instance of a group right after its count "
                       "field nor a multiple-value string");
  }

  // A DATA field's bytes read in the message's code page, one character per byte, as UTF-8.
  std::string dataText(const PrintedValue& printed, const std::string& jsonName) const {
    if (!printed.bytes) return printed.text;
    std::u16string characters;
    try {
      // A code page the broker rejects empties characters, so the size check below fails for any
      // non-empty value.
      characters = broker::toUnicode(printed.text, ccsid_);
    } catch (const broker::UsageError&) {
      characters.clear();
    }
    // Each byte must map to exactly one UTF-16 unit: three bytes that decode to two units are
    // refused. No bytes give an empty string.
    if (characters.size() != printed.text.size() && !printed.text.empty()) {
      throw FixJsonError("fixjson cannot hold this tree: the bytes of DATA field " + jsonName +
                         " are not one character each in code page " + std::to_string(ccsid_));
    }
    return broker::utf8(characters);
  }

  const LevelMetadata& level_;
  std::string msgType_;
  int ccsid_;
};

// The value of the first child named one of names, as text; empty when none.
std::string childValue(const std::vector<Child>& children, std::string_view name,
                       std::string_view fxName) {
  for (const Child& child : children) {
    // The first plain child named either way wins; folders are ignored.
    if (!child.folder && (child.name == name || child.name == fxName)) {
      return printedValue(child.element).text;
    }
  }
  return "";
}

// ---- writing

class Builder {
 public:
  Builder(const LevelMetadata& level, std::string levelName, int ccsid)
      : level_(level), levelName_(std::move(levelName)), ccsid_(ccsid) {}

  void setMsgType(std::string msgType) { msgType_ = std::move(msgType); }

  struct Resolved {
    std::string nodeName;  // the element name the writer knows
    Field field;
    std::string lengthTag;  // DATA: the tag text of its length field
  };

  // Tried in order: the metadata name, a tag number the metadata knows, a bare tag number as "FX"
  // plus digits, and, only for a level without an image, the fixed header and trailer names.
  // "9999" unknown to the metadata becomes element "FX9999".
  Resolved resolve(const std::string& name) const {
    Resolved resolved;
    const mtx::MetadataImage* image = level_.image();
    if (image) {
      int entry = image->lookupName(broker::utf16(name));
      if (entry < 0 && isDigits(name)) entry = image->lookupTag(broker::utf16(name));
      if (entry >= 0) {
        resolved.field = fieldOfEntry(*image, entry);
        resolved.nodeName = narrow(image->fieldName(entry));
        // A DATA field keeps its length field's tag so value() can write the length and object()
        // can drop a given one.
        if (resolved.field.type == mtx::TYPE_DATA)
          resolved.lengthTag = narrow(image->rawLengthTag(entry));
        return resolved;
      }
    }
    if (isDigits(name)) {
      resolved.field.tag = name;
      resolved.nodeName = "FX" + name;
      return resolved;
    }
    // The fixed names apply only when the level has no metadata image at all.
    if (!image) {
      for (const auto& [known, tag] : kFallbackNames) {
        if (name == known) {
          resolved.field.tag = tag;
          resolved.nodeName = "FX" + std::string(tag);
          return resolved;
        }
      }
    }
    throw FixJsonError("field \"" + name + "\" is not known to the metadata of level " +
                       levelName_ + " and is no tag number");
  }

  // One object's members (a message's, or a group entry's) in the plug-in's form: in the order
  // given, with the member of tag firstTag first and each DATA field's length right before it.
  void object(const std::vector<const TreeNode*>& members, const std::string& firstTag,
              std::vector<TreeNode>& out) {
    std::vector<std::pair<const TreeNode*, Resolved>> resolved;
    resolved.reserve(members.size());
    std::set<std::string> lengthTags;  // of the DATA members present: their given lengths go
    for (const TreeNode* member : members) {
      Resolved r = resolve(member->name);
      // Only non-folder members register a length tag.
      if (member->kind != TreeNode::Kind::Folder && !r.lengthTag.empty())
        lengthTags.insert(r.lengthTag);
      resolved.emplace_back(member, std::move(r));
    }
    if (!firstTag.empty()) {
      auto first = std::find_if(resolved.begin(), resolved.end(),
                                [&](const auto& r) { return r.second.field.tag == firstTag; });
      // rotate moves the one matching member to the front and keeps the others' order: [A, B, C]
      // with C first becomes [C, A, B].
      if (first != resolved.end()) std::rotate(resolved.begin(), first, first + 1);
    }
    for (const auto& [member, r] : resolved) {
      if (member->kind == TreeNode::Kind::Folder) {
        group(*member, r, out);
      } else if (lengthTags.count(r.field.tag) == 0) {
        value(*member, r, out);
      }
    }
  }

 private:
  void value(const TreeNode& member, const Resolved& r, std::vector<TreeNode>& out) const {
    TreeNode node;
    node.name = r.nodeName;
    node.kind = TreeNode::Kind::Text;
    node.value = member.value;
    if (r.field.type != mtx::TYPE_DATA) {
      out.push_back(std::move(node));
      return;
    }
    node.kind = TreeNode::Kind::Bytes;
    // The length node goes right before the bytes and holds their count: "abc" in a single-byte
    // code page gives length "3".
    node.value = dataBytes(member);
    if (!r.lengthTag.empty()) {
      TreeNode length;
      length.kind = TreeNode::Kind::Text;
      // The length field's name is resolved like any other, so a length tag the metadata lacks
      // becomes "FX" plus its digits.
      length.name = resolve(r.lengthTag).nodeName;
      length.value = std::to_string(node.value.size());
      out.push_back(std::move(length));
    }
    out.push_back(std::move(node));
  }

  // A DATA value's characters as bytes of the output code page, one each.
  std::string dataBytes(const TreeNode& member) const {
    const std::u16string characters = broker::utf16(member.value);
    try {
      // The whole value is converted at once; only on failure is it walked character by character
      // to name the culprit.
      return broker::fromUnicode(characters, ccsid_);
    } catch (const broker::UsageError&) {
    }
    // Name the first character the code page cannot hold.
    for (size_t i = 0; i < characters.size(); ++i) {
      size_t n =
          (characters[i] >= 0xD800 && characters[i] < 0xDC00 && i + 1 < characters.size()) ? 2 : 1;
      try {
        broker::fromUnicode(std::u16string_view(characters).substr(i, n), ccsid_);
      } catch (const broker::UsageError&) {
        char32_t c = characters[i];
        // For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (n == 2) c = 0x10000 + ((c - 0xD800) << 10) + (characters[i + 1] - 0xDC00);
        throw FixJsonError("DATA field " + member.name + " holds the character " + codePoint(c) +
                           ", which code page " + std::to_string(ccsid_) + " cannot hold");
      }
      // Skips the low surrogate of a pair already tried.
      i += n - 1;
    }
    // Reached when every character converts alone but the whole value still does not.
    throw FixJsonError("DATA field " + member.name + " cannot be written in code page " +
                       std::to_string(ccsid_));
  }

  // A group array: its count field with the number of entries, then a folder per entry.
  void group(const TreeNode& member, const Resolved& r, std::vector<TreeNode>& out) {
    const std::vector<LevelMetadata::Group>* groups = nullptr;
    // Definitions for this message type come first; otherwise those of any message type with the
    // same count tag.
    if (!r.field.tag.empty()) {
      groups = level_.groups(msgType_, r.field.tag);
      if (!groups) groups = level_.anyGroups(r.field.tag);
    }
    TreeNode count;
    count.kind = TreeNode::Kind::Text;
    count.name = r.nodeName;
    // The count written is the number of entries in the array, whatever the input gave.
    count.value = std::to_string(member.children.size());
    out.push_back(std::move(count));
    for (const TreeNode& entry : member.children) {
      std::vector<const TreeNode*> members;
      for (const TreeNode& m : entry.children) members.push_back(&m);
      // The first definition is the default; with several, the entry picks the first definition
      // whose first field it holds.
      const LevelMetadata::Group* chosen = groups ? &groups->front() : nullptr;
      if (groups && groups->size() > 1) {
        // The definition whose first field the entry holds.
        for (const LevelMetadata::Group& g : *groups) {
          if (std::any_of(members.begin(), members.end(), [&](const TreeNode* m) {
                return resolveQuietly(m->name) == g.firstTag;
              })) {
            chosen = &g;
            break;
          }
        }
      }
      TreeNode folder;
      folder.kind = TreeNode::Kind::Folder;
      if (chosen) {
        folder.name = chosen->name;
      } else {
        // Without a definition the folder takes the member name minus a leading "No": "NoLegs"
        // gives "Legs", while "No" alone stays "No".
        folder.name = member.name.size() > 2 && member.name.starts_with("No")
                          ? member.name.substr(2)
                          : member.name;
      }
      // Putting the definition's first field first lets the reader find where each instance
      // begins.
      object(members, chosen ? chosen->firstTag : std::string(), folder.children);
      out.push_back(std::move(folder));
    }
  }

  // Unknown names match no definition here instead of throwing; object() still reports them when
  // it resolves them.
  std::string resolveQuietly(const std::string& name) const {
    try {
      return resolve(name).field.tag;
    } catch (const FixJsonError&) {
      return "";
    }
  }

  const LevelMetadata& level_;
  std::string levelName_;
  std::string msgType_;
  int ccsid_;
};

}  // namespace

// ---- LevelMetadata, Levels

LevelMetadata::LevelMetadata(std::unique_ptr<mtx::MetadataImage> image) : image_(std::move(image)) {
  // A level without an image stays unmarked and has no groups, so callers use the fallback paths.
  if (!image_) return;
  for (int i = 0; i < image_->maxVars(); ++i) {
    // One header or trailer flag anywhere is enough to mark the whole level.
    if ((image_->tagEntry(i).flags2 & (mtx::HEADER_FIELD | mtx::TRAILER_FIELD)) != 0) {
      marked_ = true;
      break;
    }
  }
  for (int i = 0; i < image_->repeatCount(); ++i) {
    const mtx::RepeatEntry entry = image_->repeatEntry(i);
    // The fixed-size message type may lack a terminator; strnlen keeps the read inside the array.
    const std::string type(entry.messageType, strnlen(entry.messageType, sizeof entry.messageType));
    const std::string count = narrow(image_->unicodeText(entry.countTagOffset));
    Group group{narrow(image_->groupName(i)), narrow(image_->unicodeText(entry.firstTagOffset))};
    auto add = [&](std::vector<Group>& list) {
      for (const Group& g : list) {
        if (g.name == group.name && g.firstTag == group.firstTag) return;
      }
      list.push_back(group);
    };
    // The key is message type, byte 0x01 and count tag, the same key groups() builds; add keeps
    // each name and first-tag pair only once per list.
    add(byTypeAndCount_[type + '\x01' + count]);
    add(byCount_[count]);
  }
}

const std::vector<LevelMetadata::Group>* LevelMetadata::groups(std::string_view msgType,
                                                               std::string_view countTag) const {
  std::string key;
  key.reserve(msgType.size() + 1 + countTag.size());
  key.append(msgType).append(1, '\x01').append(countTag);
  auto it = byTypeAndCount_.find(key);
  return it == byTypeAndCount_.end() ? nullptr : &it->second;
}

const std::vector<LevelMetadata::Group>* LevelMetadata::anyGroups(std::string_view countTag) const {
  auto it = byCount_.find(std::string(countTag));
  return it == byCount_.end() ? nullptr : &it->second;
}

std::shared_ptr<const LevelMetadata> Levels::find(std::string_view beginString) {
  std::string level;
  // Dots are dropped and a NUL ends the text: "FIX.4.4" gives level "FIX44".
  for (char c : beginString) {
    if (c == '\0') break;
    if (c != '.') level += c;
  }
  // An empty name or one with a path separator reads no file; the result is still cached as a
  // level without an image.
  const bool usable = !level.empty() && level.find_first_of("/\\") == std::string::npos;
  std::lock_guard<std::mutex> lock(mutex_);
  // Lookup and load share one lock, so concurrent callers read each level once, and failed loads
  // are cached as well.
  auto it = loaded_.find(level);
  if (it != loaded_.end()) return it->second;
  std::unique_ptr<mtx::MetadataImage> image;
  if (usable) {
    std::string reason;
    // The reason is not used; a file that cannot be loaded leaves image null and the level falls
    // back to fixed names.
    image = mtx::MetadataImage::fromFile(dir_ + "/" + level + ".mtx", &reason);
  }
  auto metadata = std::make_shared<const LevelMetadata>(std::move(image));
  loaded_.emplace(level, metadata);
  return metadata;
}

void Levels::flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Callers keep their shared_ptrs valid after the cache is cleared; the next find reads the file
  // again.
  loaded_.clear();
}

// ---- the two directions

void printFixJson(std::string& out, const broker::Element& root, const FixJsonContext& context) {
  if (!context.levels) throw FixJsonError("fixjson needs the metadata of the message's level");
  const std::vector<Child> children = childrenOf(root);
  // Both values are found under the metadata name or the "FX" tag form, so they work with or
  // without metadata.
  const std::string beginString = childValue(children, "BeginString", "FX8");
  const std::shared_ptr<const LevelMetadata> level = context.levels->find(beginString);
  Printer printer(*level, childValue(children, "MsgType", "FX35"), context.ccsid);
  std::string sections[3];
  printer.members(children, true, sections, "the message");
  // All three sections are always written, empty ones as {}.
  for (int s = kHeader; s <= kTrailer; ++s) {
    out += s == kHeader ? "{" : ",";
    appendJsonString(out, kSectionNames[s]);
    out += ":{";
    out += sections[s];
    out += '}';
  }
  out += "}\n";
}

std::vector<TreeNode> fixJsonNodes(const TreeNode& root, const FixJsonContext& context) {
  if (!context.levels) throw FixJsonError("fixjson needs the metadata of the message's level");
  // Every member in order: Header, Body, Trailer.
  std::vector<const TreeNode*> members;
  // Members are collected Header, Body, Trailer whatever order root gives them in; a section given
  // twice contributes both parts.
  for (const char* section : kSectionNames) {
    for (const TreeNode& part : root.children) {
      if (part.name != section) continue;
      for (const TreeNode& member : part.children) members.push_back(&member);
    }
  }
  auto findMember = [&](std::string_view name, std::string_view tag) -> const TreeNode* {
    for (const TreeNode* member : members) {
      if (member->kind == TreeNode::Kind::Text && (member->name == name || member->name == tag))
        return member;
    }
    return nullptr;
  };
  const TreeNode* beginString = findMember("BeginString", "8");
  if (!beginString) throw FixJsonError("the tree has no BeginString (its Header must give it)");
  const std::shared_ptr<const LevelMetadata> level = context.levels->find(beginString->value);
  std::string levelName;
  // The level name is derived as Levels::find derives it, so error messages name the level whose
  // file was sought.
  for (char c : beginString->value) {
    if (c == '\0') break;
    if (c != '.') levelName += c;
  }
  Builder builder(*level, levelName, context.ccsid);
  const TreeNode* msgType = findMember("MsgType", "35");
  // Without a MsgType the type stays empty and group() falls back to definitions of any message
  // type.
  if (msgType) builder.setMsgType(msgType->value);

  std::vector<TreeNode> out;
  std::vector<const TreeNode*> rest;
  for (const TreeNode* member : members) {
    if (member == beginString || member == msgType) continue;
    // resolve throws for a name neither the metadata nor the tag forms know, ending the
    // conversion.
    const std::string tag = builder.resolve(member->name).field.tag;
    if (tag == "9" || tag == "10") continue;  // BodyLength and CheckSum: the writer computes them
    rest.push_back(member);
  }
  std::vector<const TreeNode*> first{beginString};
  if (msgType) first.push_back(msgType);
  // BeginString and then MsgType are emitted ahead of all other members, in that order.
  builder.object(first, "", out);
  builder.object(rest, "", out);
  return out;
}

}  // namespace fixhost
