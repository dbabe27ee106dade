// quickfix_reader - walks a QuickFIX dictionary's elements into model structures.
#include "dictionary/quickfix_reader.h"

#include <string_view>

namespace dictimport {

namespace {

// Only these three element kinds become items of a structure; any other child node, such as text,
// comments or unknown elements, is skipped by structure.
bool isItem(const pugi::xml_node& node) {
  const std::string_view kind = node.name();
  return kind == "field" || kind == "group" || kind == "component";
}

// Yields a null node when the root is not `fix`, which isQuickFix turns into false and which gives
// empty attribute values in quickFixLevel.
pugi::xml_node fixOf(const pugi::xml_document& document) {
  return document.child("fix");
}

}  // namespace

bool isQuickFix(const pugi::xml_document& document) {
  return static_cast<bool>(fixOf(document));
}

// Example: type="FIX" major="4" minor="4" gives "FIX44", while minor="10" gives "" because the
// minor must be one digit. A missing `fix` root reads as empty attributes and also gives "".
std::string quickFixLevel(const pugi::xml_document& document) {
  const pugi::xml_node fix = fixOf(document);
  const std::string_view type = fix.attribute("type").value();
  const std::string_view major = fix.attribute("major").value();
  const std::string_view minor = fix.attribute("minor").value();
  if (type == "FIXT" || (type == "FIX" && major == "5")) return "FIXT11";
  if (type == "FIX" && major == "4" && minor.size() == 1 && minor[0] >= '0' && minor[0] <= '9') {
    return "FIX4" + std::string(minor);
  }
  return "";
}

// The first source to name a component wins, and later duplicates are skipped. A placeholder with
// no items and height 0 is pushed now, and its model index is recorded so that references can
// resolve to it before it is built.
void QuickFixReader::declare(const Dictionary& source) {
  for (const pugi::xml_node& c :
       fixOf(*source.document).child("components").children("component")) {
    const std::string name = c.attribute("name").value();
    if (components_.count(name)) continue;
    components_.emplace(name, Declaration{&source, c, model_->components.size()});
    model_->components.push_back({name, {}, 0, placeOf(source, c)});
  }
}

// QuickFIX names no length field, so each field is marked to take its length from its neighbour.
// The keyword falls back to the type's own spelling.
void QuickFixReader::addFields(const Dictionary& source) {
  for (const pugi::xml_node& f : fixOf(*source.document).child("fields").children("field")) {
    Field field;
    field.tag = f.attribute("number").value();
    field.name = f.attribute("name").value();
    field.type = f.attribute("type").value();
    field.keyword = mappedKeyword(field.type).value_or(field.type);
    field.lengthFromNeighbour = true;
    field.place = placeOf(source, f);
    model_->addField(std::move(field));
  }
}

// Components are built in file order. Only a node that is the recorded declaration is built, so a
// duplicate from a later source is ignored, and component returns at once for one already built
// through a reference. A message whose type claimMessageType refuses is skipped.
void QuickFixReader::build(const Dictionary& source) {
  const pugi::xml_node fix = fixOf(*source.document);
  for (const pugi::xml_node& c : fix.child("components").children("component")) {
    const Declaration& declared = components_.at(c.attribute("name").value());
    if (declared.node == c) component(c.attribute("name").value());
  }
  if (fix.child("header")) model_->headers.push_back(structure(source, fix.child("header")));
  if (fix.child("trailer")) model_->trailers.push_back(structure(source, fix.child("trailer")));
  for (const pugi::xml_node& m : fix.child("messages").children("message")) {
    const std::string type = m.attribute("msgtype").value();
    if (!model_->claimMessageType(type, source.label)) continue;
    model_->messages.push_back(
        {m.attribute("name").value(), type, structure(source, m), placeOf(source, m)});
  }
}

// Throws ImportError naming the element that uses the field, so an undefined field stops the
// import rather than yielding an index.
size_t QuickFixReader::fieldIndex(const char* name, const pugi::xml_node& usedIn) const {
  auto it = model_->fieldByName.find(name);
  if (it == model_->fieldByName.end()) {
    throw ImportError{std::string("field ") + name + " used in " +
                      usedIn.attribute("name").value() + " is not defined"};
  }
  return it->second;
}

// The model index of a component, built on first use.
size_t QuickFixReader::component(const char* name) {
  // The state guards against cycles. Re-entering a component still marked Building means it
  // contains itself, directly or through others. A Built one returns its index without rebuilding,
  // so each component is built once.
  auto it = components_.find(name);
  if (it == components_.end()) {
    throw ImportError{std::string("component ") + name + " is not defined"};
  }
  Declaration& declared = it->second;
  if (declared.state == Declaration::State::Built) return declared.index;
  if (declared.state == Declaration::State::Building) {
    throw ImportError{std::string("component ") + name + " includes itself"};
  }
  declared.state = Declaration::State::Building;
  Structure items = structure(*declared.source, declared.node);
  Component& built = model_->components[declared.index];
  built.items = std::move(items);
  built.height = nestingOf(*model_, built.items, "component " + built.name, built.place);
  declared.state = Declaration::State::Built;
  return declared.index;
}

// The group's own name names its count field. The group is pushed only after structure has built
// its members, so any group nested inside it gets a lower index.
size_t QuickFixReader::group(const Dictionary& source, const pugi::xml_node& node,
                             const pugi::xml_node& parent) {
  Group built{fieldIndex(node.attribute("name").value(), parent), structure(source, node), 0,
              placeOf(source, node)};
  built.height = nestingOf(*model_, built.items, "group " + model_->fields[built.countField].name,
                           built.place);
  model_->groups.push_back(std::move(built));
  return model_->groups.size() - 1;
}

// depth_ counts levels across nested groups and components, including those reached through
// component references, and the build stops with an error past kMaxNesting.
Structure QuickFixReader::structure(const Dictionary& source, const pugi::xml_node& node) {
  if (++depth_ > kMaxNesting) {
    throw ImportError{placeOf(source, node).text() + ": " + node.name() + " " +
                      node.attribute("name").value() + " nests groups and components more than " +
                      std::to_string(kMaxNesting) + " levels deep"};
  }
  Structure items;
  // Items keep their document order.
  for (const pugi::xml_node& item : node.children()) {
    if (!isItem(item)) continue;
    const std::string_view kind = item.name();
    const char* name = item.attribute("name").value();
    if (kind == "component") {
      items.push_back({ItemKind::Component, component(name)});
    } else if (kind == "group") {
      items.push_back({ItemKind::Group, group(source, item, node)});
    } else {
      items.push_back({ItemKind::Field, fieldIndex(name, node)});
    }
  }
  --depth_;
  return items;
}

}  // namespace dictimport
