// fixsub - the FIX message codec: the scanner and framing check, the tree builder with repeating
// groups, raw data and multiple-value strings, and the writer that turns a tree back into a FIX
// message with computed BodyLength and CheckSum.
//
// State: none of its own beyond the ParserContext it is given; the metadata comes from the cache
// (metadata.h), every slot taken is released when the step that took it ends. The scanner works
// in place on iText (tags and values are terminated there, never copied) and never reads outside
// [0, iSize] of iText or outside the message bytes.
#ifndef CORVALE_PLUGIN_FIXSUB_H
#define CORVALE_PLUGIN_FIXSUB_H

#include <cstdint>
#include <memory>
#include <string>

#include "brokerapi.h"
#include "corvale.h"
#include "mtx/mtx.h"

// One open repeating group; the chain runs from the innermost group outwards.
//
// A group stays open across parse steps, but each step gives its metadata slot back, so the
// level may be flushed and its image freed while the group is open; and the tag that opened it
// may have been cut from an embedded message's copy of the text, freed when that message ends.
// A frame therefore owns copies of every text it points to.
//
// A closed group's frame goes to the context's spares and opens a later group, of this message
// or the next: most messages open groups, and a frame made and freed for each cost more than the
// rest of the group's work. A spare keeps the room of its texts but not the set of items, so
// that a spare never keeps a flushed image's data alive.
struct RepeatFrame {
  RepeatFrame* next;             // the enclosing open group, or null; the next spare frame
  int32_t entryIndex;            // the RepeatEntry that opened the group
  const char16_t* groupName;     // the entry's group name, in texts
  const char16_t* startTag;      // tag text of the item that opened the group, in startTagText
  const char16_t* allowedItems;  // the entry's "a\0b\0\0" list, in texts; empty when items
                                 // holds every item
  std::shared_ptr<const mtx::GroupItems> items;  // the allowed items by number
  char16_t startTagText[8];                      // at most six digits and a zero
  std::u16string texts;  // the group name and its zero, then the allowed-items list
};

// Converts the message bytes [start, end) of iBuffer into the same positions of iText in
// iCodePage. Raises 0xCFFF0022 when the code page does not give one character per byte.
void convertMessageText(ParserContext* context, int32_t start, int32_t end);
// The whole message converted the same way, without raising: false when the code page does not
// give one character per byte (iText then holds what was converted, zeros elsewhere).
bool tryConvertMessageText(ParserContext* context);

// Scanner. What steps through the text of one item is written once, for both kinds of step:
// kTraced writes the trace lines of every step and steps one character at a time, so that each
// character shows; the untraced kind writes none and takes the fast paths. parseNextItem chooses
// the kind once per item; the production build has only the untraced kind.
template <bool kTraced>
void advance(ParserContext* context);
template <bool kTraced>
void goToDelimiter(ParserContext* context, unsigned char delimiter);
template <bool kTraced>
int isolateTag(ParserContext* context, int32_t* number = nullptr);
template <bool kTraced>
int isolateData(ParserContext* context);
int calcCheckSum(const uint8_t* bytes, int32_t length);
void validateCheckSum(ParserContext* context);
void checkMessageFormat(ParserContext* context);

// Tree builder (one item per call).
void parseNextItem(CciParser* parser, ParserContext* context);
template <bool kTraced>
void parseElement(CciParser* parser, ParserContext* context, int slot);
CciElement* createHeaderElement(CciParser* parser, ParserContext* context, const char16_t* name);
void finishHeaderElement(ParserContext* context);
void createVariableLengthElement(CciParser* parser, ParserContext* context, const char16_t* name,
                                 int32_t nameLength, const char16_t* value, int length);
// 0 when tag (whose plainTagNumber is tagNumber) belongs to the innermost open group, -1 when not
// or when no group is open.
int isGroupMember(const ParserContext* context, const char16_t* tag, int32_t tagNumber);
// Unlinks every frame of the iRepeat chain and makes it a spare, without closing its folder.
void freeRepeatFrames(ParserContext* context);
// Frees the spare frames.
void deleteSpareFrames(ParserContext* context);
// Gives back the metadata slot the context holds for its message, if any.
void releaseContextSlot(ParserContext* context);

// Raw data and multiple-value strings.
template <bool kTraced>
void processRawData(CciParser* parser, ParserContext* context, const char16_t* name, uint8_t flags,
                    int slot);
void insertMultiStr(CciParser* parser, ParserContext* context, const char16_t* name,
                    const char16_t* start, const char16_t* end);

// Writer. The body buffer iOutBuffer is allocated with malloc and grows with realloc; the context
// keeps it for its next write, which takes it again when it has the size that write starts with.
// Size of the header buffer: "8=", the level, SOH, "9=", the body length, SOH and a zero.
constexpr int kOutputHeaderSize = 64;
// Writes the tree below iRootElement as one FIX message to the parser's output stream (header,
// then body and trailer); returns the bytes appended. Raises 0xCFFF0016 (no metadata for the
// level) and 0xCFFF0015 (a name that is no field) before anything is appended.
int createOutputMessage(CciParser* parser, ParserContext* context);
// A first estimate of the bytes that the chain from element (and everything below it) needs;
// made while tracing only, to size the first buffer.
int calcOutputSize(CciElement* element);
// Fills header (kOutputHeaderSize bytes) with "8=", the level, SOH and "9=" in iCodePage; sets
// iFixLevel; moves currentElement past BeginString and BodyLength.
void createHeader(ParserContext* context, char* header);
namespace mtx {
class MetadataImage;
}
// The TagEntry of an element name ("FX" and digits: by tag), or -1.
int lookupVariable(const char16_t* name, const mtx::MetadataImage& image);

const char* fixsubVersion();

#endif  // CORVALE_PLUGIN_FIXSUB_H
