// mtxwriter - definitions lines to a metadata file image.
#include "mtx/mtxwriter.h"

#include <cstring>

namespace mtx {

namespace {

// Reads a flags field the way a C library reads a decimal int (leading white space, optional
// sign, digits up to the first non-digit, none giving 0) and keeps the low 8 bits. Working
// modulo 256 throughout means an overlong number cannot overflow.
uint8_t lowByteOfDecimal(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  unsigned value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Each digit step keeps only the low byte, so "300" goes 3, then 30, then 300 & 0xFF = 44,
    // which is 300 modulo 256.
    value = (value * 10 + static_cast<unsigned>(text[i] - '0')) & 0xFFu;
  }
  // The negative case takes the two's complement within the byte, so "-1" gives 255. The outer
  // mask turns "-0" into 0 rather than 256.
  return static_cast<uint8_t>(negative ? (0x100u - value) & 0xFFu : value);
}

}  // namespace

// ---- Text rules

bool LineReader::next(std::string* line) {
  line->clear();
  int c = 0;
  // The loop has no length limit: the line grows until its '\n', which is kept for now, or until
  // end of file.
  while ((c = std::getc(file_)) != EOF) {
    line->push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  // The string is empty only when end of file came before any byte. A blank line still holds its
  // '\n' here, so it is returned as an empty line.
  if (line->empty()) return false;
  // A NUL byte ends the text of a line, as it would for any C string reader.
  const size_t nul = line->find('\0');
  if (nul != std::string::npos) line->resize(nul);
  line->resize(trimLineEnd(*line).size());
  return true;
}

bool TextLines::next(std::string* line) {
  if (at_ >= text_.size()) return false;
  size_t end = text_.find('\n', at_);
  end = end == std::string_view::npos ? text_.size() : end + 1;
  std::string_view text = text_.substr(at_, end - at_);
  at_ = end;
  // With no NUL in the text, find gives npos and substr keeps the whole line.
  text = text.substr(0, text.find('\0'));
  line->assign(trimLineEnd(text));
  return true;
}

std::string_view trimLineEnd(std::string_view line) {
  while (!line.empty() && static_cast<signed char>(line.back()) <= 32) line.remove_suffix(1);
  return line;
}

bool isCommentLine(std::string_view line) {
  return line.empty() || line.front() == '*';
}

std::string reportFileName(std::string_view path) {
  return std::string(path.substr(0, path.find('.'))) + ".msg";
}

std::string metadataFileName(std::string_view path) {
  std::string name(path);
  if (path.find('.') == std::string_view::npos) name += ".mtx";
  return name;
}

// ---- Lines

bool parseFieldLine(std::string_view line, FieldDefinition* out) {
  size_t commas[5];
  int found = 0;
  // Only the first five commas split the line, so any later comma stays in the raw-length tag:
  // "95,RawLen,LENGTH,0,0,96,x" gives rawLengthTag "96,x".
  for (size_t i = 0; i < line.size() && found < 5; ++i) {
    if (line[i] == ',') commas[found++] = i;
  }
  if (found < 3) return false;
  auto between = [&](size_t from, size_t to) { return line.substr(from, to - from); };
  FieldDefinition f;
  f.tag = between(0, commas[0]);
  f.name = between(commas[0] + 1, commas[1]);
  if (f.tag.empty() || f.name.empty()) return false;
  f.type = typeCodeFromKeyword(between(commas[1] + 1, commas[2]));
  // The flags field runs to the fourth comma or, with only three, to the end of the line.
  // "35,MsgType,STRING,4" gives flags 4 and flags2 0.
  f.flags = lowByteOfDecimal(between(commas[2] + 1, found > 3 ? commas[3] : line.size()));
  if (found > 3)
    f.flags2 = lowByteOfDecimal(between(commas[3] + 1, found > 4 ? commas[4] : line.size()));
  if (found > 4) f.rawLengthTag = line.substr(commas[4] + 1);
  *out = std::move(f);
  return true;
}

bool parseRepeatLine(std::string_view line, RepeatDefinition* out) {
  const size_t first = line.find(',');
  if (first == std::string_view::npos) return false;
  std::vector<std::string_view> fields;
  std::string_view rest = line.substr(first + 1);
  for (;;) {
    const size_t comma = rest.find(',');
    // For the last field, comma is npos and substr takes the rest of the line. "A," therefore
    // yields one empty field.
    fields.push_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // A comma at the very end of the line opens no field.
  if (fields.size() > 1 && fields.back().empty()) fields.pop_back();
  RepeatDefinition r;
  r.messageType = line.substr(0, first);
  // Fields the line lacks come out as empty strings. "X,1" has an empty firstTag and groupName and
  // no items.
  auto field = [&](size_t i) { return i < fields.size() ? std::string(fields[i]) : std::string(); };
  r.countTag = field(0);
  r.firstTag = field(1);
  r.groupName = field(2);
  for (size_t i = 3; i < fields.size(); ++i) r.items.emplace_back(fields[i]);
  *out = std::move(r);
  return true;
}

// ---- Writer

MetadataWriter::MetadataWriter() : names_(1, '\0'), unicode_(1, u'\0') {}

int32_t MetadataWriter::storeDefinitionText(std::string_view text, int32_t* unicodeOffset) {
  // The offset is taken before appending, so it points at the first byte of this text. The empty
  // text at index 0 makes every stored text start above 0.
  const auto offset = static_cast<int32_t>(names_.size());
  *unicodeOffset = static_cast<int32_t>(unicode_.size());
  if (!text.empty()) {
    names_.insert(names_.end(), text.begin(), text.end());
    names_.push_back('\0');
    // Each byte widens as an unsigned value to one 16-bit unit, so byte 0xE9 becomes unit 0x00E9.
    // No multi-byte decoding is done.
    for (char c : text) unicode_.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    unicode_.push_back(u'\0');
  }
  return offset;
}

int64_t MetadataWriter::storeUnicodeText(std::string_view text) {
  // Unlike storeDefinitionText, an empty text still gets its terminating zero unit, so its offset
  // names an empty string of its own.
  const auto offset = static_cast<int64_t>(unicode_.size());
  for (char c : text) unicode_.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  unicode_.push_back(u'\0');
  return offset;
}

void MetadataWriter::addField(const FieldDefinition& field) {
  TagEntry e{};
  e.nameOffset = storeDefinitionText(field.name, &e.nameUnicodeOffset);
  e.tagOffset = storeDefinitionText(field.tag, &e.tagUnicodeOffset);
  // Only the Unicode offset of the raw-length tag is kept. Without one, the value-initialized
  // entry leaves it 0.
  if (!field.rawLengthTag.empty()) storeDefinitionText(field.rawLengthTag, &e.rawLenUnicodeOffset);
  e.type = static_cast<int8_t>(field.type);
  e.flags = field.flags;
  e.flags2 = field.flags2;
  entries_.push_back(e);
}

bool MetadataWriter::addRepeat(const RepeatDefinition& repeat, std::string* problem) {
  if (repeat.messageType.size() > kMaxMessageType) {
    if (problem) {
      *problem = "message type " + repeat.messageType + " is longer than " +
                 std::to_string(kMaxMessageType) + " characters";
    }
    return false;
  }
  RepeatEntry e{};
  // The entry was zero-initialized and at most 7 bytes are copied here, so the message type always
  // ends with a zero byte.
  std::memcpy(e.messageType, repeat.messageType.data(), repeat.messageType.size());
  // Offsets past 32 bits only arise in files that build() refuses, so narrowing here is safe.
  e.countTagOffset = static_cast<int32_t>(storeUnicodeText(repeat.countTag));
  e.firstTagOffset = static_cast<int32_t>(storeUnicodeText(repeat.firstTag));
  e.groupNameOffset = static_cast<int32_t>(storeUnicodeText(repeat.groupName));
  // Items are stored back to back, each ending in a zero unit, and one extra zero closes the list:
  // items "A","B" become A 0 B 0 0.
  e.itemsOffset = static_cast<int32_t>(unicode_.size());
  for (const std::string& item : repeat.items) storeUnicodeText(item);
  unicode_.push_back(u'\0');
  repeats_.push_back(e);
  return true;
}

bool MetadataWriter::build(std::vector<uint8_t>* file, std::string* problem,
                           int64_t maxBytes) const {
  // The +1 counts the closing NUL that names_ leaves out. The Unicode area likewise gets one extra
  // unit, and each unit is 2 bytes.
  const int64_t namesBytes = static_cast<int64_t>(names_.size()) + 1;
  const int64_t unicodeBytes = 2 * (static_cast<int64_t>(unicode_.size()) + 1);
  const int64_t namesOffset = kHeaderSize + kTagEntrySize * static_cast<int64_t>(entries_.size());
  const int64_t unicodeOffset = namesOffset + namesBytes;
  const int64_t repeatOffset = unicodeOffset + unicodeBytes;
  const int64_t total = repeatOffset + kRepeatEntrySize * static_cast<int64_t>(repeats_.size());
  // The size is checked in 64 bits before any offset is narrowed to int32_t below. With the
  // default limit, every header offset therefore fits.
  if (total > maxBytes) {
    if (problem) {
      *problem = "the metadata would be " + std::to_string(total) +
                 " bytes, more than its 32-bit offsets can address (" + std::to_string(maxBytes) +
                 ")";
    }
    return false;
  }

  // The image is zero-filled, so the closing NUL of the names area and the closing unit of the
  // Unicode area need no writes.
  file->assign(static_cast<size_t>(total), 0);
  uint8_t* out = file->data();
  MetadataHeader h{};
  h.headerLength = kHeaderSize;
  h.maxVars = static_cast<int32_t>(entries_.size());
  h.namesOffset = static_cast<int32_t>(namesOffset);
  h.unicodeOffset = static_cast<int32_t>(unicodeOffset);
  h.repeatOffset = static_cast<int32_t>(repeatOffset);
  h.repeatCount = static_cast<int32_t>(repeats_.size());
  encodeHeader(h, out);
  for (size_t i = 0; i < entries_.size(); ++i) {
    encodeTagEntry(entries_[i], out + kHeaderSize + i * kTagEntrySize);
  }
  std::memcpy(out + namesOffset, names_.data(), names_.size());  // closing NUL already zero
  uint8_t* units = out + unicodeOffset;
  for (size_t i = 0; i < unicode_.size(); ++i) {
    // Units are written low byte first, so the file's byte order does not depend on the host.
    units[2 * i] = static_cast<uint8_t>(unicode_[i]);
    units[2 * i + 1] = static_cast<uint8_t>(unicode_[i] >> 8);
  }
  for (size_t i = 0; i < repeats_.size(); ++i) {
    encodeRepeatEntry(repeats_[i], out + repeatOffset + i * kRepeatEntrySize);
  }
  return true;
}

// ---- Compiling

Compilation compileDefinitions(LineSource& definitions, LineSource& repeats, int64_t maxBytes) {
  Compilation out;
  std::string line;
  while (definitions.next(&line)) {
    ++out.definitionLines;
    FieldDefinition field;
    // The comment test comes first, so a '*' line is never parsed. An invalid line is counted and
    // skipped without stopping the read.
    if (isCommentLine(line)) {
      ++out.comments;
    } else if (parseFieldLine(line, &field)) {
      out.writer.addField(field);
    } else {
      ++out.invalid;
    }
  }
  int repeatLine = 0;
  while (repeats.next(&line)) {
    // Comment lines and comma-less lines are counted too, so the number in a rejection message is
    // the line's position in the file.
    ++repeatLine;
    RepeatDefinition repeat;
    // A line without any comma has no message type field and gives no entry.
    if (isCommentLine(line) || !parseRepeatLine(line, &repeat)) continue;
    std::string problem;
    if (!out.writer.addRepeat(repeat, &problem)) {
      out.rejected.push_back("Repeating definitions line " + std::to_string(repeatLine) +
                             " rejected: " + problem);
    }
  }
  // With no field or any rejection, build is not called. The image stays empty and tooLarge stays
  // empty.
  if (out.writer.fieldCount() > 0 && out.rejected.empty() &&
      !out.writer.build(&out.image, &out.tooLarge, maxBytes)) {
    // Clearing the image keeps built() false whenever build reports the file too large.
    out.image.clear();
  }
  return out;
}

}  // namespace mtx
