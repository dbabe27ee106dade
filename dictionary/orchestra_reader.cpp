// orchestra_reader - resolves an Orchestra repository's definitions by id and scenario into
// model structures.
#include "dictionary/orchestra_reader.h"

#include <array>
#include <string_view>

namespace dictimport {

namespace {

// A document is Orchestra when its namespace URI ends with this text, whatever precedes it.
constexpr std::string_view kNamespaceEnd = "/orchestra/repository";
constexpr std::string_view kHeader = "StandardHeader";
constexpr std::string_view kTrailer = "StandardTrailer";

// The element name without its namespace prefix.
std::string_view localName(const pugi::xml_node& node) {
  const std::string_view name = node.name();
  const size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The first child with this local name (repositories are written with any prefix, or none).
pugi::xml_node child(const pugi::xml_node& parent, std::string_view local) {
  // Returns a null node when none matches; pugixml gives a null node no children, so a missing
  // section is visited as empty.
  for (const pugi::xml_node& c : parent.children()) {
    if (c.type() == pugi::node_element && localName(c) == local) return c;
  }
  return {};
}

// The element children of a top-level section ("fields" holds "field"s, ...).
template <typename Visit>
void eachDefinition(const Dictionary& source, std::string_view section, std::string_view kind,
                    Visit visit) {
  for (const pugi::xml_node& c : child(source.document->document_element(), section).children()) {
    if (c.type() == pugi::node_element && localName(c) == kind) visit(c);
  }
}

std::string scenarioOf(const pugi::xml_node& node) {
  const char* scenario = node.attribute("scenario").value();
  // A missing or empty scenario is "base", so an explicit scenario "base" and no scenario make the
  // same key.
  return *scenario ? scenario : "base";
}

// A definition's key: its id and its scenario.
std::string keyOf(const pugi::xml_node& node) {
  // Id 2000 without a scenario gives "2000/base"; a missing id gives "/base".
  return std::string(node.attribute("id").value()) + '/' + scenarioOf(node);
}

// "groupRef 2000 (scenario Alt)": how a message names a reference.
std::string describe(const pugi::xml_node& node) {
  std::string text = std::string(localName(node)) + " " + node.attribute("id").value();
  if (*node.attribute("scenario").value()) text += " (scenario " + scenarioOf(node) + ")";
  return text;
}

// "group Parties (id 2000)": how a message names a definition.
std::string definitionName(const pugi::xml_node& node) {
  std::string text = std::string(localName(node)) + " " + node.attribute("name").value() + " (id " +
                     node.attribute("id").value();
  if (*node.attribute("scenario").value()) text += ", scenario " + scenarioOf(node);
  return text + ")";
}

// The level a version or name text stands for, "" for none.
std::string levelOfText(std::string_view text) {
  // An extension pack suffix is cut first: "FIX.5.0SP2_EP254" becomes "FIX.5.0SP2", which maps to
  // FIXT11; "FIX.4.2" gives "FIX42".
  text = text.substr(0, text.find("_EP"));
  if (text.size() == 7 && text.substr(0, 6) == "FIX.4." && text[6] >= '0' && text[6] <= '9') {
    return "FIX4" + std::string(1, text[6]);
  }
  static constexpr std::array<std::string_view, 6> kFixt = {
      "FIXT", "FIXT.1.1", "FIX.5.0", "FIX.5.0SP1", "FIX.5.0SP2", "FIX.Latest"};
  for (std::string_view name : kFixt) {
    if (text == name) return "FIXT11";
  }
  return "";
}

}  // namespace

bool isOrchestra(const pugi::xml_document& document) {
  const pugi::xml_node root = document.document_element();
  if (localName(root) != "repository") return false;
  const std::string_view name = root.name();
  const size_t colon = name.find(':');
  // The namespace is read from the declaration of the root's own prefix: root "fixr:repository"
  // reads xmlns:fixr, and an unprefixed root reads xmlns.
  const std::string xmlns =
      colon == std::string_view::npos ? "xmlns" : "xmlns:" + std::string(name.substr(0, colon));
  const std::string_view space = root.attribute(xmlns.c_str()).value();
  return space.size() >= kNamespaceEnd.size() &&
         space.substr(space.size() - kNamespaceEnd.size()) == kNamespaceEnd;
}

std::string orchestraLevel(const pugi::xml_document& document) {
  const pugi::xml_node root = document.document_element();
  // The version attribute is tried before the name.
  const std::string level = levelOfText(root.attribute("version").value());
  return level.empty() ? levelOfText(root.attribute("name").value()) : level;
}

void OrchestraReader::declare(const Dictionary& source) {
  // Code sets and datatypes map a name to a type, keeping the first file's entry, since emplace
  // never overwrites.
  eachDefinition(source, "codeSets", "codeSet", [&](const pugi::xml_node& c) {
    codeSets_.emplace(c.attribute("name").value(), c.attribute("type").value());
  });
  eachDefinition(source, "datatypes", "datatype", [&](const pugi::xml_node& d) {
    datatypes_.emplace(d.attribute("name").value(), d.attribute("baseType").value());
  });
  eachDefinition(source, "components", "component", [&](const pugi::xml_node& c) {
    // The first definition of a key wins; its component slot is reserved in the model at once, so
    // its index is known before it is built and a later file may refer to it.
    if (!components_.emplace(keyOf(c), Declared{&source, c, model_->components.size()}).second) {
      return;
    }
    model_->components.push_back({c.attribute("name").value(), {}, 0, placeOf(source, c)});
  });
  eachDefinition(source, "groups", "group", [&](const pugi::xml_node& g) {
    // A group gets no index here; its slot is pushed only when it is built.
    groups_.emplace(keyOf(g), Declared{&source, g, 0});
  });
}

void OrchestraReader::addFields(const Dictionary& source) {
  eachDefinition(source, "fields", "field", [&](const pugi::xml_node& f) {
    Field field;
    field.tag = f.attribute("id").value();
    field.name = f.attribute("name").value();
    field.type = f.attribute("type").value();
    field.keyword = keywordOf(field.type);
    // lengthId is taken only for fields whose keyword is DATA; all others leave lengthTag empty.
    if (field.keyword == "DATA") field.lengthTag = f.attribute("lengthId").value();
    field.place = placeOf(source, f);
    model_->addField(std::move(field));
  });
}

void OrchestraReader::build(const Dictionary& source) {
  // Run in build, when every file's fields are in, so a lengthId may name a field of any file.
  eachDefinition(source, "fields", "field",
                 [&](const pugi::xml_node& f) { checkLength(source, f); });
  eachDefinition(source, "components", "component", [&](const pugi::xml_node& c) {
    // Every key was declared from some node, so at() finds it; a node other than the winner (a
    // later definition of the same key) is skipped.
    Declared& declared = components_.at(keyOf(c));
    if (declared.node != c) return;
    const size_t index = component(declared);
    const std::string_view name = c.attribute("name").value();
    // The first StandardHeader and StandardTrailer built over all files become the model's header
    // and trailer; the flags persist across files.
    if (name == kHeader && !haveHeader_) {
      model_->headers.push_back({{ItemKind::Component, index}});
      haveHeader_ = true;
    } else if (name == kTrailer && !haveTrailer_) {
      model_->trailers.push_back({{ItemKind::Component, index}});
      haveTrailer_ = true;
    }
  });
  eachDefinition(source, "groups", "group", [&](const pugi::xml_node& g) {
    Declared& declared = groups_.at(keyOf(g));
    // Groups not yet reached through a component are built here, in document order.
    if (declared.node == g) group(declared);
  });
  eachDefinition(source, "messages", "message", [&](const pugi::xml_node& m) {
    const std::string name = m.attribute("name").value();
    const pugi::xml_attribute type = m.attribute("msgType");
    if (!type) {
      throw ImportError{placeOf(source, m).text() + ": message " + name + " has no msgType"};
    }
    // A type first claimed by another file drops this layout; within one file, each scenario of a
    // type is kept as its own layout.
    if (!model_->claimMessageType(type.value(), source.label)) return;
    // Header and trailer references are left out of message layouts, since the writer adds the
    // model's headers and trailers to every message.
    model_->messages.push_back({name, type.value(),
                                references(source, child(m, "structure"), "message " + name, true),
                                placeOf(source, m)});
  });
}

// A DATA field's lengthId must name a field of an integer type, or the parser would take the
// data's length from a tag that is no length. Some publications give every DATA field the
// lengthId 1 (Account): such a field takes the LENGTH field standing before it instead, as a
// dictionary without lengthId would have it, and the user is told.
void OrchestraReader::checkLength(const Dictionary& source, const pugi::xml_node& node) {
  auto own = model_->fieldByTag.find(node.attribute("id").value());
  if (own == model_->fieldByTag.end()) return;
  Field& field = model_->fields[own->second];
  // Only a DATA field that has a lengthId, and whose kept definition is this very node, is
  // checked; a field kept from another definition is left alone here.
  if (field.lengthTag.empty() || field.place.offset != node.offset_debug() ||
      field.place.source != &source) {
    return;
  }
  auto length = model_->fieldByTag.find(field.lengthTag);
  // A lengthId naming a field of keyword INT is accepted; LENGTH maps to INT through the alias
  // table.
  if (length != model_->fieldByTag.end() && model_->fields[length->second].keyword == "INT") return;
  model_->notes.push_back(field.place.text() + ": field " + field.name + " (" + field.tag +
                          ") has the lengthId " + field.lengthTag +
                          ", which is no length field; the Length field before it is taken");
  // Cleared so the writer takes the neighbouring LENGTH field instead.
  field.lengthTag.clear();
  field.lengthFromNeighbour = true;
}

// A code set takes its type; a known name maps before any base type is looked at.
std::string OrchestraReader::keywordOf(const std::string& type) const {
  auto codeSet = codeSets_.find(type);
  // A type that names a code set is replaced by the code set's type before the datatype chain is
  // followed.
  return datatypeKeyword(codeSet != codeSets_.end() ? codeSet->second : type);
}

std::string OrchestraReader::datatypeKeyword(const std::string& type) const {
  // Each step follows a datatype to its baseType until a name maps; more steps than there are
  // datatypes means a cycle, such as A to B to A, which ends the loop.
  const std::string* name = &type;
  // A chain longer than the number of datatypes loops; the type is then unknown.
  for (size_t steps = 0; steps <= datatypes_.size(); ++steps) {
    if (auto keyword = mappedKeyword(*name)) return *keyword;
    auto datatype = datatypes_.find(*name);
    if (datatype == datatypes_.end() || datatype->second.empty()) break;
    name = &datatype->second;
  }
  // An unresolved type is written as its own name in capitals; addField checks only that it fits a
  // line.
  return upperCase(type);
}

// Guards the build of one definition against itself and against nesting without bound.
void OrchestraReader::enter(const Dictionary& source, const pugi::xml_node& node,
                            const std::string& what) {
  // depth_ counts the builds in progress along the current chain of references, so recursion stops
  // at kMaxNesting before the stack can run out.
  if (depth_ >= kMaxNesting) {
    throw ImportError{placeOf(source, node).text() + ": " + what +
                      " nests groups and components more than " + std::to_string(kMaxNesting) +
                      " levels deep"};
  }
  ++depth_;
}

size_t OrchestraReader::component(Declared& declared) {
  if (declared.state == Declared::State::Built) return declared.index;
  const pugi::xml_node& node = declared.node;
  const std::string what = definitionName(node);
  // Building is met only when a definition reaches itself through its own references.
  if (declared.state == Declared::State::Building) {
    throw ImportError{placeOf(*declared.source, node).text() + ": " + what + " includes itself"};
  }
  declared.state = Declared::State::Building;
  enter(*declared.source, node, what);
  Structure items = references(*declared.source, node, what, false);
  // Not unwound on a throw, since the import ends there.
  --depth_;
  // The slot reserved at declare is filled; nested builds push only groups, so the component table
  // does not move.
  Component& built = model_->components[declared.index];
  built.items = std::move(items);
  // The children's heights are set, since each reference was built first.
  built.height = nestingOf(*model_, built.items, what, built.place);
  declared.state = Declared::State::Built;
  return declared.index;
}

size_t OrchestraReader::group(Declared& declared) {
  const pugi::xml_node& node = declared.node;
  if (declared.state == Declared::State::Built) return declared.index;
  const Place place = placeOf(*declared.source, node);
  const std::string what = definitionName(node);
  if (declared.state == Declared::State::Building) {
    throw ImportError{place.text() + ": " + what + " includes itself"};
  }
  // The count field is checked before the state changes, so a throw here leaves the group
  // Declared.
  const pugi::xml_node count = child(node, "numInGroup");
  if (!count) throw ImportError{place.text() + ": " + what + " has no numInGroup"};
  auto countField = model_->fieldByTag.find(count.attribute("id").value());
  if (countField == model_->fieldByTag.end()) {
    throw ImportError{placeOf(*declared.source, count).text() + ": numInGroup " +
                      count.attribute("id").value() + " of " + what + " is not a defined field"};
  }
  declared.state = Declared::State::Building;
  enter(*declared.source, node, what);
  // The group enters the table only after its items, so a nested group always gets a lower index
  // than the groups that hold it.
  Group built{countField->second, references(*declared.source, node, what, false), 0, place};
  --depth_;
  built.height = nestingOf(*model_, built.items, what, place);
  declared.index = model_->groups.size();
  model_->groups.push_back(std::move(built));
  declared.state = Declared::State::Built;
  return declared.index;
}

OrchestraReader::Declared& OrchestraReader::referenced(
    std::unordered_map<std::string, Declared>& table, const Dictionary& source,
    const pugi::xml_node& ref, const std::string& container) {
  // The reference's own scenario picks the definition: a groupRef without one resolves to the base
  // definition of its id.
  auto it = table.find(keyOf(ref));
  if (it == table.end()) {
    throw ImportError{placeOf(source, ref).text() + ": " + describe(ref) + " in " + container +
                      " refers to an id that no file defines"};
  }
  return it->second;
}

// The fieldRefs, componentRefs and groupRefs among a definition's children, resolved.
Structure OrchestraReader::references(const Dictionary& source, const pugi::xml_node& parent,
                                      const std::string& container, bool skipHeaderAndTrailer) {
  Structure items;
  for (const pugi::xml_node& ref : parent.children()) {
    if (ref.type() != pugi::node_element) continue;
    const std::string_view kind = localName(ref);
    // A forbidden reference of any kind is left out of the structure.
    if (std::string_view(ref.attribute("presence").value()) == "forbidden") continue;
    if (kind == "fieldRef") {
      // Fields are resolved by tag through the model, so a field from any file serves.
      auto field = model_->fieldByTag.find(ref.attribute("id").value());
      if (field == model_->fieldByTag.end()) {
        throw ImportError{placeOf(source, ref).text() + ": " + describe(ref) + " in " + container +
                          " refers to an id that no file defines"};
      }
      items.push_back({ItemKind::Field, field->second});
    } else if (kind == "componentRef") {
      Declared& declared = referenced(components_, source, ref, container);
      const std::string_view name = declared.node.attribute("name").value();
      // Only message layouts skip the header and trailer; components keep them.
      if (skipHeaderAndTrailer && (name == kHeader || name == kTrailer)) continue;
      items.push_back({ItemKind::Component, component(declared)});
    } else if (kind == "groupRef") {
      // Children of any other kind are ignored.
      items.push_back({ItemKind::Group, group(referenced(groups_, source, ref, container))});
    }
  }
  return items;
}

}  // namespace dictimport
