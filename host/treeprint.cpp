/*
 * Turns a broker message tree into indented text, XML or JSON, each appended to the caller's
 * string. Each printer walks the elements recursively from the root. The three printers share
 * printedValue, which gives a leaf's value as FIX-style text or raw bytes, and isFolder, which
 * separates folders from leaves. printTree picks the printer by Format and hands FixJson to
 * printFixJson. The JSON printer also folds consecutive same-named folders into one
 * repeating-group item.
 */
#include "host/treeprint.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "host/base64.h"

namespace fixhost {

namespace {

// "%06.3f" pads to six characters, the point and three decimals included, so 5.25 becomes
// "05.250", as the seconds of HH:MM:SS.sss need.
std::string secondsText(float seconds) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%06.3f", static_cast<double>(seconds));
  return buffer;
}

// Zero-pads to two digits, so 7 gives "07"; a value with more digits is printed whole and the text
// grows.
std::string twoDigits(int value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%02d", value);
  return buffer;
}

// Four zero-padded digits of year, then two each of month and day, run together with no
// separators.
std::string dateText(int year, int month, int day) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04d%02d%02d", year, month, day);
  return buffer;
}

// Two spaces per level of depth.
void appendIndent(std::string& out, int depth) {
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

// ---- indented text

void appendEscapedText(std::string& out, const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    // Bytes below 0x20 and DEL become \xHH in upper-case hex, so SOH prints as "\x01". Bytes from
    // 0x80 up are copied unchanged, which keeps multi-byte UTF-8 intact.
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
}

void printText(std::string& out, const broker::Element& element, int depth) {
  appendIndent(out, depth);
  out += element.nameUtf8();
  if (isFolder(element)) {
    // The root line has no slash; nested folder lines end in "/" so they cannot be taken for a
    // value line.
    if (depth > 0) out += '/';
    out += '\n';
    for (broker::Element child = element.firstChild(); child; child = child.nextSibling()) {
      printText(out, child, depth + 1);
    }
    return;
  }
  PrintedValue value = printedValue(element);
  // A byte array is base64-encoded, and the "[base64]" marker tells it apart from text that merely
  // looks like base64.
  if (value.bytes) {
    out += " [base64] = ";
    out += base64Encode(reinterpret_cast<const uint8_t*>(value.text.data()), value.text.size());
  } else {
    out += " = ";
    appendEscapedText(out, value.text);
  }
  out += '\n';
}

// ---- XML

bool isXmlName(const std::string& name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // The first character must be a letter, '_' or a byte from 0x80 up; digits, '.' and '-' are
    // accepted only later. So "A9" passes and "9A" fails. ':' is never accepted, so such names go
    // through the "_" form.
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80;
    bool more = (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!letter && !(i > 0 && more)) return false;
  }
  return true;
}

// XML 1.0 cannot carry control characters other than tab, line feed and carriage return, nor
// U+FFFE and U+FFFF (in UTF-8: EF BF BE, EF BF BF).
bool isXmlText(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    // Masking the low bit of the third byte matches both EF BF BE and EF BF BF in a single test.
    if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE) {
      return false;
    }
  }
  return true;
}

// Quotes are escaped too, because openXml puts names inside a quoted attribute.
void appendXmlEscaped(std::string& out, const std::string& text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\r':
        out += "&#13;";
        break;  // a literal one would be read back as a line feed
      default:
        out += c;
    }
  }
}

// Appends "<name" (or "<_ name="..."" for a name that XML does not allow) and returns the tag
// name that closes it.
std::string openXml(std::string& out, const std::string& name) {
  out += '<';
  if (isXmlName(name)) {
    out += name;
    return name;
  }
  out += "_ name=\"";
  appendXmlEscaped(out, name);
  out += '"';
  return "_";
}

void printXml(std::string& out, const broker::Element& element, int depth) {
  appendIndent(out, depth);
  std::string tag = openXml(out, element.nameUtf8());
  if (isFolder(element)) {
    broker::Element child = element.firstChild();
    // A folder with no children is self-closed as "<Name/>", and the early return skips the
    // closing tag written below.
    if (!child) {
      out += "/>\n";
      return;
    }
    out += ">\n";
    for (; child; child = child.nextSibling()) printXml(out, child, depth + 1);
    // Only a folder's closing tag goes on its own indented line; a value closes on the same line
    // it opened.
    appendIndent(out, depth);
  } else {
    PrintedValue value = printedValue(element);
    if (value.bytes || !isXmlText(value.text)) {
      // type="text" marks text that XML 1.0 cannot carry, so treeread's XmlReader decodes it back
      // to Kind::Text rather than Kind::Bytes.
      out += value.bytes ? " encoding=\"base64\">" : " encoding=\"base64\" type=\"text\">";
      out += base64Encode(reinterpret_cast<const uint8_t*>(value.text.data()), value.text.size());
    } else {
      out += '>';
      appendXmlEscaped(out, value.text);
    }
  }
  out += "</";
  out += tag;
  out += ">\n";
}

// ---- JSON

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

