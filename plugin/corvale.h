// corvale - the plug-in's front door: the exported entry point, the parser factory and its two
// classes ("FIX", "FIXONLY") with one shared callback table, the per-instance ParserContext, the
// parse and write callbacks, the message statistics with their timer, and the 16-bit string
// helpers.
//
// Ownership. A ParserContext belongs to one parser instance; the broker never uses one context on
// two threads at once, so contexts take no lock. The context owns iText, iOutBuffer, the iRepeat
// chain and the spare frames; resetContext makes the chain's frames spares, and keeps iText,
// grown as needed, iOutBuffer and the spares for the next message; cpiDeleteContext frees
// everything. iText and iOutBuffer come from std::malloc / std::calloc / std::realloc and are
// released with std::free; frames go back to the spares with freeRepeatFrames and are freed with
// deleteSpareFrames (fixsub.h).
//
// Process-wide state (this module): the statistics counters and contextCount (statistics.h).
#ifndef CORVALE_PLUGIN_CORVALE_H
#define CORVALE_PLUGIN_CORVALE_H

#include <cstdint>

#include "brokerapi.h"
#include "statistics.h"

struct RepeatFrame;  // one open repeating group (fixsub.h)
namespace mtx {
class MetadataImage;  // one level's metadata (mtx/mtx.h)
}

// Sizes of the fixed text fields of the context, terminating zero included.
constexpr int kFixMsgTypeSize = 32;
constexpr int kFixLevelSize = 32;
constexpr int kRootNameSize = 33;
constexpr int kMessageSetSize = 33;

// The length of the CheckSum trailer: "10=", three characters, SOH.
constexpr int kTrailerLength = 7;
// The code page of the plug-in's own single-byte texts, and of messages without CodedCharSetId.
constexpr int kDefaultCodePage = 437;

// iMsgType values.
constexpr int32_t kMsgTypeNew = -1;
constexpr int32_t kMsgTypeFix = 0;
constexpr int32_t kMsgTypeManagement = 1;

// One record per parser instance, zero-filled at creation and at the start of every parse and
// write. Positions in iText count 16-bit characters; positions in byte buffers count bytes.
struct ParserContext {
  const uint8_t* iBuffer;  // the message's first byte in the broker's buffer (pointer + offset);
                           // byte i is character i of iText
  uint8_t* iOutBuffer;     // the writer's body buffer, kept from one write to the next; or null
  char16_t* iText;         // the message as iSize + 1 characters, the last one zero; tags and
                           // values are terminated in place; owned, kept by resetContext for
                           // the next message and freed with the context
  int32_t iTextCapacity;   // characters allocated at iText
  char16_t* iLastTag;      // tag text of the last item parsed; points into iText
  char16_t* iLastValue;    // value text of the last item parsed; points into iText
  int32_t iLastType;       // data type code of the last item parsed
  int32_t iSize;           // message length; minus the trailer once the framing is checked
  int32_t iOutSize;        // allocated size of iOutBuffer
  int32_t iIndex;          // parsing: position in iText (0 <= iIndex <= iSize);
                           // writing: next write position in iOutBuffer
  int32_t iRemaining;      // writing: bytes still free in iOutBuffer
  unsigned char iChar;     // the character at iIndex as one code page 437 byte
  int32_t plainBytes;      // 1 when every byte of the message is plain (printable ASCII or
                           // SOH), as the conversion found; byteSum then holds their sum
  uint32_t byteSum;        // sum of the message's bytes, had while converting them
  int64_t iStartTime;      // timer counter reading at the start of the current callback
  int64_t parseTicks;      // timer counts spent in this message's parse callbacks
  int32_t pendingInTags;   // items parsed in the current callback, not yet in inTagCount
  int32_t slotHeld;        // 1 while the context holds heldSlot for its message
  int32_t heldSlot;        // metadata slot of the message's level (valid while slotHeld)
  const mtx::MetadataImage* heldImage;  // heldSlot's image (valid while slotHeld)
  int32_t iError;                       // 1 once an error has been raised for this message
  int32_t iRaised;                      // 1 from a raise until the callback's guard has seen it
  int32_t iMsgType;                     // kMsgTypeNew, kMsgTypeFix or kMsgTypeManagement
  int32_t iCodePage;           // coded character set id of the message bytes (437 by default)
  int32_t iNotFixOnly;         // 1 for the class "FIX", 0 for "FIXONLY"
  RepeatFrame* iRepeat;        // innermost open repeating group; owned chain
  CciElement* currentElement;  // folder receiving the next elements; null once fully parsed
  CciElement* iRootElement;    // the parser's root element
  char iFixMsgType[kFixMsgTypeSize];  // FIX message type, code page 437, zero-terminated
  char iFixLevel[kFixLevelSize];      // BeginString without its dots (FIX42), names the metadata
  char iRootName[kRootNameSize];      // name of the parser's root element, code page 437
  char iMessageSet[kMessageSetSize];  // MessageSet property; "SYSTMGMT" marks management

