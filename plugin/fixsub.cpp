// fixsub - the FIX message codec (see fixsub.h for the contract).
//
// Parsing works on one message held in the ParserContext: iBuffer (the bytes as received), iText
// (the same message as 16-bit characters, one per byte, plus a zero) and iIndex, which only moves
// forward. Tags and values are cut out of iText in place by writing a zero over the "=" or the SOH
// that ends them; the pointers the builder keeps (iLastTag, iLastValue) point there and live until
// the context is reset. The elements belong to the broker, which copies every value it is given.
#include "fixsub.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "metadata.h"
#include "mtx/mtx.h"
#include "parsubs.h"
#include "trace.h"

namespace {

#if CORVALE_DIAGNOSTIC
const char kFixsubVersion[] = "Fixsub V1.0 Debug Version (" __DATE__ " " __TIME__ ")";
#else
const char kFixsubVersion[] = "Fixsub V1.0 Release Version(" __DATE__ " " __TIME__ ")";
#endif

constexpr char kSourceFile[] = "fixsub";
constexpr unsigned char kSoh = 0x01;
// Characters of a BeginString value kept for the FIX level (dots are not kept).
constexpr int kMaxLevelCharacters = 63;
// A tag is at most this many digits.
constexpr int kMaxTagLength = 6;
// Spare room after the copies of an embedded message or of raw data made into text, in bytes
// (and in characters for the character copy).
constexpr int kCopyMargin = 256;
// Embedded messages parsed inside one another. Real FIX nests one level (a message carried in
// another, as XmlData or an EncodedText that is itself a message) and rarely two; three leave
// room for that with a level to spare. Each level holds a copy of its data (a byte and a
// character per byte) and a stack frame of the parse, so a fixed limit keeps a hostile message's
// memory linear in its size and its stack small.
constexpr int kMaxEmbeddedDepth = 3;

}  // namespace

// ---- Scanner --------------------------------------------------------------------------------

namespace {

// Reads a decimal number the way atoi does: leading blanks, one sign, digits up to the first
// other character; no digits give 0. Saturates instead of overflowing.
int32_t decimalValue(const char* text) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > std::numeric_limits<int32_t>::max()) {
      value = std::numeric_limits<int32_t>::max();
      break;
    }
  }
  return static_cast<int32_t>(negative ? -value : value);
}

// Where a conversion of message bytes failed: the position of the run that the broker refused,
// or of the first byte outside ASCII in a run that gave fewer characters than bytes.
struct ConversionFault {
  int32_t at;
  bool refused;
};

// Widens every byte to a character and sums the bytes; true when every byte was plain, as in
// almost every FIX message, so that nothing is left to convert. The sum is the CheckSum's, had on
// the way: the message is read once for both.
bool widenAllPlain(const uint8_t* bytes, char16_t* characters, int32_t count, uint32_t& sum) {
  int32_t i = 0;
  uint32_t total = 0;
  unsigned other = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i first = _mm_set1_epi8(0x20);
  const __m128i span = _mm_set1_epi8(0x5E);
  const __m128i soh = _mm_set1_epi8(kSoh);
  __m128i outside = zero;
  __m128i sums = zero;
  for (; i + 16 <= count; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(characters + i), _mm_unpacklo_epi8(v, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(characters + i + 8), _mm_unpackhi_epi8(v, zero));
    sums = _mm_add_epi64(sums, _mm_sad_epu8(v, zero));
    // Non-zero where the byte is neither printable ASCII (below 0x20 wraps round above it) nor SOH.
    const __m128i unprintable = _mm_subs_epu8(_mm_sub_epi8(v, first), span);
    outside = _mm_or_si128(outside, _mm_andnot_si128(_mm_cmpeq_epi8(v, soh), unprintable));
  }
  total = static_cast<uint32_t>(_mm_cvtsi128_si32(sums)) +
          static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
  other = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(outside, zero))) != 0xFFFF;
#endif
  for (; i < count; ++i) {
    const uint8_t byte = bytes[i];
    characters[i] = byte;
    total += byte;
    other |= static_cast<unsigned>(!plainByte(byte));
  }
  sum = total;
  return other == 0;
}

// The conversion for a code page whose plain bytes widen to themselves: those are widened here,
// and only the runs of other bytes are given to the broker. False when the broker reports any
// problem with a run: the caller then converts the message the general way, which raises the
// error exactly as it always has.
bool convertPlainRuns(int codePage, const uint8_t* bytes, char16_t* characters, int32_t count) {
  int32_t position = 0;
  while (position < count) {
    int32_t plainEnd = position;
    while (plainEnd < count && plainByte(bytes[plainEnd])) ++plainEnd;
    for (int32_t i = position; i < plainEnd; ++i) characters[i] = bytes[i];
    position = plainEnd;
    if (position == count) break;
    if (bytes[position] == 0) {
      characters[position++] = 0;
      continue;
    }
    int32_t runEnd = position + 1;
    while (runEnd < count && bytes[runEnd] != 0 && !plainByte(bytes[runEnd])) ++runEnd;
    const int32_t runLength = runEnd - position;
    int rc = 0;
    const int converted = cciMbsToUcs(&rc, reinterpret_cast<const char*>(bytes + position),
                                      characters + position, runLength, codePage);
    if (rc != 0 || converted != runLength) return false;
    position = runEnd;
  }
  return true;
}

// Converts count bytes into count characters at the same positions, in codePage. The broker's
// conversion stops after a zero unit, so the bytes are converted run by run between zero bytes;
// a zero byte becomes a zero character. A code page that does not give exactly one character per
// byte (a multi-byte one, with text outside ASCII) cannot be scanned by position: that is a fault.
// When every byte is plain, byteSum (if given) receives their sum; otherwise it is left alone.
std::optional<ConversionFault> tryConvertBytes(int codePage, const uint8_t* bytes,
                                               char16_t* characters, int32_t count,
                                               std::optional<uint32_t>* byteSum = nullptr) {
  if (plainBytesWiden(codePage)) {
    uint32_t sum = 0;
    if (widenAllPlain(bytes, characters, count, sum)) {
      if (byteSum != nullptr) *byteSum = sum;
      return std::nullopt;
    }
    if (convertPlainRuns(codePage, bytes, characters, count)) return std::nullopt;
  }
  int32_t position = 0;
  while (position < count) {
    if (bytes[position] == 0) {
      characters[position++] = 0;
      continue;
    }
    const void* zero = std::memchr(bytes + position, 0, static_cast<size_t>(count - position));
    int32_t runEnd =
        zero != nullptr ? static_cast<int32_t>(static_cast<const uint8_t*>(zero) - bytes) : count;
    int32_t runLength = runEnd - position;
    int rc = 0;
    int converted = cciMbsToUcs(&rc, reinterpret_cast<const char*>(bytes + position),
                                characters + position, runLength, codePage);
    if (rc != 0) return ConversionFault{position, true};
    if (converted != runLength) {
      // Name the first byte outside ASCII: where the characters begin to span several bytes.
      int32_t at = position;
      while (at < runEnd && bytes[at] < 0x80) ++at;
      return ConversionFault{at == runEnd ? position : at, false};
    }
    position = runEnd;
  }
  return std::nullopt;
}

// tryConvertBytes, raised as an error of the message. offset is the position of bytes[0] in the
// message, for the error text.
void convertBytes(ParserContext* context, const uint8_t* bytes, char16_t* characters, int32_t count,
                  int32_t offset, std::optional<uint32_t>* byteSum = nullptr) {
  const std::optional<ConversionFault> fault =
      tryConvertBytes(context->iCodePage, bytes, characters, count, byteSum);
  if (!fault) return;
  const int32_t at = offset + fault->at;
  if (fault->refused) {
    raiseError(context, ErrorPhase::Parse, kSourceFile, __LINE__, "convertMessageText",
               FIXERR_MULTIBYTE_CODE_PAGE, {context->iCodePage, at},
               "Unable to convert the message bytes from code page %d at offset (%d)\n",
               context->iCodePage, at);
  }
  raiseError(context, ErrorPhase::Parse, kSourceFile, __LINE__, "convertMessageText",
             FIXERR_MULTIBYTE_CODE_PAGE, {context->iCodePage, at},
             "Code page %d gives fewer characters than bytes for the message bytes at "
             "offset (%d): a FIX message must be in a single-byte code page\n",
             context->iCodePage, at);
}

}  // namespace

void convertMessageText(ParserContext* context, int32_t start, int32_t end) {
  TRACE(traceSwitch(traceModule), "PLUGIN: -> convertMessageText() start=%d end=%d\n", start, end);
  if (context->iBuffer != nullptr && context->iText != nullptr && start < end) {
    // The sum of the whole message's bytes serves the CheckSum's check.
    const bool whole = start == 0 && end == context->iSize;
    std::optional<uint32_t> sum;
    convertBytes(context, context->iBuffer + start, context->iText + start, end - start, start,
                 whole ? &sum : nullptr);
    if (sum) {
      context->byteSum = *sum;
      context->plainBytes = 1;
    }
  }
  TRACE(traceSwitch(traceModule), "PLUGIN: <- convertMessageText()\n");
}

bool tryConvertMessageText(ParserContext* context) {
  if (context->iBuffer == nullptr || context->iText == nullptr || context->iSize <= 0) return true;
  return !tryConvertBytes(context->iCodePage, context->iBuffer, context->iText, context->iSize);
}

namespace {

// One step of the scanner: onto the next character, read as code page 437. It works on the
// position it is given, so that the loops below can step on local copies of iIndex and iChar.
// A traced step shows itself as a call of advance().
template <bool kTraced>
[[gnu::always_inline]] inline void stepOnce(const char16_t* text, int32_t size, int32_t& index,
                                            unsigned char& c) {
  TRACE(kTraced && traceSwitch(traceModule), "PLUGIN: -> advance() iIndex=%d\n", index);
  if (index != size) {
    ++index;
    if (index != size) c = charTo437(text[index]);
  }
  TRACE(kTraced && traceSwitch(traceModule), "PLUGIN: <- advance() iIndex=%d\n", index);
}

// Steps over printable ASCII up to the first other character, which it steps onto and converts,
// eight characters at a time where it can. Printable ASCII stands for itself in code page 437, so
// a delimiter outside it (SOH) cannot be among such characters. Only within the message's
// characters; what is left is for the one-step loop.
[[gnu::always_inline]] inline void skipPrintable([[maybe_unused]] const char16_t* text,
                                                 [[maybe_unused]] int32_t size,
                                                 [[maybe_unused]] unsigned char delimiter,
                                                 [[maybe_unused]] int32_t& index,
                                                 [[maybe_unused]] unsigned char& c) {
#if defined(__SSE2__)
  if (delimiter < 0x20 || delimiter > 0x7E) {
    const __m128i first = _mm_set1_epi16(0x20);
    const __m128i span = _mm_set1_epi16(0x5E);
    const __m128i zero = _mm_setzero_si128();
    while (c != delimiter && index + 9 <= size) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + index + 1));
      // Zero where the unit is printable ASCII (below 0x20 wraps round to above it).
      const __m128i outside = _mm_subs_epu16(_mm_sub_epi16(v, first), span);
      const unsigned plain =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(outside, zero)));
      if (plain == 0xFFFF) {
        index += 8;
        c = static_cast<unsigned char>(text[index]);
        continue;
      }
      const int run = __builtin_ctz(~plain) / 2;  // printable units before the first other one
      index += run;
      if (run != 0) c = static_cast<unsigned char>(text[index]);
      ++index;
      c = charTo437(text[index]);
    }
  }
#endif
}

}  // namespace

template <bool kTraced>
void advance(ParserContext* context) {
  stepOnce<kTraced>(context->iText, context->iSize, context->iIndex, context->iChar);
}

template <bool kTraced>
void goToDelimiter(ParserContext* context, unsigned char delimiter) {
  TRACE(kTraced && traceSwitch(traceModule),
        "PLUGIN: -> goToDelimiter() delimiter=0x%x iIndex=%d\n", delimiter, context->iIndex);
  // The steps run on local copies of iIndex and iChar: this loop runs for every character of
  // every value, and stepping the context's own fields would make the compiler read them again on
  // each step (a store to iChar could be a store to any of them).
  int32_t index = context->iIndex;
  const int32_t size = context->iSize;
  const char16_t* text = context->iText;
  unsigned char c = context->iChar;
  // A traced step shows every character it passes, so only an untraced one may skip a run.
  if constexpr (!kTraced) skipPrintable(text, size, delimiter, index, c);
  // The delimiter is tested once before the loop and then after each step, not before each: the
  // compiler makes the shorter loop of this shape.
  if (c != delimiter) {
    while (index != size) {
      stepOnce<kTraced>(text, size, index, c);
      if (c == delimiter) break;
    }
  }
  context->iIndex = index;
  context->iChar = c;
  TRACE(kTraced && traceSwitch(traceModule), "PLUGIN: <- goToDelimiter() iIndex=%d\n",
        context->iIndex);
}

