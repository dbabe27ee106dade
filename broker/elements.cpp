// elements.cpp - element records: creation in the message's arena, linking, names, completion
// bits and typed values (the cpi* building and inspection functions and Element's value and
// building methods).
//
// Every value is copied into the arena of the element's message when it is set, so it stays
// valid, unchanged by its source, until the message is destroyed.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include "broker/internal.h"

namespace broker::detail {

namespace {

// n bytes, width <= n <= 2 * width, as two overlapping moves of width bytes.
template <size_t width>
void copyEnds(unsigned char* to, const unsigned char* from, size_t n) {
  unsigned char head[width], tail[width];
  std::memcpy(head, from, width);
  std::memcpy(tail, from + n - width, width);
  std::memcpy(to, head, width);
  std::memcpy(to + n - width, tail, width);
}

// Copies n bytes. Element names and most values are a few dozen bytes (a value of one character
// is two): those are copied here with two overlapping fixed-size moves each, which the compiler
// inlines, instead of a call into the C library's general copy.
inline void copyBytes(void* to, const void* from, size_t n) {
  auto* d = static_cast<unsigned char*>(to);
  const auto* s = static_cast<const unsigned char*>(from);
  if (n >= 16 && n <= 32)
    copyEnds<16>(d, s, n);
  else if (n >= 8 && n < 16)
    copyEnds<8>(d, s, n);
  else if (n >= 4 && n < 8)
    copyEnds<4>(d, s, n);
  else if (n >= 2 && n < 4)
    copyEnds<2>(d, s, n);
  else if (n > 32 && n <= 64)
    copyEnds<32>(d, s, n);
  else if (n > 0)
    std::memcpy(d, s, n);
}

// A copy of count units of data in the arena, or null when memory ran out.
template <typename T>
const T* copyToArena(Arena& arena, const T* data, int32_t count) {
  void* memory = arena.allocate(sizeof(T) * static_cast<size_t>(count), alignof(T));
  if (memory) copyBytes(memory, data, sizeof(T) * static_cast<size_t>(count));
  return static_cast<const T*>(memory);
}

// Copies at most size - 1 units of text and a zero into buffer; returns the text's full length.
// The copy comes last, so that nothing is left to do after it but return.
[[gnu::always_inline]] inline int copyOut(int* rc, const char16_t* text, int32_t length,
                                          CciChar* buffer, int size) {
  // The common case, a buffer with room for the whole text, is told by one comparison: length is
  // never negative, so it also rules out a negative size.
  if (length < size && buffer) {
    setRc(rc, CCI_SUCCESS);
    buffer[length] = 0;
    copyBytes(buffer, text, sizeof(char16_t) * static_cast<size_t>(length));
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
    copyBytes(buffer, text, sizeof(char16_t) * static_cast<size_t>(n));
  }
  return length;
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
[[gnu::always_inline]] inline void setCharacters(int* rc, CciElement* element,
                                                 const CciChar* characters, int count) {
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

// The body of newElement, inlined into cpiCreateAndInitializeElement, which a parse calls for every
// item; null when memory ran out.
[[gnu::always_inline]] inline CciElement* makeElement(Message::State& message, CciParser* owner,
                                                      int type, std::u16string_view name,
                                                      bool completePrevious, bool completeNext) {
  // The element and its name in one allocation, the name right behind the element (whose size
  // keeps the name aligned).
  static_assert(sizeof(CciElement) % alignof(char16_t) == 0);
  auto* element = static_cast<CciElement*>(message.arena.allocate(
      sizeof(CciElement) + sizeof(char16_t) * name.size(), alignof(CciElement)));
  if (!element) return nullptr;
  auto* nameCopy = reinterpret_cast<char16_t*>(element + 1);
  copyBytes(nameCopy, name.data(), sizeof(char16_t) * name.size());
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

}  // namespace

CciElement* newElement(Message::State& message, CciParser* owner, int type,
                       std::u16string_view name, bool completePrevious, bool completeNext) {
  CciElement* element = makeElement(message, owner, type, name, completePrevious, completeNext);
  if (!element) throw std::bad_alloc();
  return element;
}

CciElement* appendNameValue(int* rc, CciParser* parser, CciElement* parent, const CciChar* name,
                            int32_t nameLength, const CciChar* value, int32_t valueLength,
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
  CciElement* element = makeElement(message, parser, CCI_ELEMENT_TYPE_NAME_VALUE,
                                    std::u16string_view(name, static_cast<size_t>(nameLength)),
                                    completePrevious != 0, completeNext != 0);
  const CciChar* copy = element ? copyToArena(message.arena, value, valueLength) : nullptr;
  if (!copy) {
    setRc(rc, CCI_FAILURE);
    return nullptr;
  }
  element->value.array.data = copy;
  element->value.array.length = valueLength;
  element->valueType = CCI_ELEMENT_TYPE_UTF16;
  linkLastChild(parent, element);
  setRc(rc, CCI_SUCCESS);
  return element;
}

}  // namespace broker::detail

using broker::detail::checkElement;
using broker::detail::setRc;

extern "C" {

CciElement* cpiCreateAndInitializeElement(int* rc, CciParser* parser, int type, const CciChar* name,
                                          int completePrevious, int completeNext) {
  if (!broker::detail::validParser(parser)) {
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
  const std::u16string_view text(name ? name : u"", name ? broker::detail::nameLength(name) : 0);
  CciElement* element = broker::detail::makeElement(*parser->current, parser, type, text,
                                                    completePrevious != 0, completeNext != 0);
  setRc(rc, element ? CCI_SUCCESS : CCI_FAILURE);
  return element;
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
