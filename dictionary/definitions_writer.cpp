// definitions_writer - walks the model; what a group holds is worked out once per group.
#include "dictionary/definitions_writer.h"

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "mtx/mtx.h"
#include "mtx/mtxwriter.h"

namespace dictimport {

namespace {

// The values in order, each once (where it first occurs).
template <typename T>
std::vector<T> firstOccurrences(std::vector<T> values) {
  std::unordered_set<T> seen;
  std::vector<T> out;
  for (T& value : values) {
    if (seen.insert(value).second) out.push_back(std::move(value));
  }
  return out;
}

// The repeating definitions of one message type, in the order first met.
class TypeLines {
 public:
  // Adds a line, or the items it does not have yet to the line of the same count and first tag.
  void add(const std::string& head, const std::string& key, const std::vector<std::string>& items) {
    auto [at, added] = byKey_.emplace(key, lines_.size());
    if (added) {
      lines_.push_back({head, items});
      return;
    }
    std::vector<std::string>& mine = lines_[at->second].items;
    std::unordered_set<std::string> listed(mine.begin(), mine.end());
    listed.insert(key.substr(key.find(',') + 1));  // the first tag
    for (const std::string& tag : items) {
      if (listed.insert(tag).second) mine.push_back(tag);
    }
  }

  int write(const std::string& type, std::string* out) const {
    for (const Line& line : lines_) {
      *out += type + "," + line.head;
      for (const std::string& tag : line.items) *out += "," + tag;
      *out += "\n";
    }
    return static_cast<int>(lines_.size());
  }

 private:
  struct Line {
    std::string head;  // countTag,firstTag,groupName
    std::vector<std::string> items;
  };
  std::vector<Line> lines_;
  std::unordered_map<std::string, size_t> byKey_;  // "countTag,firstTag" -> line
};

class Writer {
 public:
  explicit Writer(const Model& model)
      : model_(model),
        groupFirst_(model.groups.size()),
        componentFirst_(model.components.size()),
        groupItems_(model.groups.size()),
        componentItems_(model.components.size()),
        groupsOfGroup_(model.groups.size()),
        groupsOfComponent_(model.components.size()) {}
  Definitions run();

 private:
  const std::string& tagOf(size_t field) const { return model_.fields[field].tag; }
  std::string firstTag(const Structure& items);
  const std::string& groupFirst(size_t group);
  const std::string& componentFirst(size_t component);
  void levelItems(const Structure& items, std::vector<std::string>* out);
  const std::vector<std::string>& groupItems(size_t group);
  const std::vector<std::string>& componentItems(size_t component);
  void groupsIn(const Structure& items, std::vector<size_t>* out);
  const std::vector<size_t>& groupsOfGroup(size_t group);
  const std::vector<size_t>& groupsOfComponent(size_t component);
  void collectGroups(const Structure& items, TypeLines* lines);
  void findRawLengths(const Structure& items);
  void markFields(const Structure& items, uint8_t mark, std::vector<bool>* seen);
  std::string fieldLines();
  std::string header(const char* what, const char* columns) const;