namespace {

// The common tag, one to six ASCII digits and "=", isolated in one pass over the characters as the
// checking steps of isolateTag would isolate it; false, with nothing changed, for anything else,
// which those steps then take (and refuse where they must).
bool isolateTagInOnePass(ParserContext* context, int& length, int32_t* number) {
  const int32_t start = context->iIndex;
  const int32_t size = context->iSize;
  char16_t* text = context->iText;
  // Only from a character that stands for itself, as every ASCII digit does in code page 437.
  if (start == size || text[start] != context->iChar) return false;
  const int32_t limit = size - start > kMaxTagLength ? start + kMaxTagLength : size;
  int32_t index = start;
  int32_t value = 0;
  for (; index < limit && static_cast<char16_t>(text[index] - u'0') <= 9; ++index)
    value = value * 10 + (text[index] - u'0');
  if (index == start || index == size || text[index] != u'=') return false;
  length = index - start;
  if (number != nullptr) *number = text[start] == u'0' && length > 1 ? -1 : value;
  text[index++] = 0;
  context->iIndex = index;
  context->iChar = index != size ? charTo437(text[index]) : static_cast<unsigned char>('=');
  return true;
}

}  // namespace

template <bool kTraced>
int isolateTag(ParserContext* context, int32_t* number) {
  TRACE(kTraced && traceSwitch(traceModule), "PLUGIN: -> isolateTag() iIndex=%d\n",
        context->iIndex);
  // A traced step shows every character of the tag, which the one-pass read does not.
  if constexpr (!kTraced) {
    if (int plainLength = 0; isolateTagInOnePass(context, plainLength, number)) return plainLength;
  }
  // Any other tag (one that ends the message, holds other characters, or is traced) is stepped
  // over and checked one character at a time.
  const int32_t start = context->iIndex;
  while (context->iChar != '=' && context->iIndex != context->iSize) {
    if (context->iIndex - start >= kMaxTagLength) {
      raiseError(context, ErrorPhase::Parse, kSourceFile, __LINE__, "isolateTag",
                 FIXERR_TAG_TOO_LONG, {}, "tag too long at offset %d\n", context->iIndex);
    }
    if (context->iChar < '0' || context->iChar > '9') {
      raiseError(context, ErrorPhase::Parse, kSourceFile, __LINE__, "isolateTag",
                 FIXERR_TAG_CHARACTER, {}, "Invalid character in tag at offset %d\n",
                 context->iIndex);
    }
    advance<kTraced>(context);
  }
  int length = context->iIndex - start;
  if (number != nullptr)
    *number = mtx::plainTagNumber({context->iText + start, static_cast<size_t>(length)});
  // Over the "=", or into the spare character at iSize when the tag ends the message.
  context->iText[context->iIndex] = 0;
  advance<kTraced>(context);
  TRACE(kTraced && traceSwitch(traceModule), "PLUGIN: <- isolateTag() length=%d\n", length);
  return length;
}

namespace {

// The two reads below serve a message whose every byte is plain (printable ASCII or SOH, as the
// conversion found): there every character stands for itself, so they read the message's bytes,
// several at a time, and isolate a tag or value exactly as the steps of isolateTag and
// isolateData would. Each gives false, with nothing changed, for what it does not take; the steps
// then take it (and refuse it where they must). A traced step shows every character, so only the
// untraced kind reads this way.
//
// The bytes read run past the item only into what follows it in the same buffer: the trailer's
// seven bytes follow the last item of a message, and an embedded message's copy has its margin.

// A tag of one to six digits and its "=", read as one word.
[[gnu::always_inline]] inline bool isolatePlainTag(ParserContext* context, int& length,
                                                   int32_t* number) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  const int32_t start = context->iIndex;
  const int32_t size = context->iSize;
  if (start >= size) return false;
  uint64_t word;
  std::memcpy(&word, context->iBuffer + start, sizeof word);
  // The lowest marked byte is the first "=" (a mark above it may be false).
  const uint64_t equals = word ^ (kOnes * '=');
  const uint64_t marks = (equals - kOnes) & ~equals & kHighs;
  if (marks == 0) return false;
  const int n = __builtin_ctzll(marks) / 8;
  if (n == 0 || n > kMaxTagLength || start + n >= size) return false;
  // Each byte of the tag minus "0" must be below 10: plain bytes stay below 0x80 after the
  // exclusive or, so adding 0x76 sets a byte's high bit exactly when it is 10 or more, and
  // carries into no other byte.
  const uint64_t tagBytes = (uint64_t{1} << (8 * n)) - 1;
  const uint64_t digits = word ^ (kOnes * '0');
  if (((digits + kOnes * 0x76) & kHighs & tagBytes) != 0) return false;
  // The digits, first digit highest, right-aligned with zeros before them; then pairs, fours and
  // eights of digits are combined in place.
  uint64_t value = (digits & tagBytes) << (8 * (8 - n));
  value = (value * 10 + (value >> 8)) & 0x00FF00FF00FF00FFull;
  value = (value * 100 + (value >> 16)) & 0x0000FFFF0000FFFFull;
  value = (value * 10000 + (value >> 32)) & 0xFFFFFFFFull;
  length = n;
  if (number != nullptr) *number = (word & 0xFF) == '0' && n > 1 ? -1 : static_cast<int32_t>(value);
  char16_t* text = context->iText;
  text[start + n] = 0;
  const int32_t next = start + n + 1;
  context->iIndex = next;
  context->iChar = next != size ? static_cast<unsigned char>(text[next]) : '=';
  return true;
}

// A value and the SOH that ends it; the SOH is looked for sixteen bytes at a time. Not a value
// that no SOH ends inside the message.
[[gnu::always_inline]] inline bool isolatePlainData(ParserContext* context, int& length) {
  const int32_t start = context->iIndex;
  const int32_t size = context->iSize;
  const uint8_t* bytes = context->iBuffer;
  int32_t at = start;
#if defined(__SSE2__)
  const __m128i soh = _mm_set1_epi8(kSoh);
  for (; at + 16 <= size; at += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
    const unsigned found = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, soh)));
    if (found != 0) {
      at += __builtin_ctz(found);
      break;
    }
  }
  if (at + 16 > size) {
    while (at < size && bytes[at] != kSoh) ++at;
  }
#else
  while (at < size && bytes[at] != kSoh) ++at;
#endif
  if (at >= size) return false;
  length = at - start;
  char16_t* text = context->iText;
  text[at++] = 0;
  context->iIndex = at;
  // At the end the step leaves the SOH it stood on.
  context->iChar = at != size ? static_cast<unsigned char>(text[at]) : kSoh;
  return true;
}

}  // namespace

template <bool kTraced>
int isolateData(ParserContext* context) {
  TRACE(kTraced && traceSwitch(traceModule), "PLUGIN: -> isolateData() iIndex=%d\n",
        context->iIndex);
  int32_t start = context->iIndex;
  goToDelimiter<kTraced>(context, kSoh);
  int length = context->iIndex - start;
  context->iText[context->iIndex] = 0;
  advance<kTraced>(context);
  TRACE(kTraced && traceSwitch(traceModule), "PLUGIN: <- isolateData() length=%d\n", length);
  return length;
}

int calcCheckSum(const uint8_t* bytes, int32_t length) {
  TRACE(traceSwitch(traceModule), "PLUGIN: -> calcCheckSum() length=%d\n", length);
  unsigned sum = 0;
  for (int32_t i = 0; i < length; ++i) sum += bytes[i];
  int result = static_cast<int>(sum % 256);
  TRACE(traceSwitch(traceModule), "PLUGIN: <- calcCheckSum() sum=%d\n", result);
  return result;
}

namespace {

// The CheckSum of the bytes before the trailer: from the sum the conversion had on its way when it
// has one, else counted here. A traced run always counts, so that its lines show the count.
int bytesCheckSum(const ParserContext* context, int32_t trailer) {
  if (context->plainBytes != 0 && traceSwitch(traceModule) == 0) {
    uint32_t sum = context->byteSum;
    for (int32_t i = trailer; i < context->iSize; ++i) sum -= context->iBuffer[i];
    return static_cast<int>(sum % 256);
  }
  return calcCheckSum(context->iBuffer, trailer);
}

}  // namespace

void validateCheckSum(ParserContext* context) {
  TRACE(traceSwitch(traceModule), "PLUGIN: -> validateCheckSum() iSize=%d\n", context->iSize);
  const int32_t size = context->iSize;
  // The trailer window is the last seven bytes; a shorter message has none, and nothing outside
  // the message is read to find that out.
  if (size < kTrailerLength || context->iText == nullptr || context->iBuffer == nullptr) {
    raiseError(context, ErrorPhase::Parse, kSourceFile, __LINE__, "validateCheckSum",
               FIXERR_NO_CHECKSUM, {}, "No CheckSum item at end of message");
  }
  const int32_t trailer = size - kTrailerLength;
  char window[kTrailerLength];
  for (int i = 0; i < kTrailerLength - 1; ++i) {
    window[i] = static_cast<char>(charTo437(context->iText[trailer + i]));
  }
  window[kTrailerLength - 1] = 0;
  if (std::memcmp(window, "10=", 3) != 0) {
    raiseError(context, ErrorPhase::Parse, kSourceFile, __LINE__, "validateCheckSum",
               FIXERR_NO_CHECKSUM, {}, "No CheckSum item at end of message");
  }
  int read = decimalValue(window + 3);
  int computed = bytesCheckSum(context, trailer);
  if (computed != read) {
    raiseError(context, ErrorPhase::Parse, kSourceFile, __LINE__, "validateCheckSum",
               FIXERR_CHECKSUM_MISMATCH, {computed, read},
               "Checksum tag value (%d) does not match calculated sum (%d)", read, computed);
  }
  TRACE(traceSwitch(traceModule), "PLUGIN: <- validateCheckSum() sum=%d\n", computed);
}

void checkMessageFormat(ParserContext* context) {
  TRACE(traceSwitch(traceModule), "PLUGIN: -> checkMessageFormat() iSize=%d\n", context->iSize);
  const int32_t size = context->iSize;
  const char16_t* text = context->iText;
  if (text == nullptr || context->iBuffer == nullptr || size < 2 || text[0] != u'8' ||
      text[1] != u'=') {
    raiseError(context, ErrorPhase::Parse, kSourceFile, __LINE__, "checkMessageFormat",
               FIXERR_NO_BEGIN_STRING, {}, "No begin string element found at front of message");
  }

  // The BeginString value without its dots names the level (FIX.4.2 gives FIX42).
  char16_t kept[kMaxLevelCharacters + 1];
  int keptCount = 0;
  int32_t i = 2;
  for (; i < size && text[i] != kSoh; ++i) {
    if (text[i] == u'.') continue;
    if (keptCount == kMaxLevelCharacters) break;
    // A zero is kept like any character and counts towards the limit; the level's text ends
    // there, as BeginString's value ends there when the writer reads it back.
    kept[keptCount++] = text[i];
  }
  kept[keptCount] = 0;
  textTo437(kept, context->iFixLevel, kFixLevelSize);
  if (i >= size || text[i] != kSoh) {
    raiseError(context, ErrorPhase::Parse, kSourceFile, __LINE__, "checkMessageFormat",
               FIXERR_NO_BEGIN_DELIMITER, {}, "No delimiter (0x01) found for BeginString data");
  }

  if (context->iBuffer[size - 1] != kSoh) {
    raiseError(context, ErrorPhase::Parse, kSourceFile, __LINE__, "checkMessageFormat",
               FIXERR_NO_END_DELIMITER, {},
               "No ending delimiter character (0x01) found at end of message");
  }

  validateCheckSum(context);
  TRACE(traceSwitch(traceModule), "PLUGIN: <- checkMessageFormat() iFixLevel=%s\n",
        context->iFixLevel);
}

// ---- Tree builder ---------------------------------------------------------------------------

