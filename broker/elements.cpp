// elements.cpp - element records: creation in the message's arena, linking, names, completion
// bits and typed values (the cpi* building and inspection functions and Element's value and
// building methods).
//
// Every value is copied into the arena of the element's message when it is set, so it stays
// valid, unchanged by its source, until the message is destroyed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include "broker/internal.h"

namespace broker::detail {

namespace {

// Fixed-size moves through registers: the compiler makes each one load or store.
using Block16 = unsigned char __attribute__((vector_size(16)));

template <typename T>
[[gnu::always_inline]] inline T load(const unsigned char* from) {
  T value;
  std::memcpy(&value, from, sizeof value);
  return value;
}

template <typename T>
[[gnu::always_inline]] inline void store(unsigned char* to, T value) {
  std::memcpy(to, &value, sizeof value);
}

// n bytes, sizeof(T) <= n <= 2 * sizeof(T), as two overlapping moves of T.
template <typename T>
[[gnu::always_inline]] inline void copyEnds(unsigned char* to, const unsigned char* from,
                                            size_t n) {
  const T head = load<T>(from);
  const T tail = load<T>(from + n - sizeof(T));
  store(to, head);
  store(to + n - sizeof(T), tail);
}

// n bytes, 32 < n <= 64, as four moves of 16, two from each end.
[[gnu::always_inline]] inline void copyEnds32(unsigned char* to, const unsigned char* from,
                                              size_t n) {
  const Block16 a = load<Block16>(from);
  const Block16 b = load<Block16>(from + 16);
  const Block16 c = load<Block16>(from + n - 32);
  const Block16 d = load<Block16>(from + n - 16);
  store(to, a);
  store(to + 16, b);
  store(to + n - 32, c);
  store(to + n - 16, d);
}

// The longest text, in units, that copyShortText copies.
constexpr size_t kShortText = 32;

// Copies units (at most kShortText) units of text. Element names and most values are a few
// dozen bytes (a value of one character is two): those are copied here with two or four
// overlapping fixed-size moves, a test or two on the length choosing them, instead of a call into
// the C library's general copy.
[[gnu::always_inline]] inline void copyShortText(char16_t* to, const char16_t* from, size_t units) {
  auto* d = reinterpret_cast<unsigned char*>(to);
  const auto* s = reinterpret_cast<const unsigned char*>(from);
  const size_t n = sizeof(char16_t) * units;
  if (units > 8) {
    if (units > 16)
      copyEnds32(d, s, n);
    else
      copyEnds<Block16>(d, s, n);
  } else if (units >= 4) {
    copyEnds<uint64_t>(d, s, n);
  } else if (units >= 2) {
    copyEnds<uint32_t>(d, s, n);
  } else if (units) {
    store(d, load<uint16_t>(s));
  }
}

// Copies n bytes: what copyShortText does for texts, for bytes of any count.
inline void copyBytes(void* to, const void* from, size_t n) {
  auto* d = static_cast<unsigned char*>(to);
  const auto* s = static_cast<const unsigned char*>(from);
  if (n > 64)
    std::memcpy(d, s, n);
  else if (n > 32)
    copyEnds32(d, s, n);
  else if (n >= 16)
    copyEnds<Block16>(d, s, n);
  else if (n >= 8)
    copyEnds<uint64_t>(d, s, n);
  else if (n >= 4)
    copyEnds<uint32_t>(d, s, n);
  else if (n >= 2)
    copyEnds<uint16_t>(d, s, n);
  else if (n)
    *d = *s;
}

// Copies units units of text.
inline void copyText(char16_t* to, const char16_t* from, size_t units) {
  if (units <= kShortText)
    copyShortText(to, from, units);
  else
    std::memcpy(to, from, sizeof(char16_t) * units);
}

// A copy of count units of data in the arena, or null when memory ran out.
template <typename T>
const T* copyToArena(Arena& arena, const T* data, int32_t count) {
  void* memory = arena.allocate(sizeof(T) * static_cast<size_t>(count), alignof(T));
  if (!memory) return nullptr;
  if constexpr (std::is_same_v<T, char16_t>)
    copyText(static_cast<char16_t*>(memory), data, static_cast<size_t>(count));
  else
    copyBytes(memory, data, sizeof(T) * static_cast<size_t>(count));
  return static_cast<const T*>(memory);
}

// copyOut for what its common case leaves: a text longer than kShortText, a buffer too small or
// missing. A function of its own, so that the common case makes no call and needs no stack frame.
[[gnu::noinline]] int copyOutRest(int* rc, const char16_t* text, int32_t length, CciChar* buffer,
                                  int size) {
  if (length < size && buffer) {
    setRc(rc, CCI_SUCCESS);
    buffer[length] = 0;
    copyText(buffer, text, static_cast<size_t>(length));
    return length;
  }
  if (size < 0) {
    setRc(rc, CCI_INV_ARGUMENT);
    return 0;
  }
  if (size > 0 && !buffer) {
    setRc(rc, CCI_INV_DATA_POINTER);
    return 0;
  }
  setRc(rc, length < size ? CCI_SUCCESS : CCI_INV_DATA_BUFLEN);
  if (size > 0) {
    const int32_t n = std::min(length, size - 1);
    buffer[n] = 0;
    copyText(buffer, text, static_cast<size_t>(n));
  }
  return length;
}

// Copies at most size - 1 units of text and a zero into buffer; returns the text's full length.
[[gnu::always_inline]] inline int copyOut(int* rc, const char16_t* text, int32_t length,
                                          CciChar* buffer, int size) {
  // The common case, a short text and a buffer with room for all of it: length is never
  // negative, so length < size also rules out a negative size.
  if (length < size && buffer && length <= static_cast<int32_t>(kShortText)) {
    setRc(rc, CCI_SUCCESS);
    buffer[length] = 0;
    copyShortText(buffer, text, static_cast<size_t>(length));
    return length;
  }
  return copyOutRest(rc, text, length, buffer, size);
}

// Whether child may be linked under parent: both live, same message, child detached and not the
// message root, and parent not inside child's own subtree.
// The child of the same message as a valid parent is valid itself once its tag is, so the message
// is checked once; the answers stay those of checking both elements first.
[[gnu::always_inline]] inline int checkLink(CciElement* parent, CciElement* child) {
  if (!validElement(parent) || !child || child->tag != kElementTag) return CCI_INV_ELEMENT_OBJECT;
  if (parent->message != child->message)
    return validElement(child) ? CCI_INV_ARGUMENT : CCI_INV_ELEMENT_OBJECT;
  // A new leaf is detached and not the root: the root has neither parent nor siblings, but it has
  // children, so for a child without any the one comparison is left out.
  if (child->parent || child->previous || child->next || parent == child) return CCI_INV_ARGUMENT;
  if (child->firstChild && child == child->message->root) return CCI_INV_ARGUMENT;
  // Above parent only a child with children of its own can be met: most children are new leaves.
  if (child->firstChild)
    for (const CciElement* up = parent->parent; up; up = up->parent)
      if (up == child) return CCI_INV_ARGUMENT;
  return CCI_SUCCESS;
}

// Runs a value setter on an element already found valid, marking the tree changed. Inlined into
// each setter: a parse sets the value of nearly every element it makes.
template <typename Set>
[[gnu::always_inline]] inline void storeValue(int* rc, CciElement& element, Set set) {
  set(element);
  ++element.message->changes;
  setRc(rc, CCI_SUCCESS);
}

// Makes a copy of count units of data in the message the value of an element already found
// valid, marking the tree changed; CCI_FAILURE, the element unchanged, when memory ran out.
template <typename T>
[[gnu::always_inline]] inline void storeArray(int* rc, CciElement& element, const T* data,
                                              int32_t count, int valueType) {
  const T* copy = copyToArena(element.message->arena, data, count);
  if (!copy) {
    setRc(rc, CCI_FAILURE);
    return;
  }
  storeValue(rc, element, [&](CciElement& e) {
    e.value.array.data = copy;
    e.value.array.length = count;
    e.valueType = valueType;
  });
}

// Runs a value setter on a valid element, marking the tree changed.
template <typename Set>
void setValue(int* rc, CciElement* element, Set set) {
  if (checkElement(rc, element)) storeValue(rc, *element, set);
}

// Reads a value when the element holds one of the accepted types; T{} and CCI_INV_VALUE_TYPE
// otherwise.
template <typename T, typename Get>
T getValue(int* rc, CciElement* element, int type1, int type2, Get get) {
  if (!checkElement(rc, element)) return T{};
  if (element->valueType != type1 && element->valueType != type2) {
    setRc(rc, CCI_INV_VALUE_TYPE);
    return T{};
  }
  setRc(rc, CCI_SUCCESS);
  return get(*element);
}

// Sets a character value: CCI_SUCCESS, or the return code of the first argument at fault.
[[gnu::noinline]] void setCharactersInFull(int* rc, CciElement* element, const CciChar* characters,
                                           int count) {
  if (!checkElement(rc, element)) return;
  if (count < 0) {
    setRc(rc, CCI_INV_ARGUMENT);
    return;
  }
  if (!characters && count > 0) {
    setRc(rc, CCI_INV_DATA_POINTER);
    return;
  }
  storeArray(rc, *element, characters, count, CCI_ELEMENT_TYPE_UTF16);
}

// setCharactersInFull, with its common case inline: a live element, a short text (or none) and
// room in the arena's current chunk. Anything else, refusals included, ends in
// setCharactersInFull, so that this part makes no call but that last one and needs no stack frame.
[[gnu::always_inline]] inline void setCharacters(int* rc, CciElement* element,
                                                 const CciChar* characters, int count) {
  void* memory = nullptr;
  // As allocate() takes it: an empty value gets an address of its own.
  const size_t size = count ? sizeof(char16_t) * static_cast<size_t>(count) : 1;
  if (!validElement(element) || static_cast<uint32_t>(count) > kShortText ||
      (!characters && count != 0) ||
      !element->message->arena.allocateHere(size, alignof(char16_t), memory))
    return setCharactersInFull(rc, element, characters, count);
  auto* copy = static_cast<char16_t*>(memory);
  copyShortText(copy, characters, static_cast<size_t>(count));
  element->value.array.data = copy;
  element->value.array.length = count;
  element->valueType = CCI_ELEMENT_TYPE_UTF16;
  ++element->message->changes;
  setRc(rc, CCI_SUCCESS);
}

// Makes a detached element in memory, a piece of sizeof(CciElement) + 2 * name.size() bytes: the
// element and its name, right behind it (the element's size keeps the name aligned). isShort: the
// name is at most kShortText units long.
template <bool isShort>
[[gnu::always_inline]] inline CciElement* placeElement(void* memory, Message::State& message,
                                                       CciParser* owner, int type,
                                                       std::u16string_view name,
                                                       bool completePrevious, bool completeNext) {
  static_assert(sizeof(CciElement) % alignof(char16_t) == 0);
  auto* element = static_cast<CciElement*>(memory);
  auto* nameCopy = reinterpret_cast<char16_t*>(element + 1);
  if constexpr (isShort)
    copyShortText(nameCopy, name.data(), name.size());
  else
    copyText(nameCopy, name.data(), name.size());
  // Every field is set, one by one: clearing the whole record first compiles to a block store
  // whose start-up cost is most of the time this function takes.
  element->tag = kElementTag;
  element->type = type;
  element->valueType = CCI_ELEMENT_TYPE_UNKNOWN;
  element->completePrevious = completePrevious ? 1 : 0;
  element->completeNext = completeNext ? 1 : 0;
  element->name = nameCopy;
  element->nameLength = static_cast<int32_t>(name.size());
  static_assert(sizeof element->value == sizeof(CciTimestamp));
  element->value.timestamp = {};  // the widest member: the whole value zero
  element->parent = nullptr;
  element->firstChild = nullptr;
  element->lastChild = nullptr;
  element->previous = nullptr;
  element->next = nullptr;
  element->owner = owner;
  element->message = &message;
  ++message.changes;
  return element;
}

// A new detached element in the message's arena; null when memory ran out.
[[gnu::always_inline]] inline CciElement* makeElement(Message::State& message, CciParser* owner,
                                                      int type, std::u16string_view name,
                                                      bool completePrevious, bool completeNext) {
  void* memory = message.arena.allocate(sizeof(CciElement) + sizeof(char16_t) * name.size(),
                                        alignof(CciElement));
  if (!memory) return nullptr;
  return placeElement<false>(memory, message, owner, type, name, completePrevious, completeNext);
}

// The length of a zero-terminated name. Four units a round, each read only once the ones before
// it were found not to end the name: nothing past the terminating zero is read.
[[gnu::always_inline]] inline size_t nameLength(const char16_t* name) {
  size_t n = 0;
  for (;; n += 4) {
    if (!name[n]) return n;
    if (!name[n + 1]) return n + 1;
    if (!name[n + 2]) return n + 2;
    if (!name[n + 3]) return n + 3;
  }
}

// A name-value element with a character value, its name and its value in one piece of the arena:
// the name right behind the element (whose size keeps it aligned), then the arena's gap, then the
// value, which ends the piece, so that under AddressSanitizer a read past it is caught. An empty
// value is given one unit, so that it too has an address of its own, as it has in a piece of its
// own.
constexpr size_t valueOffset(size_t nameLength) {
  return sizeof(CciElement) + sizeof(char16_t) * nameLength + Arena::kGap;
}
constexpr size_t nameValueSize(size_t nameLength, size_t valueLength) {
  return valueOffset(nameLength) + sizeof(char16_t) * (valueLength + (valueLength == 0));
}

// Makes the element in memory, a piece of nameValueSize(nameLength, valueLength) bytes, and appends
// it as parent's last child. isShort: both texts are at most kShortText units long.
template <bool isShort>
[[gnu::always_inline]] inline CciElement* placeNameValue(void* memory, Message::State& message,
                                                         CciParser* owner, CciElement* parent,
                                                         const CciChar* name, size_t nameLength,
                                                         const CciChar* value, size_t valueLength,
                                                         bool completePrevious, bool completeNext) {
  static_assert(sizeof(CciElement) % alignof(char16_t) == 0);
  auto* element = static_cast<CciElement*>(memory);
  auto* nameCopy = reinterpret_cast<char16_t*>(element + 1);
  auto* valueCopy =
      reinterpret_cast<char16_t*>(static_cast<char*>(memory) + valueOffset(nameLength));
  // The record first, the texts last: what the record is made from is then done with before the
  // copies need their registers.
  element->tag = kElementTag;
  element->type = CCI_ELEMENT_TYPE_NAME_VALUE;
  element->valueType = CCI_ELEMENT_TYPE_UTF16;
  element->completePrevious = completePrevious ? 1 : 0;
  element->completeNext = completeNext ? 1 : 0;
  element->name = nameCopy;
  element->nameLength = static_cast<int32_t>(nameLength);
  // Only the array of the value is set: while the element holds a character value nothing reads
  // the bytes behind it, and a value of another type is always set whole.
  element->value.array.data = valueCopy;
  element->value.array.length = static_cast<int32_t>(valueLength);
  element->firstChild = nullptr;
  element->lastChild = nullptr;
  element->owner = owner;
  element->message = &message;
  // Linked as the last child (linkLastChild, with the one change of the tree counted once).
  CciElement* const last = parent->lastChild;
  element->parent = parent;
  element->previous = last;
  element->next = nullptr;
  if (last)
    last->next = element;
  else
    parent->firstChild = element;
  parent->lastChild = element;
  ++message.changes;
  Arena::poisonGap(nameCopy + nameLength);
  if constexpr (isShort) {
    copyShortText(nameCopy, name, nameLength);
    copyShortText(valueCopy, value, valueLength);
  } else {
    copyText(nameCopy, name, nameLength);
    copyText(valueCopy, value, valueLength);
  }
  return element;
}

// newElement for a name of any length, and a piece the arena's current chunk has no room for.
[[gnu::noinline]] CciElement* newElementInFull(Message::State& message, CciParser* owner, int type,
                                               std::u16string_view name, bool completePrevious,
                                               bool completeNext) {
  CciElement* element = makeElement(message, owner, type, name, completePrevious, completeNext);
  if (!element) throw std::bad_alloc();
  return element;
}

// addTextChild for texts of any length, and a piece the arena's current chunk has no room for.
[[gnu::noinline]] CciElement* addTextChildInFull(CciElement* parent, std::u16string_view name,
                                                 std::u16string_view value) {
  Message::State& message = *parent->message;
  void* memory =
      message.arena.allocate(nameValueSize(name.size(), value.size()), alignof(CciElement));
  if (!memory) return nullptr;
  return placeNameValue<false>(memory, message, nullptr, parent, name.data(), name.size(),
                               value.data(), value.size(), true, true);
}

// A property of a new message: a name-value element built by hand, complete, as the last child of
// the message's "Properties". Made in one piece; should memory not hold that, piece by piece,
// which fails as it always did.
void addProperty(Message::State& message, std::u16string_view name, std::u16string_view value) {
  if (addTextChild(message.properties, name, value)) return;
  CciElement* property =
      newElement(message, nullptr, CCI_ELEMENT_TYPE_NAME_VALUE, name, true, true);
  int rc = CCI_SUCCESS;
  setCharactersInFull(&rc, property, value.data(), static_cast<int>(value.size()));
  throwOnFailure(rc, property, "property");
  linkLastChild(message.properties, property);
}

// The fast lane's appendNameValue in full: its refusals, texts of any length, and a piece of memory
// the arena's current chunk has no room for. Refusals are tested in the order of the interface's
// other calls: the parser, its message, the parent, the pointers, the lengths, then whether the
// parent is of the parser's message.
[[gnu::noinline]] CciElement* appendNameValueInFull(int* rc, CciParser* parser, CciElement* parent,
                                                    const CciChar* name, int32_t nameLength,
                                                    const CciChar* value, int32_t valueLength,
                                                    int completePrevious, int completeNext) {
  const int status = !validParser(parser)                   ? CCI_INV_PARSER_OBJECT
                     : !parser->current                     ? CCI_NO_MESSAGE
                     : !validElement(parent)                ? CCI_INV_ELEMENT_OBJECT
                     : !name || (!value && valueLength > 0) ? CCI_INV_DATA_POINTER
                     : nameLength < 0 || valueLength < 0    ? CCI_INV_ARGUMENT
                     : parent->message != parser->current   ? CCI_INV_ARGUMENT
                                                            : CCI_SUCCESS;
  if (status != CCI_SUCCESS) {
    setRc(rc, status);
    return nullptr;
  }
  Message::State& message = *parser->current;
  const auto names = static_cast<size_t>(nameLength);
  const auto values = static_cast<size_t>(valueLength);
  void* memory = message.arena.allocate(nameValueSize(names, values), alignof(CciElement));
  if (!memory) {
    setRc(rc, CCI_FAILURE);
    return nullptr;
  }
  CciElement* element = placeNameValue<false>(memory, message, parser, parent, name, names, value,
                                              values, completePrevious != 0, completeNext != 0);
  setRc(rc, CCI_SUCCESS);
  return element;
}

}  // namespace

CciElement* addTextChild(CciElement* parent, std::u16string_view name, std::u16string_view value) {
  // Short texts and room in the current chunk: inline, without a call; anything else ends in
  // addTextChildInFull.
  Message::State& message = *parent->message;
  void* memory = nullptr;
  if (name.size() > kShortText || value.size() > kShortText ||
      !message.arena.allocateHere(nameValueSize(name.size(), value.size()), alignof(CciElement),
                                  memory))
    return addTextChildInFull(parent, name, value);
  return placeNameValue<true>(memory, message, nullptr, parent, name.data(), name.size(),
                              value.data(), value.size(), true, true);
}

CciElement* newElement(Message::State& message, CciParser* owner, int type,
                       std::u16string_view name, bool completePrevious, bool completeNext) {
  void* memory = nullptr;
  if (name.size() <= kShortText &&
      message.arena.allocateHere(sizeof(CciElement) + sizeof(char16_t) * name.size(),
                                 alignof(CciElement), memory))
    return placeElement<true>(memory, message, owner, type, name, completePrevious, completeNext);
  return newElementInFull(message, owner, type, name, completePrevious, completeNext);
}

void buildMessageTree(Message::State& message, CciParser& parser, std::u16string_view messageSet,
                      const std::u16string_view* ccsid, bool bodyComplete) {
  using namespace std::string_view_literals;  // names of a known length: none is counted
  message.root = newElement(message, nullptr, CCI_ELEMENT_TYPE_NAME, u"Root"sv, true, true);
  message.properties =
      newElement(message, nullptr, CCI_ELEMENT_TYPE_NAME, u"Properties"sv, true, true);
  linkLastChild(message.root, message.properties);
  addProperty(message, u"MessageSet"sv, messageSet);
  if (ccsid) addProperty(message, u"CodedCharSetId"sv, *ccsid);
  message.body = newElement(message, bodyComplete ? nullptr : &parser, CCI_ELEMENT_TYPE_NAME,
                            parser.className16, bodyComplete, bodyComplete);
  linkLastChild(message.root, message.body);
}

CciElement* appendNameValue(int* rc, CciParser* parser, CciElement* parent, const CciChar* name,
                            int32_t nameLength, const CciChar* value, int32_t valueLength,
                            int completePrevious, int completeNext) {
  // The common case, told by as few tests as it takes: a live parser serving a message, a live
  // parent of that message (an element of a live message is live once its tag is), short texts
  // (a negative length is not short) and room in the arena's current chunk. Anything else, refusals
  // included, is left to appendNameValueInFull, which answers as the interface orders its refusals;
  // this part then makes no call but that last one.
  Message::State* const message = parser && parser->tag == kParserTag ? parser->current : nullptr;
  if (!message || !parent || parent->tag != kElementTag || parent->message != message ||
      message->tag != kMessageTag || !name || (!value && valueLength != 0) ||
      static_cast<uint32_t>(nameLength) > kShortText ||
      static_cast<uint32_t>(valueLength) > kShortText)
    return appendNameValueInFull(rc, parser, parent, name, nameLength, value, valueLength,
                                 completePrevious, completeNext);
  const auto names = static_cast<size_t>(nameLength);
  const auto values = static_cast<size_t>(valueLength);
  void* memory = nullptr;
  if (!message->arena.allocateHere(nameValueSize(names, values), alignof(CciElement), memory))
    return appendNameValueInFull(rc, parser, parent, name, nameLength, value, valueLength,
                                 completePrevious, completeNext);
  // Nothing can fail from here on: rc is set first, and is then done with.
  setRc(rc, CCI_SUCCESS);
  return placeNameValue<true>(memory, *message, parser, parent, name, names, value, values,
                              completePrevious != 0, completeNext != 0);
}

// cpiCreateAndInitializeElement in full: its refusals, in the order the interface tests them, and
// what its common case leaves.
[[gnu::noinline]] CciElement* createElementInFull(int* rc, CciParser* parser, int type,
                                                  const CciChar* name, int completePrevious,
                                                  int completeNext) {
  if (!validParser(parser)) {
    setRc(rc, CCI_INV_PARSER_OBJECT);
    return nullptr;
  }
  if (!parser->current) {
    setRc(rc, CCI_NO_MESSAGE);
    return nullptr;
  }
  if (type != CCI_ELEMENT_TYPE_NAME && type != CCI_ELEMENT_TYPE_VALUE &&
      type != CCI_ELEMENT_TYPE_NAME_VALUE) {
    setRc(rc, CCI_INV_ARGUMENT);
    return nullptr;
  }
  // A value element needs no name; the others do.
  if (!name && type != CCI_ELEMENT_TYPE_VALUE) {
    setRc(rc, CCI_INV_DATA_POINTER);
    return nullptr;
  }
  const std::u16string_view text(name ? name : u"", name ? nameLength(name) : 0);
  CciElement* element =
      makeElement(*parser->current, parser, type, text, completePrevious != 0, completeNext != 0);
  setRc(rc, element ? CCI_SUCCESS : CCI_FAILURE);
  return element;
}

}  // namespace broker::detail