  // Embedded messages being parsed around iIndex (0 in the message itself).
  int32_t iEmbeddedDepth;
  // 1 once this message's level turned out to have no metadata: asked for again only while
  // tracing, and not logged again.
  int32_t iNoMetadata;
  // This context's lane of the parse counters, lent for the context's life; kept by resetContext.
  CounterLane* counterLane;
  // plainTagNumber of iLastTag (-1 when not plain); read only while iLastTag is set.
  int32_t iLastTagNumber;
  // Frames of closed groups, for the groups to come, and how many; an owned chain through next,
  // kept by resetContext and freed with the context.
  RepeatFrame* iSpareFrames;
  int32_t iSpareFrameCount;
};

// ---- Entry point and callbacks ---------------------------------------------------------------
extern "C" CCI_EXPORT CciFactory* bipGetParserFactory(void);
extern CpiFunctionTable parserFunctionTable;  // shared by both classes; lives with the library

// Called by the broker once per parser instance; returns a zero-filled context (iMsgType -1), or
// null when it cannot be allocated.
CciContext* cpiCreateContext(CciParser* parser);
// Called by the broker when the instance ends; frees everything the context holds.
void cpiDeleteContext(CciParser* parser, CciContext* context);
// Called once per message; takes the bit stream over from offset on; returns the message length.
int cpiParseBuffer(CciParser* parser, CciContext* context, int offset);
// Called while the broker walks to an incomplete part of the tree; parse until it is known.
void cpiParseFirstChild(CciParser* parser, CciContext* context, CciElement* element);
void cpiParseLastChild(CciParser* parser, CciContext* context, CciElement* element);
void cpiParseLeftSibling(CciParser* parser, CciContext* context, CciElement* element);
void cpiParseRightSibling(CciParser* parser, CciContext* context, CciElement* element);
// Called to have the tree attached to the parser written; returns the output stream's size.
int cpiWriteBuffer(CciParser* parser, CciContext* context);
// Slot 15: reads nothing, returns 1.
unsigned char alwaysTrue(void);

// Frees what the context holds for one message and zero-fills it; the text buffer, the writer's
// body buffer, the spare frames and the counter lane stay.
void resetContext(ParserContext* context);

const char* corvaleVersion();

// ---- Statistics (statistics.h) ----------------------------------------------------------
// Counts one parsed item. The count reaches inTagCount when the callback ends (InTagsScope), so
// that parser threads do not write one shared counter per item.
inline void countInTag(ParserContext* context) {
  ++context->pendingInTags;
}
// Adds the callback's items to inTagCount when the callback ends, normally or by an exception.
class InTagsScope {
 public:
  explicit InTagsScope(ParserContext* context) : context_(context) {}
  ~InTagsScope() {
    if (context_->pendingInTags != 0)
      inTagCount.add(context_->counterLane, context_->pendingInTags);
    context_->pendingInTags = 0;
  }
  InTagsScope(const InTagsScope&) = delete;
  InTagsScope& operator=(const InTagsScope&) = delete;

 private:
  ParserContext* context_;
};

// ---- 16-bit string helpers -------------------------------------------------------------------
// Inline: the codec calls them for items and group checks, too often for a call each.

// 1 for 9 to 13 and 32.
inline int isUcsSpace(char16_t c) {
  return (c >= 9 && c <= 13) || c == 32 ? 1 : 0;
}

// Copies up to and with the zero.
inline void ucsCopy(char16_t* destination, const char16_t* source) {
  while ((*destination++ = *source++) != 0) {
  }
}

inline int ucsLength(const char16_t* text) {
  int length = 0;
  while (text[length] != 0) ++length;
  return length;
}

// The unsigned difference of the first mismatch.
inline int ucsCompare(const char16_t* a, const char16_t* b) {
  while (*a != 0 && *a == *b) {
    ++a;
    ++b;
  }
  return static_cast<int>(static_cast<uint16_t>(*a)) - static_cast<int>(static_cast<uint16_t>(*b));
}

#endif  // CORVALE_PLUGIN_CORVALE_H
