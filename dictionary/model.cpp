// model - the rules every reader shares: which fields may be merged, how type names map to
// definitions keywords, where a node stands, how deep a structure nests.
#include "dictionary/model.h"

#include <algorithm>
#include <map>

#include "mtx/mtx.h"

namespace dictimport {

namespace {

// Dictionary type names that are not definitions keywords, and the keyword each stands for.
// DATE and TIME are the older names of LOCALMKTDATE and UTCTIMESTAMP.
const std::map<std::string, std::string, std::less<>> kTypeAliases = {
    {"LENGTH", "INT"},
    {"SEQNUM", "INT"},
    {"NUMINGROUP", "INT"},
    {"TAGNUM", "INT"},
    {"RESERVED100PLUS", "INT"},
    {"RESERVED1000PLUS", "INT"},
    {"RESERVED4000PLUS", "INT"},
    {"PERCENTAGE", "FLOAT"},
    {"MULTIPLESTRINGVALUE", "MULTIPLEVALUESTRING"},
    {"MULTIPLECHARVALUE", "MULTIPLEVALUESTRING"},
    {"UTCDATEONLY", "UTCDATE"},
    {"MONTHYEAR", "MONTH-YEAR"},
    {"DAYOFMONTH", "DAY-OF-MONTH"},
    {"XMLDATA", "DATA"},
    {"DATE", "LOCALMKTDATE"},
    {"TIME", "UTCTIMESTAMP"},
    {"COUNTRY", "STRING"},
    {"LANGUAGE", "STRING"},
    {"TZTIMEONLY", "STRING"},
    {"TZTIMESTAMP", "STRING"},
    {"LOCALMKTTIME", "STRING"},
    {"XID", "STRING"},
    {"XIDREF", "STRING"},
    {"PATTERN", "STRING"},
    {"TENOR", "STRING"},
};

// One to nine decimal digits, leading zeros allowed: "0044" passes, while "1234567890", "-1" and
// "" fail.
bool isTagNumber(std::string_view text) {
  return !text.empty() && text.size() <= 9 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string Place::text() const {
  if (source == nullptr) return "?";
  const std::string_view all = source->text;
  // An offset of -1, or one at or past the end (such as any offset into an empty text), gives the
  // label alone.
  if (offset < 0 || static_cast<size_t>(offset) >= all.size()) return source->label;
  const auto line = 1 + std::count(all.begin(), all.begin() + offset, '\n');
  return source->label + " line " + std::to_string(line);
}

Place placeOf(const Dictionary& source, const pugi::xml_node& node) {
  return {&source, node.offset_debug()};
}

std::string upperCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only ASCII a to z change; other bytes, UTF-8 ones included, stay as they are.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool isLineSafe(std::string_view text) {
  if (text.empty() || text.front() == '*') return false;
  // Through signed char every byte of 0x80 or above is negative, so besides commas, blanks and
  // control characters, any non-ASCII byte makes a text unsafe.
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return c == ',' || static_cast<signed char>(c) <= 32; });
}

std::optional<std::string> mappedKeyword(std::string_view typeName) {
  // A name the metadata library knows as a keyword wins over the alias table: "xmldata" becomes
  // "XMLDATA", which the table maps to "DATA" when it is no keyword itself.
  const std::string upper = upperCase(typeName);
  if (mtx::typeCodeFromKeyword(upper) != mtx::TYPE_UNKNOWN) return upper;
  auto alias = kTypeAliases.find(upper);
  if (alias != kTypeAliases.end()) return alias->second;
  return std::nullopt;
}

void Model::addField(Field field) {
  // Counted before any check, so a definition that then throws, or is accepted again, still
  // counts.
  ++fieldDefinitionsRead;
  if (!isTagNumber(field.tag) || !isLineSafe(field.name)) {
    throw ImportError{field.place.text() + ": field '" + field.name + "' numbered '" + field.tag +
                      "' cannot be written as a definitions line"};
  }
  if (!isLineSafe(field.keyword)) {
    throw ImportError{field.place.text() + ": field " + field.name + " has the type '" +
                      field.type + "'"};
  }
  auto named = fieldByName.find(field.name);
  auto numbered = fieldByTag.find(field.tag);
  if (named == fieldByName.end() && numbered == fieldByTag.end()) {
    fieldByName.emplace(field.name, fields.size());
    fieldByTag.emplace(field.tag, fields.size());
    fields.push_back(std::move(field));
    return;
  }
  // Same tag and same name on one field: the later definition is dropped whole, its type and place
  // included.
  if (named != fieldByName.end() && numbered != fieldByTag.end() &&
      named->second == numbered->second) {
    return;
  }
  // On a conflict the field holding the tag is named when there is one, else the one holding the
  // name: tag 1 named Acct, against an earlier 1 Account, names Account.
  const Field& earlier = fields[numbered != fieldByTag.end() ? numbered->second : named->second];
  throw ImportError{field.place.text() + ": field " + field.name + " (" + field.tag +
                    ") conflicts with an earlier dictionary: " + earlier.place.text() +
                    " defines field " + earlier.name + " (" + earlier.tag + ")"};
}

bool Model::claimMessageType(const std::string& type, const std::string& file) {
  // emplace never overwrites, so the stored file is the first claimant's; a file claiming its own
  // type again, as scenarios do, gets true.
  return messageTypeFile.emplace(type, file).first->second == file;
}

int nestingOf(const Model& model, const Structure& items, const std::string& what,
              const Place& place) {
  int height = 0;
  for (const Item& item : items) {
    if (item.kind == ItemKind::Group) {
      // Each child's height must already be set, so children are built before the structure that
      // holds them: a group whose deepest item is a group of height 2 gets height 3.
      height = std::max(height, model.groups[item.index].height + 1);
    } else if (item.kind == ItemKind::Component) {
      height = std::max(height, model.components[item.index].height + 1);
    }
  }
  if (height > kMaxNesting) {
    throw ImportError{place.text() + ": " + what + " nests groups and components more than " +
                      std::to_string(kMaxNesting) + " levels deep"};
  }
  return height;
}

}  // namespace dictimport