namespace {

// Declared ahead because printJsonItem and printJsonChildren call each other.
void printJsonChildren(std::string& out, const broker::Element& folder);

// {"Name":"value"}, {"Name":{"base64":"..."}} or {"Name":[children]}.
void printJsonItem(std::string& out, const broker::Element& element, const std::string& name) {
  out += '{';
  appendJsonString(out, name);
  out += ':';
  if (isFolder(element)) {
    printJsonChildren(out, element);
  } else {
    PrintedValue value = printedValue(element);
    if (value.bytes) {
      out += "{\"base64\":\"";
      out += base64Encode(reinterpret_cast<const uint8_t*>(value.text.data()), value.text.size());
      out += "\"}";
    } else {
      appendJsonString(out, value.text);
    }
  }
  out += '}';
}

// True when the folder children[i] follows the element that counts the instances of its group:
// one named like the folder, or "No" and its name, as the plug-in names a group and its count.
template <typename Children>
bool followsItsCount(const Children& children, size_t i) {
  // The first child, or a child after another folder, has no count element in front of it.
  if (i == 0 || children[i - 1].folder) return false;
  const std::string& count = children[i - 1].name;
  const std::string& name = children[i].name;
  // For example, count "NoPartyIDs" (10 characters) and folder "PartyIDs" (8) pass the size test,
  // start with "No" and match from offset 2, so this returns true.
  return count == name || (count.size() == name.size() + 2 && count.starts_with("No") &&
                           count.compare(2, std::string::npos, name) == 0);
}

// [item, ...]; a run of consecutive folders with one name, and a single folder right after its
// count, are the instances of a repeating group: one item {"Name":[[...],[...]]}.
void printJsonChildren(std::string& out, const broker::Element& folder) {
  struct Child {
    broker::Element element;
    std::string name;
    bool folder;
  };
  // The children are collected first so the loop can look both back at a count and ahead along a
  // run.
  std::vector<Child> children;
  for (broker::Element child = folder.firstChild(); child; child = child.nextSibling()) {
    children.push_back({child, child.nameUtf8(), isFolder(child)});
  }
  out += '[';
  for (size_t i = 0; i < children.size();) {
    if (i > 0) out += ',';
    size_t run = i + 1;
    // Only folders start a run, so a leaf always prints alone. With children [NoX, X(folder),
    // Y(folder), Y(folder)], X is a group of one because it follows its count, and the two Ys form
    // a group of two.
    while (children[i].folder && run < children.size() && children[run].folder &&
           children[run].name == children[i].name) {
      ++run;
    }
    bool group = run - i > 1 || (children[i].folder && followsItsCount(children, i));
    if (!group) {
      printJsonItem(out, children[i].element, children[i].name);
    } else {
      out += '{';
      appendJsonString(out, children[i].name);
      out += ":[";
      for (size_t k = i; k < run; ++k) {
        if (k > i) out += ',';
        // Each instance prints as the bare array of its children, not as a {"Name":...} item.
        printJsonChildren(out, children[k].element);
      }
      out += "]}";
    }
    // Skipping past the whole run means the comma above is written once per printed item.
    i = run;
  }
  out += ']';
}

}  // namespace

bool isFolder(const broker::Element& element) {
  // A folder is an element of NAME type; every other type is treated as a value.
  return element.type() == CCI_ELEMENT_TYPE_NAME;
}

PrintedValue printedValue(const broker::Element& element) {
  PrintedValue value;
  switch (element.valueType()) {
    case CCI_ELEMENT_TYPE_UTF16:
      value.text = element.text();
      break;
    case CCI_ELEMENT_TYPE_BYTEARRAY: {
      std::vector<uint8_t> bytes = element.bytes();
      value.bytes = true;
      value.text.assign(bytes.begin(), bytes.end());
      break;
    }
    case CCI_ELEMENT_TYPE_INTEGER:
      value.text = std::to_string(element.integerValue());
      break;
    case CCI_ELEMENT_TYPE_DECIMAL: {
      char buffer[64];
      // std::to_chars with no precision writes the shortest text that reads back to the same
      // value, so 1.5 becomes "1.5".
      auto result = std::to_chars(buffer, buffer + sizeof buffer, element.realValue());
      value.text.assign(buffer, result.ptr);
      break;
    }
    case CCI_ELEMENT_TYPE_BOOLEAN:
      value.text = element.booleanValue() ? "Y" : "N";
      break;
    case CCI_ELEMENT_TYPE_DATE: {
      CciDate d = element.dateValue();
      value.text = dateText(d.year, d.month, d.day);
      break;
    }
    case CCI_ELEMENT_TYPE_TIME:
    // Local and GMT times print alike, with no zone marker.
    case CCI_ELEMENT_TYPE_GMTTIME: {
      CciTime t = element.timeValue();
      value.text = twoDigits(t.hour) + ":" + twoDigits(t.minute) + ":" + secondsText(t.seconds);
      break;
    }
    case CCI_ELEMENT_TYPE_TIMESTAMP:
    case CCI_ELEMENT_TYPE_GMTTIMESTAMP: {
      CciTimestamp t = element.timestampValue();
      value.text = dateText(t.year, t.month, t.day) + "-" + twoDigits(t.hour) + ":" +
                   twoDigits(t.minute) + ":" + secondsText(t.seconds);
      break;
    }
    default:
      // Any other value type, including none, gives empty text flagged as text, not as bytes.
      break;  // no value: an empty text
  }
  return value;
}

void printTree(std::string& out, const broker::Element& root, Format format,
               const FixJsonContext* fixjson) {
  switch (format) {
    case Format::FixJson:
      if (fixjson) {
        printFixJson(out, root, *fixjson);
      } else {
        static Levels levels([] {
          const char* dir = std::getenv("FIXMETADIR");
          return std::string(dir && *dir ? dir : ".");
        }());
        printFixJson(out, root, FixJsonContext{&levels, 437});
      }
      break;
    case Format::Xml:
      printXml(out, root, 0);
      break;
    case Format::Json:
      // The root always becomes a single object holding its children's array, even with no
      // children, all on one line ending in a newline.
      out += '{';
      appendJsonString(out, root.nameUtf8());
      out += ':';
      printJsonChildren(out, root);
      out += "}\n";
      break;
    // Auto shares the indented text form.
    case Format::Auto:
    case Format::Text:
      printText(out, root, 0);
      break;
  }
}

}  // namespace fixhost