using broker::detail::checkElement;
using broker::detail::setRc;

extern "C" {

CciElement* cpiCreateAndInitializeElement(int* rc, CciParser* parser, int type, const CciChar* name,
                                          int completePrevious, int completeNext) {
  // The common case: a live parser serving a message, a folder or a name-value element with a
  // short name, and room in the arena's current chunk. Anything else, refusals included, ends in
  // createElementInFull, so that this part makes no call but that last one and needs no stack
  // frame.
  broker::Message::State* const message =
      parser && parser->tag == broker::detail::kParserTag ? parser->current : nullptr;
  if (message && name && (type == CCI_ELEMENT_TYPE_NAME || type == CCI_ELEMENT_TYPE_NAME_VALUE)) {
    const size_t length = broker::detail::nameLength(name);
    void* memory = nullptr;
    if (length <= broker::detail::kShortText &&
        message->arena.allocateHere(sizeof(CciElement) + sizeof(char16_t) * length,
                                    alignof(CciElement), memory)) {
      setRc(rc, CCI_SUCCESS);
      return broker::detail::placeElement<true>(memory, *message, parser, type,
                                                std::u16string_view(name, length),
                                                completePrevious != 0, completeNext != 0);
    }
  }
  return broker::detail::createElementInFull(rc, parser, type, name, completePrevious,
                                             completeNext);
}

void cpiAddAsFirstChild(int* rc, CciElement* parent, CciElement* child) {
  const int status = broker::detail::checkLink(parent, child);
  if (status != CCI_SUCCESS) {
    setRc(rc, status);
    return;
  }
  child->parent = parent;
  child->next = parent->firstChild;
  if (parent->firstChild)
    parent->firstChild->previous = child;
  else
    parent->lastChild = child;
  parent->firstChild = child;
  ++parent->message->changes;
  setRc(rc, CCI_SUCCESS);
}

void cpiAddAsLastChild(int* rc, CciElement* parent, CciElement* child) {
  const int status = broker::detail::checkLink(parent, child);
  if (status != CCI_SUCCESS) {
    setRc(rc, status);
    return;
  }
  broker::detail::linkLastChild(parent, child);
  setRc(rc, CCI_SUCCESS);
}

void cpiAddAfter(int* rc, CciElement* element, CciElement* newElement) {
  if (!checkElement(rc, element)) return;
  if (!element->parent) {  // the root, or a detached element: no sibling can be added
    setRc(rc, CCI_INV_ARGUMENT);
    return;
  }
  const int status = broker::detail::checkLink(element->parent, newElement);
  if (status != CCI_SUCCESS) {
    setRc(rc, status);
    return;
  }
  CciElement* parent = element->parent;
  newElement->parent = parent;
  newElement->previous = element;
  newElement->next = element->next;
  if (element->next)
    element->next->previous = newElement;
  else
    parent->lastChild = newElement;
  element->next = newElement;
  ++parent->message->changes;
  setRc(rc, CCI_SUCCESS);
}

int cpiElementName(int* rc, CciElement* element, CciChar* buffer, int size) {
  if (!checkElement(rc, element)) return 0;
  return broker::detail::copyOut(rc, element->name, element->nameLength, buffer, size);
}

int cpiElementType(int* rc, CciElement* element) {
  if (!checkElement(rc, element)) return 0;
  setRc(rc, CCI_SUCCESS);
  return element->type;
}

int cniElementValueType(int* rc, CciElement* element) {
  if (!checkElement(rc, element)) return CCI_ELEMENT_TYPE_UNKNOWN;
  setRc(rc, CCI_SUCCESS);
  return element->valueType;
}

int cpiElementCompletePrevious(int* rc, CciElement* element) {
  if (!checkElement(rc, element)) return 0;
  setRc(rc, CCI_SUCCESS);
  return element->completePrevious;
}

int cpiElementCompleteNext(int* rc, CciElement* element) {
  if (!checkElement(rc, element)) return 0;
  setRc(rc, CCI_SUCCESS);
  return element->completeNext;
}

void cpiSetElementCompletePrevious(int* rc, CciElement* element, int complete) {
  broker::detail::setValue(rc, element,
                           [&](CciElement& e) { e.completePrevious = complete ? 1 : 0; });
}

void cpiSetElementCompleteNext(int* rc, CciElement* element, int complete) {
  broker::detail::setValue(rc, element, [&](CciElement& e) { e.completeNext = complete ? 1 : 0; });
}

CCI_BOOL cpiElementBooleanValue(int* rc, CciElement* element) {
  return broker::detail::getValue<CCI_BOOL>(rc, element, CCI_ELEMENT_TYPE_BOOLEAN,
                                            CCI_ELEMENT_TYPE_BOOLEAN,
                                            [](CciElement& e) { return e.value.boolean; });
}

int64_t cpiElementIntegerValue(int* rc, CciElement* element) {
  return broker::detail::getValue<int64_t>(rc, element, CCI_ELEMENT_TYPE_INTEGER,
                                           CCI_ELEMENT_TYPE_INTEGER,
                                           [](CciElement& e) { return e.value.integer; });
}

double cpiElementRealValue(int* rc, CciElement* element) {
  return broker::detail::getValue<double>(rc, element, CCI_ELEMENT_TYPE_DECIMAL,
                                          CCI_ELEMENT_TYPE_DECIMAL,
                                          [](CciElement& e) { return e.value.real; });
}

CciDate cpiElementDateValue(int* rc, CciElement* element) {
  return broker::detail::getValue<CciDate>(rc, element, CCI_ELEMENT_TYPE_DATE,
                                           CCI_ELEMENT_TYPE_DATE,
                                           [](CciElement& e) { return e.value.date; });
}

CciTime cpiElementTimeValue(int* rc, CciElement* element) {
  return broker::detail::getValue<CciTime>(rc, element, CCI_ELEMENT_TYPE_TIME,
                                           CCI_ELEMENT_TYPE_GMTTIME,
                                           [](CciElement& e) { return e.value.time; });
}

CciTimestamp cpiElementTimestampValue(int* rc, CciElement* element) {
  return broker::detail::getValue<CciTimestamp>(rc, element, CCI_ELEMENT_TYPE_TIMESTAMP,
                                                CCI_ELEMENT_TYPE_GMTTIMESTAMP,
                                                [](CciElement& e) { return e.value.timestamp; });
}

int cpiElementCharacterValue(int* rc, CciElement* element, CciChar* buffer, int size) {
  if (!checkElement(rc, element)) return 0;
  if (element->valueType != CCI_ELEMENT_TYPE_UTF16) {
    setRc(rc, CCI_INV_VALUE_TYPE);
    return 0;
  }
  return broker::detail::copyOut(rc, static_cast<const char16_t*>(element->value.array.data),
                                 element->value.array.length, buffer, size);
}

int cpiElementByteArrayValue(int* rc, CciElement* element, CciByteArray* value) {
  if (!checkElement(rc, element)) return 0;
  if (!value) {
    setRc(rc, CCI_INV_DATA_POINTER);
    return 0;
  }
  if (element->valueType != CCI_ELEMENT_TYPE_BYTEARRAY) {
    setRc(rc, CCI_INV_VALUE_TYPE);
    return 0;
  }
  // The interface hands out a non-const pointer; the plug-in only reads through it.
  value->pointer = static_cast<uint8_t*>(const_cast<void*>(element->value.array.data));
  value->size = element->value.array.length;
  setRc(rc, CCI_SUCCESS);
  return value->size;
}

void cpiSetCharacterValueFromBuffer(int* rc, CciElement* element, const CciChar* characters,
                                    int count) {
  broker::detail::setCharacters(rc, element, characters, count);
}

void cpiSetElementCharacterValue(int* rc, CciElement* element, const CciChar* characters,
                                 int count) {
  broker::detail::setCharacters(rc, element, characters, count);
}

void cpiSetElementByteArrayValue(int* rc, CciElement* element, const CciByteArray* value) {
  if (!checkElement(rc, element)) return;
  if (!value || (!value->pointer && value->size > 0)) {
    setRc(rc, CCI_INV_DATA_POINTER);
    return;
  }
  if (value->size < 0) {
    setRc(rc, CCI_INV_ARGUMENT);
    return;
  }
  broker::detail::storeArray(rc, *element, value->pointer, value->size, CCI_ELEMENT_TYPE_BYTEARRAY);
}

void cpiSetElementBooleanValue(int* rc, CciElement* element, CCI_BOOL value) {
  broker::detail::setValue(rc, element, [&](CciElement& e) {
    e.value.boolean = value != 0 ? 1 : 0;
    e.valueType = CCI_ELEMENT_TYPE_BOOLEAN;
  });
}

void cpiSetElementIntegerValue(int* rc, CciElement* element, int64_t value) {
  broker::detail::setValue(rc, element, [&](CciElement& e) {
    e.value.integer = value;
    e.valueType = CCI_ELEMENT_TYPE_INTEGER;
  });
}

void cpiSetElementRealValue(int* rc, CciElement* element, double value) {
  broker::detail::setValue(rc, element, [&](CciElement& e) {
    e.value.real = value;
    e.valueType = CCI_ELEMENT_TYPE_DECIMAL;
  });
}

void cpiSetElementDateValue(int* rc, CciElement* element, const CciDate* value) {
  if (!checkElement(rc, element)) return;
  if (!value) {
    setRc(rc, CCI_INV_DATA_POINTER);
    return;
  }
  broker::detail::storeValue(rc, *element, [&](CciElement& e) {
    e.value.date = *value;
    e.valueType = CCI_ELEMENT_TYPE_DATE;
  });
}

void cpiSetElementTimeValue(int* rc, CciElement* element, const CciTime* value, int valueType) {
  if (!checkElement(rc, element)) return;
  if (!value) {
    setRc(rc, CCI_INV_DATA_POINTER);
    return;
  }
  if (valueType != CCI_ELEMENT_TYPE_TIME && valueType != CCI_ELEMENT_TYPE_GMTTIME) {
    setRc(rc, CCI_INV_ARGUMENT);
    return;
  }
  broker::detail::storeValue(rc, *element, [&](CciElement& e) {
    e.value.time = *value;
    e.valueType = valueType;
  });
}

void cpiSetElementTimestampValue(int* rc, CciElement* element, const CciTimestamp* value,
                                 int valueType) {
  if (!checkElement(rc, element)) return;
  if (!value) {
    setRc(rc, CCI_INV_DATA_POINTER);
    return;
  }
  if (valueType != CCI_ELEMENT_TYPE_TIMESTAMP && valueType != CCI_ELEMENT_TYPE_GMTTIMESTAMP) {
    setRc(rc, CCI_INV_ARGUMENT);
    return;
  }
  broker::detail::storeValue(rc, *element, [&](CciElement& e) {
    e.value.timestamp = *value;
    e.valueType = valueType;
  });
}

}  // extern "C"