namespace {

// "FX" and up to six tag digits.
constexpr int kUndefinedNameSize = 2 + kMaxTagLength + 1;

// Spares kept beyond the deepest nesting a flow of messages needs would only hold memory: a
// message whose groups nest deeper than this frees the frames it made extra.
constexpr int32_t kMaxSpareFrames = 32;

// A frame for a new group: a spare if there is one.
RepeatFrame* takeFrame(ParserContext* context) {
  RepeatFrame* frame = context->iSpareFrames;
  if (frame == nullptr) return new RepeatFrame{};
  context->iSpareFrames = frame->next;
  --context->iSpareFrameCount;
  return frame;
}

// The frame of a closed group becomes a spare, letting go of its set of items (which may be all
// that keeps a flushed image's data).
void spareFrame(ParserContext* context, RepeatFrame* frame) {
  if (context->iSpareFrameCount >= kMaxSpareFrames) {
    delete frame;
    return;
  }
  frame->items.reset();
  frame->next = context->iSpareFrames;
  context->iSpareFrames = frame;
  ++context->iSpareFrameCount;
}

RepeatFrame* pushRepeatFrame(ParserContext* context, int entryIndex,
                             const mtx::MetadataImage& image, const char16_t* tag) {
  RepeatFrame* frame = takeFrame(context);
  frame->entryIndex = entryIndex;
  int n = 0;
  for (; n < kMaxTagLength && tag[n] != 0; ++n) frame->startTagText[n] = tag[n];
  frame->startTagText[n] = 0;
  frame->startTag = frame->startTagText;
  // The group name with its zero, then the items up to and with the empty text that ends them.
  const char16_t* name = image.groupName(entryIndex);
  // The frame keeps the set of items (shared with the image, and kept alive by the frame should
  // the image be flushed meanwhile); their texts only when the set cannot answer alone.
  frame->items = image.groupItems(entryIndex);
  const char16_t* items = frame->items->complete ? u"" : image.allowedItems(entryIndex);
  const char16_t* itemsEnd = items;
  while (*itemsEnd != 0) itemsEnd += ucsLength(itemsEnd) + 1;
  const auto itemsStart = static_cast<size_t>(ucsLength(name)) + 1;
  try {
    frame->texts.assign(name, itemsStart);
    frame->texts.append(items, static_cast<size_t>(itemsEnd - items) + 1);
  } catch (...) {
    spareFrame(context, frame);
    throw;
  }
  frame->groupName = frame->texts.data();
  frame->allowedItems = frame->texts.data() + itemsStart;
  frame->next = context->iRepeat;
  context->iRepeat = frame;
  return frame;
}

// Closes the innermost group's folder and makes its frame a spare.
void popRepeatFrame(ParserContext* context) {
  RepeatFrame* frame = context->iRepeat;
  finishHeaderElement(context);
  context->iRepeat = frame->next;
  spareFrame(context, frame);
}

}  // namespace

void freeRepeatFrames(ParserContext* context) {
  while (context->iRepeat != nullptr) {
    RepeatFrame* frame = context->iRepeat;
    context->iRepeat = frame->next;
    spareFrame(context, frame);
  }
}

void deleteSpareFrames(ParserContext* context) {
  while (context->iSpareFrames != nullptr) {
    RepeatFrame* frame = context->iSpareFrames;
    context->iSpareFrames = frame->next;
    delete frame;
  }
  context->iSpareFrameCount = 0;
}

CciElement* createHeaderElement(CciParser* parser, ParserContext* context, const char16_t* name) {
  TRACE(traceSwitch(traceModule), "PLUGIN: -> createHeaderElement() name=%S\n", name);
  int rc = 0;
  CciElement* folder =
      cpiCreateAndInitializeElement(&rc, parser, CCI_ELEMENT_TYPE_NAME, name, 1, 0);
  cpiAddAsLastChild(&rc, context->currentElement, folder);
  cpiSetElementCompletePrevious(&rc, context->currentElement, 1);
  context->currentElement = cpiLastChild(&rc, context->currentElement);
  TRACE(traceSwitch(traceModule), "PLUGIN: <- createHeaderElement() element=0x%x\n",
        traceAddress(context->currentElement));
  return context->currentElement;
}

void finishHeaderElement(ParserContext* context) {
  TRACE(traceSwitch(traceModule), "PLUGIN: -> finishHeaderElement() element=0x%x\n",
        traceAddress(context->currentElement));
  int rc = 0;
  cpiSetElementCompleteNext(&rc, context->currentElement, 1);
  context->currentElement = cpiParent(&rc, context->currentElement);
  TRACE(traceSwitch(traceModule), "PLUGIN: <- finishHeaderElement()\n");
}

void createVariableLengthElement(CciParser* parser, ParserContext* context, const char16_t* name,
                                 int32_t nameLength, const char16_t* value, int length) {
  TRACE(traceSwitch(traceModule), "PLUGIN: -> createVariableLengthElement() name=%S length=%d\n",
        name, length);
  appendNameValueElement(parser, context->currentElement, name, nameLength, value, length);
  TRACE(traceSwitch(traceModule), "PLUGIN: <- createVariableLengthElement()\n");
}

int isGroupMember(const ParserContext* context, const char16_t* tag, int32_t tagNumber) {
  const RepeatFrame* frame = context->iRepeat;
  if (frame == nullptr) return -1;
  if (ucsCompare(frame->startTag, tag) == 0) return 0;
  if (frame->items && frame->items->has(tagNumber)) return 0;
  for (const char16_t* item = frame->allowedItems; item != nullptr && *item != 0;
       item += ucsLength(item) + 1) {
    if (ucsCompare(item, tag) == 0) return 0;
  }
  return -1;
}

// The trace lines of the diagnostic build make the scanner's small functions look too large to
// inline, and every item then pays for their calls. There parseElement takes in whole what it
// calls in this file, the shape the production build's compiler gives it by itself.
#if CORVALE_DIAGNOSTIC
#define SCANNER_INLINED [[gnu::flatten]]
#else
#define SCANNER_INLINED
#endif

template <bool kTraced>
SCANNER_INLINED void parseElement(CciParser* parser, ParserContext* context, int slot) {
  TRACE(kTraced && traceSwitch(traceModule), "PLUGIN: -> parseElement() iIndex=%d slot=%d\n",
        context->iIndex, slot);
  // The held slot's image is kept with it: it cannot change while the slot is held.
  const mtx::MetadataImage& image = context->slotHeld != 0 && slot == context->heldSlot
                                        ? *context->heldImage
                                        : metadataImage(slot);

  const int32_t tagPosition = context->iIndex;
  int32_t tagNumber = -1;
  int tagLength = 0;
  if (kTraced || context->plainBytes == 0 || !isolatePlainTag(context, tagLength, &tagNumber))
    tagLength = isolateTag<kTraced>(context, &tagNumber);
  if (tagLength == 0) {
    raiseError(context, ErrorPhase::Parse, kSourceFile, __LINE__, "parseElement", FIXERR_EMPTY_TAG,
               {context->iIndex}, "No identifier found preceding equal sign at offset (%d)\n",
               context->iIndex);
  }
  char16_t* tag = context->iText + tagPosition;
  const std::u16string_view tagText(tag, static_cast<size_t>(tagLength));

  while (context->iRepeat != nullptr && isGroupMember(context, tag, tagNumber) != 0) {
    TRACE(kTraced && traceSwitch(traceParser) == 1, "Tag %S closes group %S\n", tag,
          context->iRepeat->groupName);
    popRepeatFrame(context);
  }

  const int entry = mtx::findTagByNumber(image, tagText, tagNumber);
  const char16_t* name;
  int32_t nameLength;
  char16_t undefinedName[kUndefinedNameSize];
  int type = mtx::TYPE_STRING;
  uint8_t flags = 0;
  uint8_t flags2 = 0;
  if (entry >= 0) {
    const mtx::TagEntry record = image.tagEntry(entry);
    name = image.fieldName(entry);
    nameLength = image.fieldNameLength(entry);
    type = record.type;
    flags = record.flags;
    flags2 = record.flags2;
  } else {
    undefinedName[0] = u'F';
    undefinedName[1] = u'X';
    ucsCopy(undefinedName + 2, tag);
    name = undefinedName;
    nameLength = 2 + tagLength;
  }
  TRACE(kTraced && traceSwitch(traceParser) == 1,
        "Tag %S entry %d name %S type %d flags 0x%x 0x%x\n", tag, entry, name, type, flags, flags2);

  if ((flags & mtx::GROUP_START) != 0) {
    if (context->iRepeat != nullptr && ucsCompare(context->iRepeat->startTag, tag) == 0) {
      TRACE(kTraced && traceSwitch(traceParser) == 1,
            "Tag %S starts another instance of group %S\n", tag, context->iRepeat->groupName);
      finishHeaderElement(context);
      createHeaderElement(parser, context, context->iRepeat->groupName);
    } else {
      const char16_t* countTag = context->iLastTag != nullptr ? context->iLastTag : u"";
      const int32_t countNumber = context->iLastTag != nullptr ? context->iLastTagNumber : -1;
      // Nearly every tag is a plain number, and asking by the numbers gives the text search's
      // answer without hashing and comparing texts; that answer is nearly always "none".
      const int repeat =
          countNumber >= 0 && tagNumber >= 0
              ? mtx::findRepeatDefinition(image, context->iFixMsgType, countNumber, tagNumber)
              : mtx::findRepeatDefinition(image, context->iFixMsgType, countTag, tag);
      TRACE(kTraced && traceSwitch(traceParser) == 1,
            "Repeat definition for message type %s count tag %S tag %S is %d\n",
            context->iFixMsgType, countTag, tag, repeat);
      if (repeat >= 0) {
        RepeatFrame* frame = pushRepeatFrame(context, repeat, image, tag);
        createHeaderElement(parser, context, frame->groupName);
      }
    }
  }

  if (type == mtx::TYPE_DATA) {
    processRawData<kTraced>(parser, context, name, flags, slot);
    // A DATA item's value is not kept as text: the empty text at the tag's terminator stands in.
    context->iLastTag = tag;
    context->iLastTagNumber = tagNumber;
    context->iLastValue = tag + tagLength;
    context->iLastType = type;
  } else {
    char16_t* value = context->iText + context->iIndex;
    int valueLength = 0;
    if (kTraced || context->plainBytes == 0 || !isolatePlainData(context, valueLength))
      valueLength = isolateData<kTraced>(context);
    if ((flags2 & mtx::NO_ELEMENT) == 0) {
      if (type == mtx::TYPE_MULTIPLEVALUESTRING) {
        insertMultiStr(parser, context, name, value, value + valueLength);
      } else {
        createVariableLengthElement(parser, context, name, nameLength, value, valueLength);
        if ((flags & mtx::MSG_TYPE) != 0) {
          textTo437(value, context->iFixMsgType, kFixMsgTypeSize);
        }
      }
      countInTag(context);
    }
    context->iLastTag = tag;
    context->iLastTagNumber = tagNumber;
    context->iLastValue = value;
    context->iLastType = type;
  }
  TRACE(kTraced && traceSwitch(traceModule), "PLUGIN: <- parseElement() iIndex=%d\n",
        context->iIndex);
}

namespace {

// The slot of the message's level for one parse step. The first step takes it and the context
// keeps it until the message is parsed to its end or the context is reset: one hand-out per
// message, not two per item. Every step counts as a hand-out of its own, in the context's lane.
int messageSlot(ParserContext* context) {
  if (context->slotHeld != 0) {
    countHeldSlotUse(context->counterLane);
    return context->heldSlot;
  }
  const int slot =
      takeMessageSlot(traceSwitch(traceParser), context->iFixLevel, context->counterLane);
  if (slot >= 0) {
    context->slotHeld = 1;
    context->heldSlot = slot;
    context->heldImage = &metadataImage(slot);
  }
  return slot;
}

}  // namespace

void releaseContextSlot(ParserContext* context) {
  if (context->slotHeld == 0) return;
  context->slotHeld = 0;
  releaseMessageSlot(traceSwitch(traceParser), context->heldSlot, context->counterLane);
}

namespace {

// One item, traced or not; parseNextItem chooses.
template <bool kTraced>
void parseItem(CciParser* parser, ParserContext* context) {
  TRACE(kTraced && traceSwitch(traceModule), "PLUGIN: -> parseNextItem() iIndex=%d\n",
        context->iIndex);
  // With no slot to be had every tag is undefined (metadataImage(-1) is the empty image). A level
  // without metadata is asked for once per message: every later item of the message would only
  // open the file and log the miss again. While tracing, every step asks for its slot and gives it
  // back itself, so that each step writes the cache's lines; the miss is logged only the first
  // time.
  int slot = -1;
  if constexpr (kTraced) {
    slot = getMetaDataEntry(traceSwitch(traceParser), context->iFixLevel,
                            context->iNoMetadata == 0 ? MissLog::Log : MissLog::Quiet);
  } else if (context->iNoMetadata == 0) {
    slot = messageSlot(context);
  }
  if (slot < 0) context->iNoMetadata = 1;
  MetadataHold hold(traceSwitch(traceParser), kTraced ? slot : -1);

  int rc = 0;
  if (context->iIndex == 0) cpiSetElementCompletePrevious(&rc, context->iRootElement, 1);

  parseElement<kTraced>(parser, context, slot);

  if (context->iIndex == context->iSize) {
    TRACE(kTraced && traceSwitch(traceParser), "End of buffer reached at offset %d\n",
          context->iIndex);
    while (context->iRepeat != nullptr) popRepeatFrame(context);
    cpiSetElementCompleteNext(&rc, context->currentElement, 1);
    context->currentElement = nullptr;
    releaseContextSlot(context);
  }
  if constexpr (kTraced) {
    if (traceSwitch(traceModule) && traceFileOpen()) traceTree(context->iRootElement, 0);
  }
  TRACE(kTraced && traceSwitch(traceModule), "PLUGIN: <- parseNextItem() iIndex=%d\n",
        context->iIndex);
}

}  // namespace