  const Model& model_;
  std::vector<std::optional<std::string>> groupFirst_, componentFirst_;
  // What a group or a component holds is worked out once, as a list without repeats: a
  // component used in many places (or many times over, in a hostile file) costs nothing more.
  std::vector<std::optional<std::vector<std::string>>> groupItems_, componentItems_;
  std::vector<std::optional<std::vector<size_t>>> groupsOfGroup_, groupsOfComponent_;
  std::map<std::string, std::string> rawLengths_;  // DATA tag -> the LENGTH tag before it
  // Per field: HEADER_FIELD, TRAILER_FIELD when a header or trailer holds it.
  std::vector<uint8_t> sectionMarks_;
};

// The tag that opens an instance of a group (or begins a component): its first field in order,
// components flattened; a nested group's count field when that comes first.
std::string Writer::firstTag(const Structure& items) {
  for (const Item& item : items) {
    switch (item.kind) {
      case ItemKind::Component:
        if (const std::string& tag = componentFirst(item.index); !tag.empty()) return tag;
        break;
      case ItemKind::Field:
        return tagOf(item.index);
      case ItemKind::Group:
        return tagOf(model_.groups[item.index].countField);
    }
  }
  return "";
}

const std::string& Writer::groupFirst(size_t group) {
  if (!groupFirst_[group]) groupFirst_[group] = firstTag(model_.groups[group].items);
  return *groupFirst_[group];
}

const std::string& Writer::componentFirst(size_t component) {
  if (!componentFirst_[component]) {
    componentFirst_[component] = firstTag(model_.components[component].items);
  }
  return *componentFirst_[component];
}

// Every field of a level, components flattened; a nested group by its count field and the field
// that opens its instances. The parser closes a group at the first tag it does not list, so
// without the nested group's first field its instances would close the enclosing one and land
// beside it instead of inside it.
void Writer::levelItems(const Structure& items, std::vector<std::string>* out) {
  for (const Item& item : items) {
    switch (item.kind) {
      case ItemKind::Component: {
        const std::vector<std::string>& flat = componentItems(item.index);
        out->insert(out->end(), flat.begin(), flat.end());
        break;
      }
      case ItemKind::Field:
        out->push_back(tagOf(item.index));
        break;
      case ItemKind::Group:
        out->push_back(tagOf(model_.groups[item.index].countField));
        if (const std::string& first = groupFirst(item.index); !first.empty()) {
          out->push_back(first);
        }
        break;
    }
  }
}

// A group's allowed items after its first tag, each once.
const std::vector<std::string>& Writer::groupItems(size_t group) {
  if (!groupItems_[group]) {
    std::vector<std::string> all{groupFirst(group)};
    levelItems(model_.groups[group].items, &all);
    all = firstOccurrences(std::move(all));
    all.erase(all.begin());
    groupItems_[group] = std::move(all);
  }
  return *groupItems_[group];
}

const std::vector<std::string>& Writer::componentItems(size_t component) {
  if (!componentItems_[component]) {
    std::vector<std::string> all;
    levelItems(model_.components[component].items, &all);
    componentItems_[component] = firstOccurrences(std::move(all));
  }
  return *componentItems_[component];
}

// The groups that can occur at and below a level, each followed by those nested in it, each
// once: a group met again gives a line with the same count tag and first tag, and so nothing new.
void Writer::groupsIn(const Structure& items, std::vector<size_t>* out) {
  for (const Item& item : items) {
    if (item.kind == ItemKind::Component) {
      const std::vector<size_t>& inside = groupsOfComponent(item.index);
      out->insert(out->end(), inside.begin(), inside.end());
    } else if (item.kind == ItemKind::Group) {
      out->push_back(item.index);
      const std::vector<size_t>& inside = groupsOfGroup(item.index);
      out->insert(out->end(), inside.begin(), inside.end());
    }
  }
}

const std::vector<size_t>& Writer::groupsOfGroup(size_t group) {
  if (!groupsOfGroup_[group]) {
    std::vector<size_t> all;
    groupsIn(model_.groups[group].items, &all);
    groupsOfGroup_[group] = firstOccurrences(std::move(all));
  }
  return *groupsOfGroup_[group];
}

const std::vector<size_t>& Writer::groupsOfComponent(size_t component) {
  if (!groupsOfComponent_[component]) {
    std::vector<size_t> all;
    groupsIn(model_.components[component].items, &all);
    groupsOfComponent_[component] = firstOccurrences(std::move(all));
  }
  return *groupsOfComponent_[component];
}

void Writer::collectGroups(const Structure& items, TypeLines* lines) {
  std::vector<size_t> groups;
  groupsIn(items, &groups);
  for (size_t index : firstOccurrences(std::move(groups))) {
    const Group& group = model_.groups[index];
    const Field& counter = model_.fields[group.countField];
    const std::string& first = groupFirst(index);
    if (first.empty()) {
      throw ImportError{"group " + counter.name + " has no fields (" + group.place.text() + ")"};
    }
    std::string name = counter.name;
    if (name.size() > 2 && name.compare(0, 2, "No") == 0) name.erase(0, 2);
    const std::string key = counter.tag + "," + first;
    lines->add(key + "," + name, key, groupItems(index));
  }
}

// A DATA field whose dictionary does not name its length field takes the LENGTH field standing
// right before it; the first such place in order decides.
void Writer::findRawLengths(const Structure& items) {
  const Field* previous = nullptr;
  for (const Item& item : items) {
    if (item.kind == ItemKind::Field) {
      const Field& f = model_.fields[item.index];
      if (previous && f.lengthFromNeighbour && f.keyword == "DATA" &&
          upperCase(previous->type) == "LENGTH") {
        rawLengths_.emplace(f.tag, previous->tag);
      }
      previous = &f;
      continue;
    }
    if (item.kind == ItemKind::Group) findRawLengths(model_.groups[item.index].items);
    previous = nullptr;
  }
}

// Marks every field of a header or trailer structure, groups (their count fields and members)
// and components included. seen holds the groups and components already walked for this mark.
void Writer::markFields(const Structure& items, uint8_t mark, std::vector<bool>* seen) {
  const size_t groups = model_.groups.size();
  for (const Item& item : items) {
    switch (item.kind) {
      case ItemKind::Field:
        sectionMarks_[item.index] |= mark;
        break;
      case ItemKind::Group:
        if ((*seen)[item.index]) break;
        (*seen)[item.index] = true;
        sectionMarks_[model_.groups[item.index].countField] |= mark;
        markFields(model_.groups[item.index].items, mark, seen);
        break;
      case ItemKind::Component:
        if ((*seen)[groups + item.index]) break;
        (*seen)[groups + item.index] = true;
        markFields(model_.components[item.index].items, mark, seen);
        break;
    }
  }
}

std::string Writer::header(const char* what, const char* columns) const {
  std::string sources;
  for (const std::string& label : model_.files) sources += (sources.empty() ? "" : " + ") + label;
  return std::string("* ") + what + " of " + sources +
         ", generated by dictimport: change the dictionaries, not this file.\n* " + columns + "\n";
}

std::string Writer::fieldLines() {
  std::unordered_set<std::string> groupStarts;
  for (size_t g = 0; g < model_.groups.size(); ++g) {
    if (const std::string& first = groupFirst(g); !first.empty()) groupStarts.insert(first);
  }
  sectionMarks_.assign(model_.fields.size(), 0);
  for (auto [structures, mark] : {std::pair{&model_.headers, mtx::HEADER_FIELD},
                                  std::pair{&model_.trailers, mtx::TRAILER_FIELD}}) {
    std::vector<bool> seen(model_.groups.size() + model_.components.size());
    for (const Structure& s : *structures) markFields(s, mark, &seen);
  }
  std::vector<const Field*> order;
  for (const Field& f : model_.fields) order.push_back(&f);
  std::sort(order.begin(), order.end(),
            [](const Field* a, const Field* b) { return std::stoul(a->tag) < std::stoul(b->tag); });
  std::string out = header("Field definitions", "tag,name,type,flags[,flags2,raw-length tag]");
  for (const Field* f : order) {
    int flags = 0;
    if (f->name == "MsgType") flags |= mtx::MSG_TYPE;
    if (groupStarts.count(f->tag)) flags |= mtx::GROUP_START;
    if (f->name == "XmlData" || upperCase(f->type) == "XMLDATA") flags |= mtx::RAW_AS_TEXT;
    out += f->tag + "," + f->name + "," + f->keyword + "," + std::to_string(flags);
    std::string length = f->lengthTag;
    if (auto guessed = rawLengths_.find(f->tag); length.empty() && guessed != rawLengths_.end()) {
      length = guessed->second;
    }
    const int flags2 = sectionMarks_[static_cast<size_t>(f - model_.fields.data())];
    if (flags2 != 0 || !length.empty()) out += "," + std::to_string(flags2);
    if (!length.empty()) out += "," + length;
    out += "\n";
  }
  return out;
}

Definitions Writer::run() {
  if (std::any_of(model_.fields.begin(), model_.fields.end(),
                  [](const Field& f) { return f.lengthFromNeighbour; })) {
    for (const Structure& s : model_.headers) findRawLengths(s);
    for (const Message& m : model_.messages) findRawLengths(m.items);
    for (const Structure& s : model_.trailers) findRawLengths(s);
    for (const Component& c : model_.components) findRawLengths(c.items);
  }

  Definitions out;
  out.notes = model_.notes;
  out.fieldCount = static_cast<int>(model_.fields.size());
  out.fields = fieldLines();
  out.repeats = header("Repeating group definitions",
                       "messageType,countTag,firstTag,groupName,allowed items...");
  // Layouts of one message type (its scenarios) share its lines, in the order first met.
  std::vector<std::string> types;
  std::unordered_map<std::string, std::vector<const Message*>> layouts;
  for (const Message& m : model_.messages) {
    auto& list = layouts[m.type];
    if (list.empty()) types.push_back(m.type);
    list.push_back(&m);
  }
  for (const std::string& type : types) {
    if (!isLineSafe(type) || type.size() > mtx::kMaxMessageType) {
      throw ImportError{"message " + layouts[type].front()->name + " has the message type '" +
                        type + "' (" + layouts[type].front()->place.text() + ")"};
    }
    TypeLines lines;
    for (const Structure& h : model_.headers) collectGroups(h, &lines);
    for (const Message* m : layouts[type]) collectGroups(m->items, &lines);
    for (const Structure& t : model_.trailers) collectGroups(t, &lines);
    out.repeatCount += lines.write(type, &out.repeats);
  }
  return out;
}

}  // namespace

Definitions writeDefinitions(const Model& model) {
  return Writer(model).run();
}

}  // namespace dictimport
