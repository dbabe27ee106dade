/*
 * Renders the subtree under an element as indented text by depth-first recursion. walk visits
 * children through firstChild and nextSibling, writes a folder (CCI_ELEMENT_TYPE_NAME) as its name
 * and "/" and recurses one level deeper, and writes any other element as name, "=" and its value.
 * The value comes from the optional override when it answers, else from appendValue, which escapes
 * character values through appendUnits. Both walkTree overloads start the walk at depth zero; the
 * one-argument form passes an empty override.
 */
#include "tree_walk.h"

#include <cstdio>

namespace corvale_test {
namespace {

void appendUnits(std::u16string_view units, std::string& out) {
  for (char16_t c : units) {
    if (c >= 0x20 && c < 0x7F && c != u'\\') {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(c));
      out += escaped;
    }
  }
}

void appendValue(const broker::Element& e, std::string& out) {
  switch (e.valueType()) {
    case CCI_ELEMENT_TYPE_UTF16:
      appendUnits(e.characterValue(), out);
      break;
    case CCI_ELEMENT_TYPE_BYTEARRAY: {
      out += "bytes:";
      char pair[4];
      for (uint8_t b : e.bytes()) {
        std::snprintf(pair, sizeof pair, "%02X", b);
        out += pair;
      }
      break;
    }
    case CCI_ELEMENT_TYPE_UNKNOWN:
      out += "(none)";
      break;
    default:
      out += "(type " + std::to_string(e.valueType()) + ")";
  }
}

void walk(const broker::Element& parent, int depth, const ValueOverride& value, std::string& out) {
  for (broker::Element e = parent.firstChild(); e; e = e.nextSibling()) {
    out.append(static_cast<size_t>(depth) * 2, ' ');
    appendUnits(e.name(), out);
    if (e.type() == CCI_ELEMENT_TYPE_NAME) {
      out += "/\n";
      walk(e, depth + 1, value, out);
    } else {
      out += '=';
      // An empty override and an override returning nullopt both fall back to the element's own
      // value.
      const std::optional<std::string> instead = value ? value(e) : std::nullopt;
      if (instead)
        out += *instead;
      else
        appendValue(e, out);
      out += '\n';
    }
  }
}

}  // namespace

std::string walkTree(const broker::Element& parent) {
  return walkTree(parent, nullptr);
}

std::string walkTree(const broker::Element& parent, const ValueOverride& value) {
  std::string out;
  walk(parent, 0, value, out);
  return out;
}

}  // namespace corvale_test