// The switches are read once per item: every step of the item then runs the code of its kind,
// with no test of its own. Only the diagnostic build has the traced kind.
void parseNextItem(CciParser* parser, ParserContext* context) {
#if CORVALE_DIAGNOSTIC
  if (traceSwitch(traceModule) != 0 || traceSwitch(traceParser) != 0) {
    parseItem<true>(parser, context);
    return;
  }
#endif
  parseItem<false>(parser, context);
}

// ---- Raw data and multiple-value strings ----------------------------------------------------

namespace {

// While an embedded message is parsed the context points at copies of its bytes and characters.
// This puts the outer message back when the parse ends, normally or by an exception, before the
// copies are freed, so that the context never holds a pointer to them afterwards.
class EmbeddedScope {
 public:
  // The caller has checked that one more level is allowed.
  EmbeddedScope(ParserContext* context, int32_t dataLength)
      : context_(context),
        buffer_(context->iBuffer),
        text_(context->iText),
        size_(context->iSize),
        index_(context->iIndex),
        bytes_(static_cast<size_t>(dataLength) + kCopyMargin, 0),
        characters_(static_cast<size_t>(dataLength) + kCopyMargin, 0) {
    context_->iEmbeddedDepth++;
  }
  ~EmbeddedScope() {
    context_->iEmbeddedDepth--;
    context_->iBuffer = buffer_;
    context_->iText = text_;
    context_->iSize = size_;
    context_->iIndex = index_;
    // The last item of the embedded message was cut from the copy; the caller sets these anew
    // on success, and on failure they must not point at freed memory.
    context_->iLastTag = nullptr;
    context_->iLastValue = nullptr;
  }
  EmbeddedScope(const EmbeddedScope&) = delete;
  EmbeddedScope& operator=(const EmbeddedScope&) = delete;

  uint8_t* bytes() { return bytes_.data(); }
  char16_t* characters() { return characters_.data(); }

 private:
  ParserContext* context_;
  const uint8_t* buffer_;
  char16_t* text_;
  int32_t size_;
  int32_t index_;
  std::vector<uint8_t> bytes_;
  std::vector<char16_t> characters_;
};

}  // namespace

template <bool kTraced>
void processRawData(CciParser* parser, ParserContext* context, const char16_t* name, uint8_t flags,
                    int slot) {
  TRACE(kTraced && traceSwitch(traceModule),
        "PLUGIN: -> processRawData() name=%S flags=0x%x iIndex=%d\n", name, flags, context->iIndex);
  const int32_t limit = context->iSize;
  const int32_t start = context->iIndex;

  if (context->iLastType != mtx::TYPE_INT && context->iLastType != mtx::TYPE_STRING) {
    raiseError(context, ErrorPhase::Parse, kSourceFile, __LINE__, "processRawData",
               FIXERR_RAW_LENGTH_TYPE, {context->iLastType},
               "Invalid data type (%d) in length field for raw data item", context->iLastType);
  }
  char lengthText[kFixMsgTypeSize];
  textTo437(context->iLastValue, lengthText, sizeof lengthText);
  const int32_t length = decimalValue(lengthText);
  if (length <= 0) {
    raiseError(context, ErrorPhase::Parse, kSourceFile, __LINE__, "processRawData",
               FIXERR_RAW_LENGTH_ZERO, {start},
               "length field for raw data at offset (%d) field evaluates to zero or negative "
               "number",
               start);
  }
  if (static_cast<int64_t>(start) + length > limit) {
    raiseError(context, ErrorPhase::Parse, kSourceFile, __LINE__, "processRawData",
               FIXERR_RAW_LENGTH_EXCEEDS, {length, start, limit - start},
               "length field (%d) for raw data at offset (%d) field exceeds remaining buffer\n",
               length, start);
  }
  const int32_t end = start + length;
  // Data that reaches the end has no delimiter inside the message; the byte there is not read.
  if (end >= limit || context->iBuffer[end] != kSoh) {
    raiseError(context, ErrorPhase::Parse, kSourceFile, __LINE__, "processRawData",
               FIXERR_RAW_NO_DELIMITER, {start, length},
               "No delimiter at end of raw data at offset(%d) - length (%d)", start, length);
  }

  if ((flags & mtx::EMBEDDED_MESSAGE) != 0) {
    TRACE(kTraced && traceSwitch(traceParser),
          "Parsing embedded message of %d bytes at offset %d\n", length, start);
    if (context->iEmbeddedDepth >= kMaxEmbeddedDepth) {
      raiseError(context, ErrorPhase::Parse, kSourceFile, __LINE__, "processRawData",
                 FIXERR_EMBEDDED_TOO_DEEP, {context->iEmbeddedDepth + 1, start},
                 "Embedded message at depth (%d) at offset (%d) is nested deeper than %d levels",
                 context->iEmbeddedDepth + 1, start, kMaxEmbeddedDepth);
    }
    {
      EmbeddedScope scope(context, length);
      std::memcpy(scope.bytes(), context->iBuffer + start, static_cast<size_t>(length));
      convertBytes(context, scope.bytes(), scope.characters(), length, start);
      context->iBuffer = scope.bytes();
      context->iText = scope.characters();
      context->iSize = length;
      context->iIndex = 0;
      while (context->iIndex < length) parseElement<kTraced>(parser, context, slot);
    }
    context->iIndex = end;
  } else {
    int rc = 0;
    CciElement* element =
        cpiCreateAndInitializeElement(&rc, parser, CCI_ELEMENT_TYPE_NAME_VALUE, name, 1, 1);
    if ((flags & mtx::RAW_AS_TEXT) != 0) {
      std::vector<char16_t> characters(static_cast<size_t>(length) + kCopyMargin, 0);
      convertBytes(context, context->iBuffer + start, characters.data(), length, start);
      cpiSetElementCharacterValue(&rc, element, characters.data(), length);
    } else {
      // The broker copies the bytes; the element never points into iBuffer.
      CciByteArray bytes{const_cast<uint8_t*>(context->iBuffer + start), length};
      cpiSetElementByteArrayValue(&rc, element, &bytes);
    }
    cpiAddAsLastChild(&rc, context->currentElement, element);
    context->iIndex = end;
    countInTag(context);
  }
  // iIndex is on the SOH that ends the data; step past it. Every position of the message was
  // converted when the message was taken over (zero bytes included) and nothing beyond iIndex has
  // been written since, so characters and bytes are still in step.
  advance<kTraced>(context);
  TRACE(kTraced && traceSwitch(traceModule), "PLUGIN: <- processRawData() iIndex=%d\n",
        context->iIndex);
}

void insertMultiStr(CciParser* parser, ParserContext* context, const char16_t* name,
                    const char16_t* start, const char16_t* end) {
  TRACE(traceSwitch(traceModule), "PLUGIN: -> insertMultiStr() name=%S\n", name);
  createHeaderElement(parser, context, name);
  const char16_t* p = start;
  while (p < end) {
    const char16_t* word = p;
    while (p < end && !isUcsSpace(*p)) ++p;
    createVariableLengthElement(parser, context, u"Val", 3, word, static_cast<int>(p - word));
    while (p < end && isUcsSpace(*p)) ++p;
  }
  finishHeaderElement(context);
  TRACE(traceSwitch(traceModule), "PLUGIN: <- insertMultiStr()\n");
}

// For the other modules: every step's untraced kind, and the traced kind where something traces.
template void advance<false>(ParserContext*);
template void goToDelimiter<false>(ParserContext*, unsigned char);
template int isolateTag<false>(ParserContext*, int32_t*);
template int isolateData<false>(ParserContext*);
template void parseElement<false>(CciParser*, ParserContext*, int);
template void processRawData<false>(CciParser*, ParserContext*, const char16_t*, uint8_t, int);
#if CORVALE_DIAGNOSTIC
template void advance<true>(ParserContext*);
template void goToDelimiter<true>(ParserContext*, unsigned char);
template int isolateTag<true>(ParserContext*, int32_t*);
template int isolateData<true>(ParserContext*);
template void parseElement<true>(CciParser*, ParserContext*, int);
template void processRawData<true>(CciParser*, ParserContext*, const char16_t*, uint8_t, int);
#endif

const char* fixsubVersion() {
  return kFixsubVersion;
}

// ---- Writer ---------------------------------------------------------------------------------
//
// The writer walks the tree below the parser's root with raw navigation (the broker completes a
// message before it has it written; with the broker's fast lane it reads a folder's children in
// batches, in place) and renders every item as tag=value SOH into iOutBuffer, which the context
// keeps from one write to the next (malloc/realloc, see takeOutputBuffer). iOutBuffer grows
// whenever a write would not fit, so every value is written whole
// whatever its type and length; throughout a write iRemaining == iOutSize - iIndex. The plug-in's
// own texts ("=", SOH, tags, digits) and the values are converted into iCodePage. The body is
// written in one pass: BodyLength is where it ends, and its bytes are summed for the CheckSum as
// they are written.

namespace {

using namespace std::string_view_literals;

constexpr int kFirstOutputSize = 1024;  // the first buffer when no estimate is made; most fit it
constexpr int kOutputMargin = 256;      // bytes added to the size estimate for the first buffer
constexpr int kItemAllowance = 7;       // estimate per element: tag, "=" and SOH
constexpr int kNameBufferSize = 512;    // names are read into this first, longer ones on the heap
constexpr int kValueBufferSize = 256;   // character values shorter than this are read on the stack
constexpr int kScalarTextSize = 1024;   // room for the text of any value that is not characters
constexpr int kLevelTextSize = 31;      // BeginString in code page 437, for iFixLevel
constexpr int kHeaderValueRoom = 16;    // BeginString in the header: at most 15 bytes
// An item whose tag has at most kItemTagUnits characters and whose value is characters read
// whole into kValueBufferSize is written from one buffer of its units (writeCharacterItem).
constexpr int kItemTagUnits = 16;
constexpr int kItemPadUnits = 8;  // the units narrowed at a time
constexpr int kItemUnits = kItemTagUnits + 1 + kValueBufferSize + kItemPadUnits;

// ---- The output buffer of one write.

// The body of one write: the context's iOutBuffer from 0 to iIndex, the ASCII table of iCodePage
// (a copy: another code page's table may be asked for while the body is written), and the sum of
// the body's bytes, kept up to date by every function below that writes or removes bytes.
struct Body {
  explicit Body(ParserContext* c) : context(c), ascii(asciiBytes(c->iCodePage)) {}
  ParserContext* context;
  const AsciiBytes ascii;
  uint32_t sum = 0;
  std::u16string_view field;  // the name of the element being written, for errors
};

void moveOutput(ParserContext* context, int32_t n) {
  context->iIndex += n;
  context->iRemaining -= n;
}

// Makes room for at least n more bytes at iIndex, growing iOutBuffer (to at least twice its size).
void reserveOutput(ParserContext* context, int64_t n) {
  if (n <= context->iRemaining) return;
  const int64_t needed = static_cast<int64_t>(context->iIndex) + n;
  if (needed > INT32_MAX) throw std::bad_alloc();
  const int64_t doubled = std::min<int64_t>(INT32_MAX, 2 * static_cast<int64_t>(context->iOutSize));
  const int64_t size = std::max(needed, doubled);
  void* grown = std::realloc(context->iOutBuffer, static_cast<size_t>(size));
  if (grown == nullptr) throw std::bad_alloc();
  context->iOutBuffer = static_cast<uint8_t*>(grown);
  context->iOutSize = static_cast<int32_t>(size);
  context->iRemaining = context->iOutSize - context->iIndex;
}

uint32_t byteSum(const uint8_t* bytes, int32_t n) {
  uint32_t sum = 0;
  for (int32_t i = 0; i < n; ++i) sum += bytes[i];
  return sum;
}

// Takes the n bytes just written at iIndex into the body.
void commitOutput(Body& body, int32_t n) {
  body.sum += byteSum(body.context->iOutBuffer + body.context->iIndex, n);
  moveOutput(body.context, n);
}

void appendOutputBytes(Body& body, const void* bytes, int32_t n) {
  if (n <= 0) return;
  reserveOutput(body.context, n);
  std::memcpy(body.context->iOutBuffer + body.context->iIndex, bytes, static_cast<size_t>(n));
  commitOutput(body, n);
}

// Writes every unit as its low byte; true, with their sum added to sum, when all of them are plain
// (printable ASCII or SOH), which a plainSame code page writes as themselves. Without branches, so
// that the compiler makes vector code of it: values are mostly plain, and this is the writer's
// loop over every character.
bool narrowPlain(const char16_t* text, int32_t n, uint8_t* out, uint32_t& sum) {
  uint32_t total = 0;
  unsigned other = 0;
  for (int32_t i = 0; i < n; ++i) {
    const char16_t c = text[i];
    out[i] = static_cast<uint8_t>(c);
    total += c;
    other |= static_cast<unsigned>(static_cast<char16_t>(c - 0x20) > 0x5E) &
             static_cast<unsigned>(c != kSoh);
  }
  if (other != 0) return false;
  sum += total;
  return true;
}

// narrowPlain for the units of one item, kItemPadUnits at a time: units holds n units and room
// for kItemPadUnits - 1 more, which are set to SOH, and out has room for n rounded up to
// kItemPadUnits bytes. The bytes past n are written but not taken into the body. An item is
// mostly shorter than twenty units, too short for the compiler's vector loop to pay.
bool narrowPlainItem(char16_t* units, int32_t n, uint8_t* out, uint32_t& sum) {
#if defined(__SSE2__)
  const int32_t padded = (n + kItemPadUnits - 1) / kItemPadUnits * kItemPadUnits;
  const __m128i zero = _mm_setzero_si128();
  const __m128i first = _mm_set1_epi16(0x20);
  const __m128i span = _mm_set1_epi16(0x5E);
  const __m128i soh = _mm_set1_epi16(1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(units + n), soh);  // kItemPadUnits of them
  __m128i other = zero;
  __m128i total = zero;
  for (int32_t i = 0; i < padded; i += kItemPadUnits) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + i));
    // Not zero where the unit is outside 0x20 to 0x7E (below 0x20 wraps round to above it).
    const __m128i outside = _mm_subs_epu16(_mm_sub_epi16(v, first), span);
    other = _mm_or_si128(other, _mm_andnot_si128(_mm_cmpeq_epi16(v, soh), outside));
    const __m128i bytes = _mm_packus_epi16(v, v);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), bytes);
    total = _mm_add_epi64(total, _mm_sad_epu8(bytes, zero));  // each half: the eight bytes' sum
  }
  if (_mm_movemask_epi8(_mm_cmpeq_epi16(other, zero)) != 0xFFFF) return false;
  // The padding's SOH bytes were summed too.
  sum += static_cast<uint32_t>(_mm_cvtsi128_si32(total)) - static_cast<uint32_t>(padded - n);
  return true;
