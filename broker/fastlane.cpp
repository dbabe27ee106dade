// fastlane.cpp - the broker's fast lane (cpfFastLane in brokerapi.h): a batch read of a folder's
// children in place, and one call that appends a name-value element (elements.cpp), for a plug-in
// that would otherwise make five calls per element it writes and three per element it builds.
//
// The environment variable CORVALE_FAST_LANE=off hides the lane, so that any program can be run
// both ways; it is read once, when the broker library is loaded.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "broker/internal.h"

namespace broker::detail {

namespace {

// A view of one element: its name and value where they are stored, nothing copied.
void fillView(CciElement* element, CpfChildView& view) {
  view.element = element;
  view.name = element->name;
  view.nameLength = element->nameLength;
  view.type = element->type;
  view.valueType = element->valueType;
  switch (element->valueType) {
    case CCI_ELEMENT_TYPE_UNKNOWN:
      view.value = nullptr;
      view.valueLength = 0;
      break;
    case CCI_ELEMENT_TYPE_UTF16:
    case CCI_ELEMENT_TYPE_BYTEARRAY:
      view.value = element->value.array.data;
      view.valueLength = element->value.array.length;
      break;
    default:  // a value stored in the element itself, as its type's C record
      view.value = &element->value;
      view.valueLength = 0;
  }
  view.hasChildren = element->firstChild ? 1 : 0;
}

// The child to read first, or null with rc set when the arguments are refused.
bool startOfRead(int* rc, CciElement* folder, CciElement** cursor, const CpfChildView* views,
                 int max, CciElement*& start) {
  const int status = !validElement(folder)                    ? CCI_INV_ELEMENT_OBJECT
                     : !cursor || (!views && max > 0)         ? CCI_INV_DATA_POINTER
                     : max < 0                                ? CCI_INV_ARGUMENT
                     : *cursor && !validElement(*cursor)      ? CCI_INV_ELEMENT_OBJECT
                     : *cursor && (*cursor)->parent != folder ? CCI_INV_ARGUMENT
                                                              : CCI_SUCCESS;
  setRc(rc, status);
  if (status != CCI_SUCCESS) return false;
  start = *cursor ? *cursor : folder->firstChild;
  return true;
}

int readChildren(int* rc, CciElement* folder, CciElement** cursor, CpfChildView* views, int max) {
  CciElement* child = nullptr;
  if (!startOfRead(rc, folder, cursor, views, max, child)) return 0;
  int n = 0;
  for (; n < max && child; ++n, child = child->next) fillView(child, views[n]);
  *cursor = child;
  return n;
}

const CpfFastLane kFastLane = {sizeof(CpfFastLane), readChildren, appendNameValue};

bool offeredAtStart() {
  const char* setting = std::getenv("CORVALE_FAST_LANE");
  return !setting || std::strcmp(setting, "off") != 0;
}

const bool kOffered = offeredAtStart();
std::atomic<bool> taken{false};

}  // namespace

}  // namespace broker::detail

namespace broker {

bool fastLaneOffered() {
  return detail::kOffered;
}

bool fastLaneTaken() {
  return detail::taken.load(std::memory_order_relaxed);
}

}  // namespace broker

extern "C" const CpfFastLane* cpfFastLane(int* rc) {
  broker::detail::setRc(rc, CCI_SUCCESS);
  if (!broker::detail::kOffered) return nullptr;
  broker::detail::taken.store(true, std::memory_order_relaxed);
  return &broker::detail::kFastLane;
}
