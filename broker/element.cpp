// element.cpp - broker::Element: the C++ face of an element handle. It answers as the C functions
// answer (the same checks, an exception for each return code that is not CCI_SUCCESS); the reads
// and steps a walk makes for every element share the C functions' inline checks instead of
// calling them.
#include "broker/internal.h"

namespace broker {

namespace detail {

// Turns a C return code into an exception, or returns on CCI_SUCCESS. CCI_PARSER_EXCEPTION is
// thrown as the failure the message recorded only when the element is valid and a failure is
// stored; validElement comes first because the test dereferences element->message. Every other
// case, that one included when either condition fails, becomes a UsageError that names the
// operation.
void throwOnFailure(int rc, const CciElement* element, const char* operation) {
  if (rc == CCI_SUCCESS) return;
  if (rc == CCI_PARSER_EXCEPTION && validElement(element) && element->message->failure)
    throw Error(*element->message->failure);
  if (rc == CCI_PARSE_LOST)
    throw UsageError(std::string(operation) +
                     ": that part of the message was never parsed, and its parser has moved on "
                     "to another message");
  // Any code not handled above, CCI_INV_VALUE_TYPE and CCI_INV_ELEMENT_OBJECT among them, is
  // reported with describeRc's text after the operation's name.
  throw UsageError(std::string(operation) + ": " + describeRc(rc));
}

void throwInvalidElement(const CciElement*, const char* operation) {
  // What throwOnFailure throws for CCI_INV_ELEMENT_OBJECT.
  throw UsageError(std::string(operation) + ": " + describeRc(CCI_INV_ELEMENT_OBJECT));
}

}  // namespace detail

namespace {

using detail::Direction;

// Calls a C reader that reports through rc, then throws on a non-success code, so the value is
// returned only when the read succeeded.
template <typename T>
T readValue(CciElement* element, T (*read)(int*, CciElement*), const char* operation) {
  // Preset to success: a reader that leaves rc untouched counts as having succeeded.
  int rc = CCI_SUCCESS;
  T value = read(&rc, element);
  detail::throwOnFailure(rc, element, operation);
  return value;
}

// A new complete element, built by hand, as the last child of parent.
CciElement* addChild(CciElement* parent, int type, std::u16string_view name) {
  // The check comes before parent->message is dereferenced. If the arena cannot hold the element,
  // newElement throws std::bad_alloc.
  if (!detail::validElement(parent)) throw UsageError("add: invalid element");
  // No owning parser and both completion flags set: a hand-built element is complete, so a walk
  // never tries to parse around it.
  CciElement* child = detail::newElement(*parent->message, nullptr, type, name, true, true);
  detail::linkLastChild(parent, child);
  return child;
}

// Runs a C value setter on a new name-value child and checks its return code.
template <typename Set>
Element addValue(CciElement* parent, std::u16string_view name, Set set) {
  // The child is linked before its value is set. If the setter fails, the exception leaves the
  // child in the tree with no value type.
  CciElement* child = addChild(parent, CCI_ELEMENT_TYPE_NAME_VALUE, name);
  int rc = CCI_SUCCESS;
  set(&rc, child);
  if (rc != CCI_SUCCESS) detail::throwOnFailure(rc, child, "add");
  return Element(child);
}

}  // namespace

// cni* steps: an answer that takes no callback is found here; the rest ends in completeAndStep,
// which answers in its place (a tail call: the step needs no frame of its own).
Element Element::firstChild() const {
  CciElement* const from = detail::liveElement(handle_, "firstChild");
  if (detail::settled(from, Direction::firstChild)) return Element(from->firstChild);
  return detail::completeAndStep<Direction::firstChild>(from, "firstChild");
}
Element Element::lastChild() const {
  CciElement* const from = detail::liveElement(handle_, "lastChild");
  if (detail::settled(from, Direction::lastChild)) return Element(from->lastChild);
  return detail::completeAndStep<Direction::lastChild>(from, "lastChild");
}
Element Element::nextSibling() const {
  CciElement* const from = detail::liveElement(handle_, "nextSibling");
  if (detail::settled(from, Direction::nextSibling)) return Element(from->next);
  return detail::completeAndStep<Direction::nextSibling>(from, "nextSibling");
}
Element Element::previousSibling() const {
  CciElement* const from = detail::liveElement(handle_, "previousSibling");
  if (detail::settled(from, Direction::previousSibling)) return Element(from->previous);
  return detail::completeAndStep<Direction::previousSibling>(from, "previousSibling");
}
// The parent link is read as it stands, with no completion step, unlike the four sibling and child
// steps above.
Element Element::parent() const {
  return Element(detail::liveElement(handle_, "parent")->parent);
}
// The raw steps skip settled and completeAndStep, so they return whatever link is present now,
// which may be null.
Element Element::rawFirstChild() const {
  return Element(detail::liveElement(handle_, "rawFirstChild")->firstChild);
}
Element Element::rawLastChild() const {
  return Element(detail::liveElement(handle_, "rawLastChild")->lastChild);
}
Element Element::rawNextSibling() const {
  return Element(detail::liveElement(handle_, "rawNextSibling")->next);
}
Element Element::rawPreviousSibling() const {
  return Element(detail::liveElement(handle_, "rawPreviousSibling")->previous);
}

std::u16string Element::name() const {
  const CciElement* element = detail::liveElement(handle_, "name");
  // The stored name is a pointer and a length, not zero-terminated, so it is copied by its length.
  return std::u16string(element->name, static_cast<size_t>(element->nameLength));
}
std::string Element::nameUtf8() const {
  return utf8(name());
}
int Element::type() const {
  return detail::liveElement(handle_, "type")->type;
}
int Element::valueType() const {
  return detail::liveElement(handle_, "valueType")->valueType;
}
// This goes through the C reader, so an invalid handle fails with the same return code
// cpiElementCompletePrevious reports.
bool Element::completePrevious() const {
  return readValue(handle_, cpiElementCompletePrevious, "completePrevious") != 0;
}
bool Element::completeNext() const {
  return readValue(handle_, cpiElementCompleteNext, "completeNext") != 0;
}

std::u16string Element::characterValue() const {
  const CciElement* element = detail::liveElement(handle_, "characterValue");
  // Only UTF-16 values are accepted. Any other type, unknown included, throws the UsageError for
  // CCI_INV_VALUE_TYPE.
  if (element->valueType != CCI_ELEMENT_TYPE_UTF16)
    detail::throwOnFailure(CCI_INV_VALUE_TYPE, element, "characterValue");
  // Copies the arena's text by its recorded length; the returned string does not alias the
  // message.
  return std::u16string(static_cast<const char16_t*>(element->value.array.data),
                        static_cast<size_t>(element->value.array.length));
}
std::string Element::text() const {
  return utf8(characterValue());
}

std::vector<uint8_t> Element::bytes() const {
  int rc = CCI_SUCCESS;
  // Zeroed, and read only after throwOnFailure has let a successful rc through.
  CciByteArray value{};
  cpiElementByteArrayValue(&rc, handle_, &value);
  detail::throwOnFailure(rc, handle_, "bytes");
  // The bytes are copied out of the arena, so the vector outlives the message.
  return std::vector<uint8_t>(value.pointer, value.pointer + value.size);
}

int64_t Element::integerValue() const {
  return readValue(handle_, cpiElementIntegerValue, "integerValue");
}
double Element::realValue() const {
  // Only a value of type CCI_ELEMENT_TYPE_DECIMAL is accepted here.
  return readValue(handle_, cpiElementRealValue, "realValue");
}
bool Element::booleanValue() const {
  return readValue(handle_, cpiElementBooleanValue, "booleanValue") != 0;
}
CciDate Element::dateValue() const {
  return readValue(handle_, cpiElementDateValue, "dateValue");
}
// Both CCI_ELEMENT_TYPE_TIME and CCI_ELEMENT_TYPE_GMTTIME are accepted; timestampValue likewise
// accepts both of its kinds.
CciTime Element::timeValue() const {
  return readValue(handle_, cpiElementTimeValue, "timeValue");
}
CciTimestamp Element::timestampValue() const {
  return readValue(handle_, cpiElementTimestampValue, "timestampValue");
}

Element Element::addFolder(std::string_view name) const {
  return addFolder(utf16(name));
}

Element Element::addFolder(std::u16string_view name) const {
  // A folder is a name element with no value, so it needs no setter.
  return Element(addChild(handle_, CCI_ELEMENT_TYPE_NAME, name));
}

Element Element::addText(std::string_view name, std::string_view value) const {
  return addText(name, utf16(value));
}

Element Element::addText(std::string_view name, std::u16string_view value) const {
  return addText(utf16(name), value);
}

Element Element::addText(std::u16string_view name, std::u16string_view value) const {
  // The length is capped first, so the cast to int in the fallback setter cannot overflow.
  if (value.size() > INT32_MAX) throw UsageError("add: value too long");
  // addTextChild dereferences parent->message without checking it, so validity must be established
  // here.
  if (!detail::validElement(handle_)) throw UsageError("add: invalid element");
  // In one piece; should memory not hold that, piece by piece, which fails as it always did.
  if (CciElement* child = detail::addTextChild(handle_, name, value)) return Element(child);
  // The fallback path: newElement then cpiSetElementCharacterValue. Either failure surfaces as an
  // exception, and a setter failure leaves the child linked without a value.
  return addValue(handle_, name, [&](int* rc, CciElement* e) {
    cpiSetElementCharacterValue(rc, e, value.data(), static_cast<int>(value.size()));
  });
}

Element Element::addBytes(std::string_view name, const std::vector<uint8_t>& value) const {
  return addBytes(utf16(name), value);
}

Element Element::addBytes(std::u16string_view name, const std::vector<uint8_t>& value) const {
  // The same cap keeps the int32_t size in the CciByteArray below exact.
  if (value.size() > INT32_MAX) throw UsageError("add: value too long");
  return addValue(handle_, name, [&](int* rc, CciElement* e) {
    // The const_cast only satisfies CciByteArray's non-const pointer. The setter copies the bytes
    // into the arena and does not write through it.
    const CciByteArray bytes{const_cast<uint8_t*>(value.data()),
                             static_cast<int32_t>(value.size())};
    cpiSetElementByteArrayValue(rc, e, &bytes);
  });
}

Element Element::addInteger(std::string_view name, int64_t value) const {
  return addValue(handle_, utf16(name),
                  [&](int* rc, CciElement* e) { cpiSetElementIntegerValue(rc, e, value); });
}

Element Element::addReal(std::string_view name, double value) const {
  return addValue(handle_, utf16(name),
                  [&](int* rc, CciElement* e) { cpiSetElementRealValue(rc, e, value); });
}

Element Element::addBoolean(std::string_view name, bool value) const {
  return addValue(handle_, utf16(name),
                  [&](int* rc, CciElement* e) { cpiSetElementBooleanValue(rc, e, value ? 1 : 0); });
}

Element Element::addDate(std::string_view name, CciDate value) const {
  return addValue(handle_, utf16(name),
                  [&](int* rc, CciElement* e) { cpiSetElementDateValue(rc, e, &value); });
}

Element Element::addTime(std::string_view name, CciTime value) const {
  return addValue(handle_, utf16(name), [&](int* rc, CciElement* e) {
    // Always stored as local time. This method never produces CCI_ELEMENT_TYPE_GMTTIME.
    cpiSetElementTimeValue(rc, e, &value, CCI_ELEMENT_TYPE_TIME);
  });
}

Element Element::addTimestamp(std::string_view name, CciTimestamp value) const {
  return addValue(handle_, utf16(name), [&](int* rc, CciElement* e) {
    // Always stored as CCI_ELEMENT_TYPE_TIMESTAMP, never as its GMT form.
    cpiSetElementTimestampValue(rc, e, &value, CCI_ELEMENT_TYPE_TIMESTAMP);
  });
}

}  // namespace broker