#else
  return narrowPlain(units, n, out, sum);
#endif
}

// narrowPlain that reads exactly the n units of text, none past them: for a value read in place,
// whose units may end where the broker's memory does. Eight units at a time; the last, partial
// eight are read as the eight units that end the text, and only the new ones are summed. sum is
// unchanged when it returns false.
bool narrowPlainExact(const char16_t* text, int32_t n, uint8_t* out, uint32_t& sum) {
#if defined(__SSE2__)
  if (n >= kItemPadUnits) {
    // Byte k of the load at kTailMask + rest is set when k >= 8 - rest: the rest last bytes.
    alignas(16) static constexpr uint8_t kTailMask[24] = {
        0,    0,    0,    0,    0,    0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const __m128i zero = _mm_setzero_si128();
    const __m128i first = _mm_set1_epi16(0x20);
    const __m128i span = _mm_set1_epi16(0x5E);
    const __m128i soh = _mm_set1_epi16(1);
    __m128i other = zero;
    __m128i total = zero;
    const auto narrowEight = [&](int32_t at, __m128i mask) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at));
      const __m128i outside = _mm_subs_epu16(_mm_sub_epi16(v, first), span);
      other = _mm_or_si128(other, _mm_andnot_si128(_mm_cmpeq_epi16(v, soh), outside));
      const __m128i bytes = _mm_packus_epi16(v, v);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + at), bytes);
      total = _mm_add_epi64(total, _mm_sad_epu8(_mm_and_si128(bytes, mask), zero));
    };
    const __m128i all = _mm_set1_epi8(static_cast<char>(0xFF));
    int32_t i = 0;
    for (; i + kItemPadUnits <= n; i += kItemPadUnits) narrowEight(i, all);
    if (i < n) {
      const int32_t rest = n - i;
      narrowEight(n - kItemPadUnits,
                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(kTailMask + rest)));
    }
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(other, zero)) != 0xFFFF) return false;
    sum += static_cast<uint32_t>(_mm_cvtsi128_si32(total));
    return true;
  }
  if (n >= kItemPadUnits / 2) {
    // Four to seven units (most values): the first four, then the four that end the text, of
    // which only those not yet summed count.
    const __m128i first = _mm_set1_epi16(0x20);
    const __m128i span = _mm_set1_epi16(0x5E);
    const __m128i soh = _mm_set1_epi16(1);
    const __m128i zero = _mm_setzero_si128();
    const __m128i head = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(text));
    const __m128i tail = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(text + n - 4));
    const __m128i v = _mm_unpacklo_epi64(head, tail);
    const __m128i outside = _mm_subs_epu16(_mm_sub_epi16(v, first), span);
    const __m128i other = _mm_andnot_si128(_mm_cmpeq_epi16(v, soh), outside);
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(other, zero)) != 0xFFFF) return false;
    const __m128i bytes = _mm_packus_epi16(v, v);  // the head's four bytes, then the tail's
    const auto headBytes = static_cast<uint32_t>(_mm_cvtsi128_si32(bytes));
    const auto tailBytes = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(bytes, 4)));
    std::memcpy(out, &headBytes, 4);
    std::memcpy(out + n - 4, &tailBytes, 4);
    // Counted: the head's bytes and the tail's last n - 4, which the head did not hold.
    alignas(8) static constexpr uint8_t kCounted[4][8] = {
        {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0},
        {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0xFF},
        {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF},
        {0xFF, 0xFF, 0xFF, 0xFF, 0, 0xFF, 0xFF, 0xFF}};
    const __m128i counted = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kCounted[n - 4]));
    const __m128i sums = _mm_sad_epu8(_mm_and_si128(bytes, counted), zero);
    sum += static_cast<uint32_t>(_mm_cvtsi128_si32(sums));
    return true;
  }
#endif
  return narrowPlain(text, n, out, sum);
}

// The first character of text (n units) that codePage has no byte for, as a code point: the
// broker substitutes such a character and only says that the run had one, so each is tried alone.
char32_t firstUnwritable(const char16_t* text, int32_t n, int codePage) {
  for (int32_t i = 0; i < n; ++i) {
    const bool pair = i + 1 < n && text[i] >= 0xD800 && text[i] <= 0xDBFF &&
                      text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF;
    const int units = pair ? 2 : 1;
    char bytes[16];
    int rc = 0;
    cciUcsToMbs(&rc, text + i, bytes, units, codePage);
    if (rc != CCI_SUCCESS)
      return pair ? 0x10000 + ((text[i] - 0xD800) << 10) + (text[i + 1] - 0xDC00) : text[i];
    i += units - 1;
  }
  return n > 0 ? text[0] : 0;
}

// A value is never written with a substitute byte in place of a character its code page cannot
// hold: that would be another value with a valid CheckSum. The message fails instead.
[[noreturn, gnu::cold]] void raiseUnwritable(ParserContext* context, std::u16string_view field,
                                             const char16_t* text, int32_t n) {
  char character[16];
  std::snprintf(character, sizeof character, "U+%04X",
                static_cast<unsigned>(firstUnwritable(text, n, context->iCodePage)));
  char name[256];
  const std::u16string terminated(field);
  textTo437(terminated.c_str(), name, sizeof name);
  raiseError(context, ErrorPhase::Write, kSourceFile, __LINE__, "createOutput",
             FIXERR_UNWRITABLE_CHARACTER, {character, name, context->iCodePage},
             "Character %s in field %s cannot be written in code page %d\n", character, name,
             context->iCodePage);
}

// 16-bit text converted into iCodePage. A zero unit inside the text is written as a zero byte:
// the broker's conversion stops at a zero, so such a text is converted one run at a time.
void appendOutputUnits(Body& body, const char16_t* text, int32_t n) {
  ParserContext* context = body.context;
  const AsciiBytes& ascii = body.ascii;
  int32_t i = 0;
  while (i < n) {
    if (ascii.direct) {
      reserveOutput(context, n - i);
      // Through a local pointer: a byte stored through the context's own pointer could be one of
      // its fields, which would then be read again for every character.
      uint8_t* out = context->iOutBuffer + context->iIndex;
      // Tried on the whole text only, so that a text with many other characters costs one scan.
      if (i == 0 && ascii.plainSame && narrowPlain(text, n, out, body.sum)) {
        moveOutput(context, n);
        break;
      }
      int32_t k = 0;
      uint32_t sum = 0;
      for (; i < n && text[i] < 128; ++i, ++k) {
        out[k] = ascii.bytes[text[i]];
        sum += out[k];
      }
      body.sum += sum;
      moveOutput(context, k);
      if (i == n) break;
    }
    if (text[i] == 0) {
      reserveOutput(context, 1);
      context->iOutBuffer[context->iIndex] = 0;
      moveOutput(context, 1);
      ++i;
      continue;
    }
    int32_t end = i;
    while (end < n && text[end] != 0) ++end;
    reserveOutput(context, 3 * static_cast<int64_t>(end - i) + 1);  // the widest: UTF-8
    int rc = 0;
    const int written =
        cciUcsToMbs(&rc, text + i, reinterpret_cast<char*>(context->iOutBuffer + context->iIndex),
                    end - i, context->iCodePage);
    if (rc != CCI_SUCCESS) raiseUnwritable(context, body.field, text + i, end - i);
    if (written > 0) commitOutput(body, written);
    i = end;
  }
}

void appendOutputText(Body& body, std::u16string_view text) {
  appendOutputUnits(body, text.data(), static_cast<int32_t>(text.size()));
}

// One ASCII character ("=", SOH, a blank) in iCodePage.
void appendOutputCharacter(Body& body, char16_t c) {
  if (!body.ascii.direct) {
    appendOutputUnits(body, &c, 1);
    return;
  }
  ParserContext* context = body.context;
  reserveOutput(context, 1);
  const uint8_t byte = body.ascii.bytes[c];
  context->iOutBuffer[context->iIndex] = byte;
  body.sum += byte;
  moveOutput(context, 1);
}

// Short ASCII text (at most 31 characters) converted into iCodePage.
void appendOutputAscii(Body& body, const char* text) {
  char16_t units[32];
  int32_t n = 0;
  for (; text[n] != 0 && n < 32; ++n) units[n] = static_cast<unsigned char>(text[n]);
  appendOutputUnits(body, units, n);
}

// The decimal digits of value (and a minus sign) into digits, which must hold 21 bytes; returns
// the count. The same text as printf's "%lld", without its cost per call.
int formatDecimal(char* digits, int64_t value) {
  return static_cast<int>(std::to_chars(digits, digits + 20, value).ptr - digits);
}

void appendOutputDecimal(Body& body, int64_t value) {
  char digits[24];
  digits[formatDecimal(digits, value)] = 0;
  appendOutputAscii(body, digits);
}

void appendOutputSoh(Body& body) {
  appendOutputCharacter(body, u'\u0001');
}

void appendEqualSign(Body& body) {
  appendOutputCharacter(body, u'=');
}

// Moves the bytes [from, iIndex), just appended, to position, ahead of [position, from).
void moveAppendedTo(Body& body, int32_t position, int32_t from) {
  uint8_t* buffer = body.context->iOutBuffer;
  std::rotate(buffer + position, buffer + from, buffer + body.context->iIndex);
}

// Removes the bytes [position, position + n).
void eraseOutput(Body& body, int32_t position, int32_t n) {
  ParserContext* context = body.context;
  uint8_t* at = context->iOutBuffer + position;
  body.sum -= byteSum(at, n);
  std::memmove(at, at + n, static_cast<size_t>(context->iIndex - position - n));
  moveOutput(context, -n);
}

// ASCII text into iCodePage at dest; at most room - 1 bytes and a zero. Returns the bytes written.
int encodeAscii(const char* text, char* dest, int room, int codePage) {
  const AsciiBytes& ascii = asciiBytes(codePage);
  const int n = static_cast<int>(std::strlen(text));
  int written = 0;
  if (ascii.direct) {
    for (; written < n && written < room - 1; ++written)
      dest[written] = static_cast<char>(ascii.bytes[static_cast<unsigned char>(text[written])]);
  } else {
    char16_t units[64] = {};
    for (int k = 0; k < n && k < 63; ++k) units[k] = static_cast<unsigned char>(text[k]);
    char bytes[3 * 64 + 1] = {};
    int rc = 0;
    written = std::min(cciUcsToMbs(&rc, units, bytes, std::min(n, 63), codePage), room - 1);
    written = std::max(written, 0);
    std::memcpy(dest, bytes, static_cast<size_t>(written));
  }
  dest[written] = 0;
  return written;
}

