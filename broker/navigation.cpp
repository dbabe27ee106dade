// navigation.cpp - raw (cpi*) and on-demand (cni*) navigation of element trees.
//
// cni* navigation first has the element's owning parser complete it in the direction asked, by
// calling that parser's callback while the answer is not settled:
//   first child       while the element's complete-previous bit is 0   cpiParseFirstChild
//   last child        while the element's complete-next bit is 0       cpiParseLastChild
//   next sibling      while there is none and the parent's complete-next bit is 0
//                                                                      cpiParseRightSibling
//   previous sibling  while there is none and the parent's complete-previous bit is 0
//                                                                      cpiParseLeftSibling
// The loop also stops after two calls in a row that changed nothing in the message, so that a
// callback that cannot settle the answer does not hang the walk; the tree is then answered as it
// stands.
//
// No callback is made for elements built by hand (no owner), from inside one of the parser's own
// callbacks, or once the message has failed (CCI_PARSER_EXCEPTION) or its parser has moved on
// to another message (CCI_PARSE_LOST). An exception thrown by a callback stops at this boundary:
// it is recorded in the message, which has then failed.
#include "broker/internal.h"

namespace broker::detail {

namespace {

// The callback slot of a direction. A live parser always has a table (Parser refuses a class
// without one), so the slot is read without asking first.
template <Direction direction>
constexpr CpiParseNavigationFn CpiFunctionTable::*callbackSlot() {
  switch (direction) {
    case Direction::firstChild:
      return &CpiFunctionTable::cpiParseFirstChild;
    case Direction::lastChild:
      return &CpiFunctionTable::cpiParseLastChild;
    case Direction::nextSibling:
      return &CpiFunctionTable::cpiParseRightSibling;
    case Direction::previousSibling:
      return &CpiFunctionTable::cpiParseLeftSibling;
  }
  return nullptr;
}

// The owner's answer when it cannot be asked: CCI_SUCCESS (answer the tree as it stands), a
// failure, or -1 when the callback is to be made. One test covers the common case: the owner is
// the message's parser, serving it, outside its own callbacks.
inline int whyNotAsked(const Message::State& message, const CciParser& owner) {
  if (&owner == message.parser && owner.current == &message && owner.mode == Mode::parsing &&
      !owner.inCallback && !message.failure)
    return -1;
  if (message.failure) return CCI_PARSER_EXCEPTION;
  // owner is only dereferenced once it is known to be the message's (live) parser.
  if (&owner != message.parser || owner.current != &message || owner.mode != Mode::parsing)
    return CCI_PARSE_LOST;
  return CCI_SUCCESS;  // from inside one of the parser's own callbacks
}

// One call of a navigation callback of owner for element; returns a return code.
[[gnu::always_inline]] inline int callOnce(CciParser& owner, CciElement* element,
                                           CpiParseNavigationFn callback) {
  return runCallback(owner, element->message->failure,
                     [&] { callback(&owner, owner.context, element); });
}

// The loop of complete after its first call, which left the answer unsettled: calls on while
// that does not settle it, up to two calls in a row that change nothing (idleCalls counts those
// so far). Rarely needed: a function of its own, so that the first call needs fewer registers
// kept across it.
template <Direction direction>
[[gnu::noinline]] int completeFurther(CciElement* element, CciParser& owner,
                                      CpiParseNavigationFn callback, int idleCalls) {
  while (idleCalls < 2) {
    const uint64_t before = element->message->changes;
    if (const int rc = callOnce(owner, element, callback); rc != CCI_SUCCESS) return rc;
    idleCalls = element->message->changes == before ? idleCalls + 1 : 0;
    if (settled(element, direction)) break;
  }
  return CCI_SUCCESS;
}

// The body of completeAndAnswer and completeAndStep: a return code.
template <Direction direction>
[[gnu::always_inline]] inline int complete(CciElement* element) {
  CciParser* owner = element->owner;
  // A sibling added by hand into a parsed folder: the folder's parser still builds its siblings.
  if (!owner && element->parent &&
      (direction == Direction::nextSibling || direction == Direction::previousSibling))
    owner = element->parent->owner;
  if (!owner) return CCI_SUCCESS;
  if (const int status = whyNotAsked(*element->message, *owner); status >= 0) return status;
  const CpiParseNavigationFn callback = owner->table->*callbackSlot<direction>();
  if (!callback) return CCI_SUCCESS;

  // The caller found the answer unsettled, so the first call is made without asking again; it
  // mostly settles the answer.
  const uint64_t before = element->message->changes;
  if (const int rc = callOnce(*owner, element, callback); rc != CCI_SUCCESS) return rc;
  if (settled(element, direction)) return CCI_SUCCESS;
  return completeFurther<direction>(element, *owner, callback,
                                    element->message->changes == before ? 1 : 0);
}

}  // namespace

template <Direction direction>
CciElement* completeAndAnswer(int* rc, CciElement* element) {
  if (const int status = complete<direction>(element); status != CCI_SUCCESS) {
    setRc(rc, status);
    return nullptr;
  }
  setRc(rc, CCI_SUCCESS);
  return rawAnswer(element, direction);
}

template <Direction direction>
Element completeAndStep(CciElement* element, const char* operation) {
  if (const int rc = complete<direction>(element); rc != CCI_SUCCESS)
    throwOnFailure(rc, element, operation);
  return Element(rawAnswer(element, direction));
}

template CciElement* completeAndAnswer<Direction::firstChild>(int*, CciElement*);
template CciElement* completeAndAnswer<Direction::lastChild>(int*, CciElement*);
template CciElement* completeAndAnswer<Direction::nextSibling>(int*, CciElement*);
template CciElement* completeAndAnswer<Direction::previousSibling>(int*, CciElement*);
template Element completeAndStep<Direction::firstChild>(CciElement*, const char*);
template Element completeAndStep<Direction::lastChild>(CciElement*, const char*);
template Element completeAndStep<Direction::nextSibling>(CciElement*, const char*);
template Element completeAndStep<Direction::previousSibling>(CciElement*, const char*);

}  // namespace broker::detail

using broker::detail::Direction;
using broker::detail::navigate;

extern "C" {

CciElement* cpiParent(int* rc, CciElement* element) {
  if (!broker::detail::validElement(element)) {
    broker::detail::setRc(rc, CCI_INV_ELEMENT_OBJECT);
    return nullptr;
  }
  broker::detail::setRc(rc, CCI_SUCCESS);
  return element->parent;
}

CciElement* cpiFirstChild(int* rc, CciElement* element) {
  return navigate<Direction::firstChild>(rc, element, false);
}
CciElement* cpiLastChild(int* rc, CciElement* element) {
  return navigate<Direction::lastChild>(rc, element, false);
}
CciElement* cpiNextSibling(int* rc, CciElement* element) {
  return navigate<Direction::nextSibling>(rc, element, false);
}
CciElement* cpiPreviousSibling(int* rc, CciElement* element) {
  return navigate<Direction::previousSibling>(rc, element, false);
}
CciElement* cniFirstChild(int* rc, CciElement* element) {
  return navigate<Direction::firstChild>(rc, element, true);
}
CciElement* cniLastChild(int* rc, CciElement* element) {
  return navigate<Direction::lastChild>(rc, element, true);
}
CciElement* cniNextSibling(int* rc, CciElement* element) {
  return navigate<Direction::nextSibling>(rc, element, true);
}
CciElement* cniPreviousSibling(int* rc, CciElement* element) {
  return navigate<Direction::previousSibling>(rc, element, true);
}

}  // extern "C"