// ---- Elements.

// One element name, read whole.
class ElementName {
 public:
  explicit ElementName(CciElement* element) {
    int rc = 0;
    length_ = cpiElementName(&rc, element, small_, kNameBufferSize);
    if (rc == CCI_INV_DATA_BUFLEN && length_ >= kNameBufferSize) {
      large_.assign(static_cast<size_t>(length_) + 1, u'\0');
      length_ = cpiElementName(&rc, element, large_.data(), length_ + 1);
    }
    if (rc != CCI_SUCCESS || length_ < 0) {
      small_[0] = 0;
      large_.clear();
      length_ = 0;
    }
    units_ = copied();
  }
  // The name as the fast lane reads it, in place: it is copied, with a zero after it, only when
  // its zero-terminated text is asked for, which writing a known field never needs.
  ElementName(const char16_t* name, int32_t length)
      : units_(name), length_(std::max(length, 0)), inPlace_(true) {}
  const char16_t* text() const {
    if (inPlace_) terminate();
    return units_;
  }
  std::u16string_view view() const { return {units_, static_cast<size_t>(length_)}; }

 private:
  const char16_t* copied() const { return large_.empty() ? small_ : large_.data(); }
  void terminate() const {
    char16_t* into = small_;
    if (length_ >= kNameBufferSize) {
      large_.assign(static_cast<size_t>(length_) + 1, u'\0');
      into = large_.data();
    }
    if (length_ > 0) std::memcpy(into, units_, static_cast<size_t>(length_) * sizeof(char16_t));
    into[length_] = 0;
    units_ = into;
    inPlace_ = false;
  }

  mutable char16_t small_[kNameBufferSize];
  mutable std::vector<char16_t> large_;
  mutable const char16_t* units_ = nullptr;  // length_ units: in small_, large_ or the view
  int length_ = 0;
  mutable bool inPlace_ = false;
};

// A tag as the parser accepts it: one to six digits.
bool isTagText(std::u16string_view text) {
  return !text.empty() && text.size() <= static_cast<size_t>(kMaxTagLength) &&
         std::all_of(text.begin(), text.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; });
}

// The written bytes [start, end) read as a positive decimal number; -1 when they are not one.
int64_t writtenNumber(const Body& body, int32_t start, int32_t end) {
  const AsciiBytes& ascii = body.ascii;
  if (!ascii.direct || end <= start || end - start > 18) return -1;
  int64_t value = 0;
  for (int32_t i = start; i < end; ++i) {
    const int digit = ascii.digitOf[body.context->iOutBuffer[i]];
    if (digit < 0) return -1;
    value = value * 10 + digit;
  }
  return value;
}

// valueElementOf for an element of a type already read that is not a folder.
CciElement* itemValueElement(CciElement* element, int type) {
  return type == CCI_ELEMENT_TYPE_VALUE || type == CCI_ELEMENT_TYPE_NAME_VALUE ? element : nullptr;
}

// Renders the value of valueElement (which carries it, see valueElementOf), whole, at iIndex:
// characters converted into iCodePage, a byte array as its bytes, every other type in the text
// form of elementValueToText. Nothing for no element.
void appendValue(Body& body, CciElement* valueElement) {
  if (valueElement == nullptr) return;
  int rc = 0;
  const int valueType = cniElementValueType(&rc, valueElement);
  if (rc != CCI_SUCCESS) return;
  if (valueType == CCI_ELEMENT_TYPE_UTF16) {
    char16_t small[kValueBufferSize];
    const int length = cpiElementCharacterValue(&rc, valueElement, small, kValueBufferSize);
    if (rc == CCI_SUCCESS && length >= 0) {
      appendOutputUnits(body, small, length);
    } else if (rc == CCI_INV_DATA_BUFLEN && length >= kValueBufferSize) {
      std::vector<char16_t> large(static_cast<size_t>(length) + 1);
      const int full = cpiElementCharacterValue(&rc, valueElement, large.data(), length + 1);
      if (rc == CCI_SUCCESS) appendOutputUnits(body, large.data(), full);
    }
  } else if (valueType == CCI_ELEMENT_TYPE_BYTEARRAY) {
    CciByteArray bytes{};
    cpiElementByteArrayValue(&rc, valueElement, &bytes);
    if (rc == CCI_SUCCESS && bytes.pointer != nullptr)
      appendOutputBytes(body, bytes.pointer, bytes.size);
  } else {
    char text[kScalarTextSize];
    elementValueToText(text, kScalarTextSize, valueElement, body.context->iCodePage);
    appendOutputBytes(body, text, static_cast<int32_t>(std::strlen(text)));
  }
}

bool allChildrenAreVal(CciElement* folder) {
  int rc = 0;
  for (CciElement* child = cpiFirstChild(&rc, folder); rc == CCI_SUCCESS && child != nullptr;
       child = cpiNextSibling(&rc, child)) {
    if (cpiElementType(&rc, child) == CCI_ELEMENT_TYPE_NAME) return false;
    if (ElementName(child).view() != u"Val"sv) return false;
  }
  return rc == CCI_SUCCESS;
}

bool hasChildren(CciElement* element) {
  int rc = 0;
  return cpiFirstChild(&rc, element) != nullptr && rc == CCI_SUCCESS;
}

// One element as the writer reads it. With the broker's fast lane, everything the writer asks of
// it comes from the view read with its siblings in one call; without it, the writer has only the
// handle and its type, and asks the broker for the rest when it needs it. The lane is a
// compile-time choice, so that the standard lane's writer carries no test of a view per question.
template <bool kViewed>
struct ReadElement {
  CciElement* element = nullptr;
  int type = 0;                        // 0 when the broker could not say
  const CpfChildView* view = nullptr;  // set exactly when kViewed

  bool hasChildren() const {
    if constexpr (kViewed) return view->hasChildren != 0;
    return ::hasChildren(element);
  }
  // The value type, or -1 when the broker could not say.
  int valueType() const {
    if constexpr (kViewed) return view->valueType;
    int rc = 0;
    const int valueType = cniElementValueType(&rc, element);
    return rc == CCI_SUCCESS ? valueType : -1;
  }
};

// appendValue for the value element of an item: a value in the view is written from where the
// broker keeps it, without a copy.
template <bool kViewed>
void appendItemValue(Body& body, const ReadElement<kViewed>& read) {
  const CpfChildView* view = read.view;
  if (!kViewed || (view->valueType != CCI_ELEMENT_TYPE_UTF16 &&
                   view->valueType != CCI_ELEMENT_TYPE_BYTEARRAY)) {
    appendValue(body, read.element);
  } else if (view->value == nullptr) {
    return;
  } else if (view->valueType == CCI_ELEMENT_TYPE_UTF16) {
    appendOutputUnits(body, static_cast<const char16_t*>(view->value), view->valueLength);
  } else {
    appendOutputBytes(body, view->value, view->valueLength);
  }
}

// ---- Element names to entries.

// An entry of the level (or -1) with its tag text, kept together so that an item's tag is copied
// without measuring it.
constexpr int kShortTagUnits = 8;
struct NamedEntry {
  int32_t entry = -1;
  int32_t tagLength = 0;                       // of the entry's tag text
  char16_t shortTag[kShortTagUnits] = {};      // the tag text when it is no longer, zeros after it
  uint8_t shortTagBytes[kShortTagUnits] = {};  // its digits as bytes, for a plainSame code page
  uint32_t shortTagSum = 0;                    // and their sum
};

NamedEntry namedEntry(const mtx::MetadataImage& image, int entry) {
  NamedEntry named;
  named.entry = entry;
  if (entry >= 0) {
    const char16_t* tag = image.tagText(entry);
    named.tagLength = ucsLength(tag);
    if (named.tagLength <= kShortTagUnits) {
      std::copy_n(tag, named.tagLength, named.shortTag);
      for (int i = 0; i < named.tagLength; ++i) {
        named.shortTagBytes[i] = static_cast<uint8_t>(tag[i]);
        named.shortTagSum += named.shortTagBytes[i];
      }
    }
  }
  return named;
}

// The entries of element names, per thread, under the serial of the image they were looked up in
// (metadataImageSerial), which no other image shares. A writer looks up the name of every
// element, consecutive messages mostly use the same names, and comparing a name with the one
// remembered costs less than hashing it for the image's index. Each name hashes to one set of
// two; a name new to its set takes the place of the one that came in first.
class NameEntryCache {
 public:
  // The entry remembered for name in the image of serial, or null.
  const NamedEntry* find(uint64_t serial, std::u16string_view name) const {
    const Set& set = sets_[setOf(name)];
    for (const Slot& slot : set.ways) {
      if (slot.serial == serial && slot.length == name.size() && sameUnits(slot.name, name))
        return &slot.named;
    }
    return nullptr;
  }
  // Remembers the entry of name in the image of serial (not 0); a name too long is not kept.
  void remember(uint64_t serial, std::u16string_view name, const NamedEntry& named) {
    if (name.size() > kLongestName) return;
    Set& set = sets_[setOf(name)];
    set.ways[1] = set.ways[0];
    Slot& slot = set.ways[0];
    slot.serial = serial;
    slot.named = named;
    slot.length = static_cast<uint16_t>(name.size());
    std::copy(name.begin(), name.end(), slot.name);
  }

 private:
  static constexpr int kSetBits = 9;
  static constexpr size_t kLongestName = 32;  // longer names are looked up every time
  struct Slot {
    uint64_t serial = 0;  // 0: empty
    NamedEntry named;
    uint16_t length = 0;
    char16_t name[kLongestName];
  };
  struct Set {
    Slot ways[2];
  };

  // A remembered name against one of the same length, four units at a time: names are short, and
  // the library's compare costs more to call than these few loads.
  // The last four are compared as the four units that end the name, so no unit past it is read.
  static bool sameUnits(const char16_t* kept, std::u16string_view name) {
    const size_t n = name.size();
    const auto sameFour = [&](size_t at) {
      uint64_t a;
      uint64_t b;
      std::memcpy(&a, kept + at, sizeof a);
      std::memcpy(&b, name.data() + at, sizeof b);
      return a == b;
    };
    if (n < 4) {
      for (size_t i = 0; i < n; ++i)
        if (kept[i] != name[i]) return false;
      return true;
    }
    for (size_t i = 0; i + 4 < n; i += 4)
      if (!sameFour(i)) return false;
    return sameFour(n - 4);
  }

  // The length and the first and last four characters, where FIX names differ most
  // (MDEntryPx, MDEntrySize, MDEntryType).
  static size_t setOf(std::u16string_view name) {
    uint64_t head = 0;
    uint64_t tail = 0;
    const size_t n = name.size();
    if (n >= 4) {
      std::memcpy(&head, name.data(), sizeof head);
      std::memcpy(&tail, name.data() + n - 4, sizeof tail);
    } else {
      for (size_t i = 0; i < n; ++i) head = head << 16 | name[i];
    }
    const uint64_t h = (head * 0x9E3779B97F4A7C15ull) ^ (tail * 0xC2B2AE3D27D4EB4Full) ^ n;
    return static_cast<size_t>((h * 0x9E3779B97F4A7C15ull) >> (64 - kSetBits));
  }

  Set sets_[size_t{1} << kSetBits];
};

// ---- The walk.

// One write of a tree below its header: the state kept across its chains of siblings. Adds the
// items it writes to outTagCount once, when it ends (also by an exception).
class TreeWriter {
 public:
  TreeWriter(Body& body, int slot);
  ~TreeWriter() {
    if (itemCount_ != 0) bumpCounter(outTagCount, itemCount_);
  }
  TreeWriter(const TreeWriter&) = delete;
  TreeWriter& operator=(const TreeWriter&) = delete;

  // Writes element and its siblings after it, children of folder, as one chain.
  void writeChain(CciElement* folder, CciElement* element);

 private:
  // An item as written: its tag and where its bytes stand in iOutBuffer. An undefined tag is a
  // copy of the digits of its element's name, which is read anew for every element.
  struct WrittenItem {
    const char16_t* entryTag = nullptr;  // the entry's tag text, in the image; null: digits
    char16_t digits[kMaxTagLength] = {};
    int32_t tagLength = 0;
    int32_t start = 0;       // its tag
    int32_t valueStart = 0;  // after "="
    int32_t valueEnd = 0;    // its SOH
    int32_t end = 0;         // after its SOH
    std::u16string_view tag() const {
      return {entryTag != nullptr ? entryTag : digits, static_cast<size_t>(tagLength)};
    }
  };
  // What one chain of siblings remembers while it is written.
  struct Chain {
    std::optional<WrittenItem> previous;  // the item just before the current element, if any
  };

  NamedEntry entryOf(const ElementName& name);
  void writeSiblings(Chain& chain, CciElement* element);
  void writeViews(Chain& chain, CciElement* folder, CciElement* element);
  template <bool kViewed>
  void writeElement(Chain& chain, const ReadElement<kViewed>& read, const ElementName& name);
  template <bool kViewed>
  void writeItem(Chain& chain, const ReadElement<kViewed>& read, const ElementName& name,
                 const NamedEntry& named, int elementType);
  template <bool kViewed>
  bool writeCharacterItem(WrittenItem& item, const NamedEntry& named,
                          const ReadElement<kViewed>& read);
  bool writeViewedItem(WrittenItem& item, const NamedEntry& named, const char16_t* value,
                       int32_t length);
  void writeItemPieces(WrittenItem& item, const char16_t* value, int32_t valueLength);
  void writeFolder(Chain& chain, CciElement* element, int entry);
  void setDataLength(Chain& chain, WrittenItem& data);
  void wrapAsData(int32_t dataStart, int entry);
  void writeMultiString(CciElement* element, bool folder);

  Body& body_;
  ParserContext* c_;
  const mtx::MetadataImage& image_;
  uint64_t imageSerial_;
  NameEntryCache& names_;
  int32_t itemCount_ = 0;           // items written, less those taken out again
  char16_t itemUnits_[kItemUnits];  // the item that writeCharacterItem writes
};

// The calling thread's cache, made when the thread first writes. Only a pointer is thread-local:
// the library's thread-local block must stay small enough for the room the C library keeps for
// it when a library is loaded, as a variable of the initial-exec model puts all of it there.
NameEntryCache& threadNameEntries() {
  thread_local std::unique_ptr<NameEntryCache> cache;
  if (!cache) cache = std::make_unique<NameEntryCache>();
  return *cache;
}

TreeWriter::TreeWriter(Body& body, int slot)
    : body_(body),
      c_(body.context),
      image_(metadataImage(slot)),
      imageSerial_(metadataImageSerial(slot)),
      names_(threadNameEntries()) {}

// lookupVariable, answered from the names of the writes before where it can be.
[[gnu::always_inline]] inline NamedEntry TreeWriter::entryOf(const ElementName& name) {
#if CORVALE_DIAGNOSTIC
  if (traceSwitch(traceModule))  // every lookup traced
    return namedEntry(image_, lookupVariable(name.text(), image_));
#endif
  if (const NamedEntry* known = names_.find(imageSerial_, name.view())) return *known;
  const NamedEntry named = namedEntry(image_, lookupVariable(name.text(), image_));
  if (imageSerial_ != 0) names_.remember(imageSerial_, name.view(), named);
  return named;
}

void TreeWriter::writeChain(CciElement* folder, CciElement* element) {
  TRACE(traceSwitch(traceModule), "PLUGIN: -> createOutput() element=0x%x offset=%d\n",
        traceAddress(element), c_->iIndex);
  Chain chain;
  if (brokerFastLane != nullptr && element != nullptr)
    writeViews(chain, folder, element);
  else
    writeSiblings(chain, element);
  TRACE(traceSwitch(traceModule), "PLUGIN: <- createOutput() offset=%d\n", c_->iIndex);
}

// Inlined into both loops: a call of its own per element would cost the standard lane more than
// its broker calls.
template <bool kViewed>
[[gnu::always_inline]] inline void TreeWriter::writeElement(Chain& chain,
                                                            const ReadElement<kViewed>& read,
                                                            const ElementName& name) {
  const NamedEntry named = entryOf(name);
  const int entry = named.entry;
  if (read.type != CCI_ELEMENT_TYPE_NAME) {
    writeItem(chain, read, name, named, read.type);
  } else if (entry >= 0 && image_.tagEntry(entry).type == mtx::TYPE_MULTIPLEVALUESTRING &&
             allChildrenAreVal(read.element)) {
    writeItem(chain, read, name, named, read.type);  // the folder the parser makes of the field
  } else {
    writeFolder(chain, read.element, entry);
  }
  TRACE(traceSwitch(traceModule), "Data appended for element %S next offset %d remaining %d\n",
        name.text(), c_->iIndex, c_->iRemaining);
}

// The chain through the standard calls: each sibling's name and type, then the next sibling.
void TreeWriter::writeSiblings(Chain& chain, CciElement* element) {
  int rc = CCI_SUCCESS;
  for (; element != nullptr && rc == CCI_SUCCESS; element = cpiNextSibling(&rc, element)) {
    const ElementName name(element);
    int typeRc = 0;
    const int type = cpiElementType(&typeRc, element);
    writeElement(chain, ReadElement<false>{element, typeRc == CCI_SUCCESS ? type : 0}, name);
  }
}

// The chain through the fast lane: the siblings read kViewBatch at a time, each in place. Nothing
// the writer does changes the tree, so the views stay valid while they are written.
void TreeWriter::writeViews(Chain& chain, CciElement* folder, CciElement* element) {
  constexpr int kViewBatch = 16;
  CpfChildView views[kViewBatch];
  CciElement* cursor = element;
  while (cursor != nullptr) {
    int rc = 0;
    const int n = brokerFastLane->readChildren(&rc, folder, &cursor, views, kViewBatch);
    if (rc != CCI_SUCCESS) return;
    for (int i = 0; i < n; ++i) {
      const CpfChildView& view = views[i];
      const ElementName name(view.name, view.nameLength);
      writeElement(chain, ReadElement<true>{view.element, view.type, &view}, name);
    }
  }
}

// Writes one item: a value element, or (elementType a folder) a multiple-value string whose
// values are its children.
template <bool kViewed>
void TreeWriter::writeItem(Chain& chain, const ReadElement<kViewed>& read, const ElementName& name,
                           const NamedEntry& named, int elementType) {
  const int entry = named.entry;
  WrittenItem item;
  int type = mtx::TYPE_STRING;
  if (entry >= 0) {
    item.entryTag = image_.tagText(entry);
    item.tagLength = named.tagLength;
    type = image_.tagEntry(entry).type;
  } else if (name.view().starts_with(u"FX"sv) && isTagText(name.view().substr(2))) {
    const std::u16string_view digits = name.view().substr(2);
    std::copy(digits.begin(), digits.end(), item.digits);
    item.tagLength = static_cast<int32_t>(digits.size());
  } else {
    char insert[256];
    textTo437(name.text(), insert, sizeof insert);
    raiseError(c_, ErrorPhase::Write, kSourceFile, __LINE__, "createOutput",
               FIXERR_UNRECOGNIZED_NAME, {insert}, "Unrecognized data name in parse tree - %s\n",
               insert);
  }
  item.start = c_->iIndex;
  body_.field = name.view();
  const bool multiString = elementType == CCI_ELEMENT_TYPE_NAME ||
                           (type == mtx::TYPE_MULTIPLEVALUESTRING && read.hasChildren());
  const bool valued = !multiString && itemValueElement(read.element, elementType) != nullptr;
  if (multiString || !valued || !writeCharacterItem(item, named, read)) {
    appendOutputText(body_, item.tag());
    appendEqualSign(body_);
    item.valueStart = c_->iIndex;
    if (multiString)
      writeMultiString(read.element, elementType == CCI_ELEMENT_TYPE_NAME);
    else if (valued)
      appendItemValue(body_, read);
    item.valueEnd = c_->iIndex;
    appendOutputSoh(body_);
    item.end = c_->iIndex;
  }
  ++itemCount_;

  if (type == mtx::TYPE_DATA && entry >= 0 && chain.previous &&
      image_.rawLengthTag(entry)[0] != 0 && chain.previous->tag() == image_.rawLengthTag(entry))
    setDataLength(chain, item);
  chain.previous = item;
}

// Writes an item whose value is characters that fit kValueBufferSize, its tag, "=", value and SOH
// gathered into itemUnits_ and converted at once; false, with nothing written, for any other
// value, which the caller writes piece by piece.
template <bool kViewed>
bool TreeWriter::writeCharacterItem(WrittenItem& item, const NamedEntry& named,
                                    const ReadElement<kViewed>& read) {
  const std::u16string_view tag = item.tag();
  if (tag.size() > kItemTagUnits || read.valueType() != CCI_ELEMENT_TYPE_UTF16) return false;
  if constexpr (kViewed) {
    // The value is where the broker keeps it: written from there, straight or piece by piece.
    const auto* value = static_cast<const char16_t*>(read.view->value);
    const int32_t length = read.view->valueLength;
    if (!writeViewedItem(item, named, value, length)) writeItemPieces(item, value, length);
    return true;
  }
  char16_t* units = itemUnits_;
  if (item.entryTag != nullptr && tag.size() <= kShortTagUnits) {
    std::memcpy(units, named.shortTag, sizeof named.shortTag);  // one move, whatever the length
  } else {
    for (size_t i = 0; i < tag.size(); ++i) units[i] = tag[i];
  }
  char16_t* value = units + tag.size() + 1;
  int rc = 0;
  const int length = cpiElementCharacterValue(&rc, read.element, value, kValueBufferSize);
  if (rc != CCI_SUCCESS || length < 0) return false;
  units[tag.size()] = u'=';
  value[length] = u'\u0001';
  const auto n = static_cast<int32_t>(tag.size()) + 1 + length + 1;
  // Room for the padding too: the buffer never grows here, only where the pieces are written.
  if (body_.ascii.plainSame && n + kItemPadUnits <= c_->iRemaining &&
      narrowPlainItem(units, n, c_->iOutBuffer + c_->iIndex, body_.sum)) {
    moveOutput(c_, n);
    item.valueStart = item.start + static_cast<int32_t>(tag.size()) + 1;
    item.valueEnd = item.valueStart + length;
    item.end = c_->iIndex;
    return true;
  }
  writeItemPieces(item, value, length);
  return true;
}

// An item of a known tag and a plain value read in place, written straight into the body from
// where the broker keeps the value: the tag's bytes, "=", the value narrowed and SOH. False, with
// nothing taken into the body, when the code page, the tag or the value asks for the general way.
bool TreeWriter::writeViewedItem(WrittenItem& item, const NamedEntry& named, const char16_t* value,
                                 int32_t length) {
  const int32_t tagLength = named.tagLength;
  if (!body_.ascii.plainSame || item.entryTag == nullptr || tagLength > kShortTagUnits)
    return false;
  const int32_t n = tagLength + 1 + length + 1;
  // Room for the tag's eight bytes, stored at once whatever its length.
  if (n + kShortTagUnits > c_->iRemaining) return false;
  uint8_t* out = c_->iOutBuffer + c_->iIndex;
  std::memcpy(out, named.shortTagBytes, sizeof named.shortTagBytes);
  out[tagLength] = '=';
  uint32_t sum = named.shortTagSum + '=' + kSoh;
  if (!narrowPlainExact(value, length, out + tagLength + 1, sum)) return false;
  out[n - 1] = kSoh;
  body_.sum += sum;
  moveOutput(c_, n);
  item.valueStart = item.start + tagLength + 1;
  item.valueEnd = item.valueStart + length;
  item.end = c_->iIndex;
  return true;
}

// The item's tag, "=", the value's units and SOH, each converted into iCodePage in turn.
void TreeWriter::writeItemPieces(WrittenItem& item, const char16_t* value, int32_t valueLength) {
  appendOutputText(body_, item.tag());
  appendEqualSign(body_);
  item.valueStart = c_->iIndex;
  appendOutputUnits(body_, value, valueLength);
  item.valueEnd = c_->iIndex;
  appendOutputSoh(body_);
  item.end = c_->iIndex;
}

// The length field just before a DATA field carries the length of the data as written.
void TreeWriter::setDataLength(Chain& chain, WrittenItem& data) {
  WrittenItem& lengthItem = *chain.previous;
  const int32_t dataLength = data.valueEnd - data.valueStart;
  if (writtenNumber(body_, lengthItem.valueStart, lengthItem.valueEnd) == dataLength) return;
  const int32_t appended = c_->iIndex;
  appendOutputDecimal(body_, dataLength);
  const int32_t newLength = c_->iIndex - appended;
  const int32_t oldLength = lengthItem.valueEnd - lengthItem.valueStart;
  moveAppendedTo(body_, lengthItem.valueStart, appended);
  eraseOutput(body_, lengthItem.valueStart + newLength, oldLength);
  const int32_t shift = newLength - oldLength;
  lengthItem.valueEnd += shift;
  lengthItem.end += shift;
  data.start += shift;
  data.valueStart += shift;
  data.valueEnd += shift;
  data.end += shift;
}

void TreeWriter::writeFolder(Chain& chain, CciElement* element, int entry) {
  const bool embed = entry >= 0 && c_->iNotFixOnly == 1 &&
                     (image_.tagEntry(entry).flags & mtx::EMBEDDED_MESSAGE) != 0;
  if (embed && chain.previous && chain.previous->tag() == image_.rawLengthTag(entry)) {
    // The folder writes its own length field with the real length; the one before it goes.
    eraseOutput(body_, chain.previous->start, chain.previous->end - chain.previous->start);
    --itemCount_;
  }
  const int32_t start = c_->iIndex;
  int rc = 0;
  CciElement* child = cpiFirstChild(&rc, element);
  if (rc == CCI_SUCCESS && child != nullptr) writeChain(element, child);
  if (embed) {
    // The folder's items become the data of its DATA field, after the length field.
    const int32_t appended = c_->iIndex;
    appendOutputText(body_, image_.rawLengthTag(entry));
    appendEqualSign(body_);
    appendOutputDecimal(body_, appended - start);
    appendOutputSoh(body_);
    ++itemCount_;
    moveAppendedTo(body_, start, appended);
    wrapAsData(c_->iIndex - (appended - start), entry);
  }
  chain.previous.reset();
}

// Makes the bytes [dataStart, iIndex) the value of the DATA field of entry: its tag and "=" go
// before them and an SOH after them.
void TreeWriter::wrapAsData(int32_t dataStart, int entry) {
  const int32_t appended = c_->iIndex;
  appendOutputText(body_, image_.tagText(entry));
  appendEqualSign(body_);
  moveAppendedTo(body_, dataStart, appended);
  appendOutputSoh(body_);
  ++itemCount_;
}

// Writes the values of element's children joined by single blanks at iIndex. folder: element is
// a folder of Val elements rather than a value element with children.
void TreeWriter::writeMultiString(CciElement* element, bool folder) {
  TRACE(traceSwitch(traceModule), "PLUGIN: -> createMultiString() element=0x%x offset=%d\n",
        traceAddress(element), c_->iIndex);
  const int32_t start = c_->iIndex;
  int rc = 0;
  CciElement* child = cpiFirstChild(&rc, element);
  const bool anyChild = rc == CCI_SUCCESS && child != nullptr;
  for (bool first = true; rc == CCI_SUCCESS && child != nullptr;
       child = cpiNextSibling(&rc, child), first = false) {
    if (!first) appendOutputCharacter(body_, u' ');
    appendValue(body_, valueElementOf(child));
  }
  // A value of nothing but white space parses into a folder of one empty Val; written as nothing
  // it would come back as a folder without any. A single blank parses into that one empty Val
  // again. A value element with children has no such shape to keep and is written as it joins.
  if (folder && anyChild && c_->iIndex == start) appendOutputCharacter(body_, u' ');
  TRACE(traceSwitch(traceModule), "PLUGIN: <- createMultiString() count=%d\n", c_->iIndex - start);
}

// The size of the first body buffer. The estimate is made only while tracing, where its trace
// lines and the offsets the later lines show are expected; a write otherwise starts with a
// buffer that holds most messages and grows it when needed.
int firstOutputSize([[maybe_unused]] CciElement* element) {
#if CORVALE_DIAGNOSTIC
  if (traceSwitch(traceModule) || traceSwitch(traceWrite))
    return calcOutputSize(element) + kOutputMargin;
#endif
  return kFirstOutputSize;
}

// An empty body buffer of size bytes. The context's buffer from its last write is taken again
// when it has that size, so that a flow of messages allocates nothing per write; every write
// still starts with the same room as if it were the first (the room left shows in trace lines),
// and a buffer grown for a large message is not kept beyond the next write.
void takeOutputBuffer(ParserContext* context, int size) {
  if (context->iOutBuffer == nullptr || context->iOutSize != size) {
    std::free(context->iOutBuffer);
    context->iOutBuffer = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
    if (context->iOutBuffer == nullptr) {
      context->iOutSize = 0;
      throw std::bad_alloc();
    }
    context->iOutSize = size;
  }
  context->iIndex = 0;
  context->iRemaining = size;
}

// The CheckSum of the header's bytes and the body's, which were summed as the body was written.
int messageCheckSum(const char* header, int headerLength, const Body& body) {
  const int headerSum = calcCheckSum(reinterpret_cast<const uint8_t*>(header), headerLength);
  TRACE(traceSwitch(traceModule), "PLUGIN: -> calcCheckSum() length=%d\n", body.context->iIndex);
  const int bodySum = static_cast<int>(body.sum % 256);
  TRACE(traceSwitch(traceModule), "PLUGIN: <- calcCheckSum() sum=%d\n", bodySum);
  return (headerSum + bodySum) % 256;
}

}  // namespace

// ---- Output size and header

int calcOutputSize(CciElement* element) {
  TRACE(traceSwitch(traceModule), "PLUGIN: -> calcOutputSize() element=0x%x\n",
        traceAddress(element));
  int64_t total = 0;
  int rc = CCI_SUCCESS;
  for (; element != nullptr && rc == CCI_SUCCESS; element = cpiNextSibling(&rc, element)) {
    int64_t size = kItemAllowance;
    int typeRc = 0;
    CciElement* valueElement = element;
    const int valueType = cniElementValueType(&typeRc, element);
    if (typeRc == CCI_SUCCESS) {
      int valueRc = 0;
      if (valueType == CCI_ELEMENT_TYPE_BOOLEAN) {
        size += 1;
      } else if (valueType == CCI_ELEMENT_TYPE_INTEGER) {
        char digits[24];
        size += formatDecimal(digits, cpiElementIntegerValue(&valueRc, valueElement));
      } else if (valueType == CCI_ELEMENT_TYPE_UTF16) {
        // Only the length is wanted, which the broker reports whatever the buffer holds.
        char16_t probe[1];
        size += std::max(0, cpiElementCharacterValue(&valueRc, valueElement, probe, 1));
      } else if (valueType == CCI_ELEMENT_TYPE_BYTEARRAY) {
        CciByteArray bytes{};
        size += std::max(0, cpiElementByteArrayValue(&valueRc, valueElement, &bytes));
      }
    }
    int childRc = 0;
    CciElement* child = cpiFirstChild(&childRc, element);
    if (childRc == CCI_SUCCESS && child != nullptr) size += calcOutputSize(child);
    total = std::min<int64_t>(total + size, INT32_MAX - kOutputMargin);
    TRACE(traceSwitch(traceWrite), "PLUGIN: calcOutputSize() element 0x%x size %d total %d\n",
          traceAddress(element), static_cast<int>(size), static_cast<int>(total));
  }
  TRACE(traceSwitch(traceModule), "PLUGIN: <- calcOutputSize() size=%d\n", static_cast<int>(total));
  return static_cast<int>(total);
}

namespace {

// BeginString's value as elementValueToText renders it, into headerText (kHeaderValueRoom bytes)
// in the context's code page and into levelText (kLevelTextSize bytes) in code page 437;
// characters, as it mostly is, are read once for both.
void renderBeginString(ParserContext* context, CciElement* element, char* headerText,
                       char* levelText) {
  const int codePage = context->iCodePage;
  CciElement* valueElement = valueElementOf(element);
  int rc = 0;
  if (valueElement != nullptr && cniElementValueType(&rc, valueElement) == CCI_ELEMENT_TYPE_UTF16 &&
      rc == CCI_SUCCESS) {
    char16_t characters[kValueBufferSize];
    cpiElementCharacterValue(&rc, valueElement, characters, kValueBufferSize);
    if (rc == CCI_SUCCESS) {
      if (characterValueToText(headerText, kHeaderValueRoom, characters, codePage) != CCI_SUCCESS)
        raiseUnwritable(context, u"BeginString", characters,
                        static_cast<int32_t>(std::u16string_view(characters).size()));
      characterValueToText(levelText, kLevelTextSize, characters, kDefaultCodePage);
      return;
    }
  }
  elementValueToText(headerText, kHeaderValueRoom, element, codePage);
  elementValueToText(levelText, kLevelTextSize, element, kDefaultCodePage);
}

}  // namespace

void createHeader(ParserContext* context, char* header) {
  TRACE(traceSwitch(traceModule), "PLUGIN: -> createHeader() context=0x%x element=0x%x\n",
        traceAddress(context), traceAddress(context->currentElement));
  const int codePage = context->iCodePage;
  int h = encodeAscii("8=", header, kOutputHeaderSize, codePage);
  std::optional<ElementName> name;
  if (context->currentElement != nullptr) name.emplace(context->currentElement);
  if (name && (name->view() == u"BeginString"sv || name->view() == u"FX8"sv)) {
    char level[kLevelTextSize] = {};
    renderBeginString(context, context->currentElement, header + h, level);
    h += static_cast<int>(std::strlen(header + h));
    char* to = context->iFixLevel;
    for (const char* from = level; *from != 0 && to < context->iFixLevel + kFixLevelSize - 1;
         ++from)
      if (*from != '.') *to++ = *from;
    *to = 0;
    int rc = 0;
    context->currentElement = cpiNextSibling(&rc, context->currentElement);
    name.reset();
    if (rc == CCI_SUCCESS && context->currentElement != nullptr)
      name.emplace(context->currentElement);
  } else {
    h += encodeAscii("FIX.4.2", header + h, kOutputHeaderSize - h, codePage);
    std::strcpy(context->iFixLevel, "FIX42");
  }
  h += encodeAscii(
      "\x01"
      "9=",
      header + h, kOutputHeaderSize - h, codePage);
  if (name && (name->view() == u"BodyLength"sv || name->view() == u"FX9"sv)) {
    int rc = 0;
    context->currentElement = cpiNextSibling(&rc, context->currentElement);
    if (rc != CCI_SUCCESS) context->currentElement = nullptr;
  }
  TRACE(traceSwitch(traceModule), "PLUGIN: <- createHeader() level=%s length=%d\n",
        context->iFixLevel, h);
}

int lookupVariable(const char16_t* name, const mtx::MetadataImage& image) {
  TRACE(traceSwitch(traceModule), "PLUGIN: -> lookupVariable() name=%S\n", name);
  // Names first: FIX defines fields whose names begin with "FX" (FXBenchmarkRateFix). Only a
  // name the metadata does not know is read as "FX" and a tag number.
  int entry = mtx::findTagByName(image, name);
  if (entry < 0 && name[0] == u'F' && name[1] == u'X')
    entry = mtx::findTagByNumber(image, name + 2);
  TRACE(traceSwitch(traceModule), "PLUGIN: <- lookupVariable() entry=%d\n", entry);
  return entry;
}

// ---- Message writer

int createOutputMessage(CciParser* parser, ParserContext* context) {
  TRACE(traceSwitch(traceModule), "PLUGIN: -> createOutputMessage() parser=0x%x context=0x%x\n",
        traceAddress(parser), traceAddress(context));
#if CORVALE_DIAGNOSTIC
  if (traceSwitch(traceModule)) traceTree(context->iRootElement, 0);
#endif
  int rc = 0;
  context->currentElement = cpiFirstChild(&rc, context->iRootElement);
  if (rc != CCI_SUCCESS) context->currentElement = nullptr;
  char header[kOutputHeaderSize];
  createHeader(context, header);
  int h = static_cast<int>(std::strlen(header));

  const int slot = getMetaDataEntry(traceSwitch(traceWrite), context->iFixLevel);
  if (slot < 0)
    raiseError(context, ErrorPhase::Write, kSourceFile, __LINE__, "createOutputMessage",
               FIXERR_NO_METADATA, {context->iFixLevel},
               "No metadata found for this fix level - %s\n", context->iFixLevel);
  const MetadataHold hold(traceSwitch(traceWrite), slot);

  takeOutputBuffer(context, firstOutputSize(context->currentElement));
  Body body(context);
  TreeWriter(body, slot).writeChain(context->iRootElement, context->currentElement);
  const int bodyLength = context->iIndex;

  char digits[24];
  int n = formatDecimal(digits, bodyLength);
  digits[n++] = '\x01';
  digits[n] = 0;
  h += encodeAscii(digits, header + h, kOutputHeaderSize - h, context->iCodePage);
  cpiAppendToBuffer(&rc, parser, reinterpret_cast<const uint8_t*>(header), h);

  const int sum = messageCheckSum(header, h, body);
  // "10=", the sum as three digits, SOH (the sum is below 256).
  const char trailer[] = {'1',
                          '0',
                          '=',
                          static_cast<char>('0' + sum / 100),
                          static_cast<char>('0' + sum / 10 % 10),
                          static_cast<char>('0' + sum % 10),
                          '\x01',
                          0};
  appendOutputAscii(body, trailer);
  cpiAppendToBuffer(&rc, parser, context->iOutBuffer, context->iIndex);
  const int length = context->iIndex + h;
  context->iIndex = 0;
  context->iRemaining = 0;
  TRACE(traceSwitch(traceModule), "PLUGIN: <- createOutputMessage() length=%d\n", length);
  return length;
}
