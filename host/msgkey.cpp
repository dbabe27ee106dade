/*
 * Builds a message's key from the root's children, each matched by its long name or its FX tag
 * name; the BeginString counts only as the first child.
 */
#include "host/msgkey.h"

#include "host/treeprint.h"

namespace fixhost {

MessageKey messageKey(const broker::Element& root) {
  MessageKey key;
  broker::Element e = root.firstChild();
  if (!e) return key;
  std::string name = e.nameUtf8();
  if (name == "BeginString" || name == "FX8") key.beginString = printedValue(e).text;
  // The scan restarts at the first child and stops at the first MsgType; a field not found leaves
  // its part of the key at its default.
  for (; e; e = e.nextSibling()) {
    name = e.nameUtf8();
    if (name == "MsgType" || name == "FX35") {
      key.msgType = printedValue(e).text;
      break;
    }
  }
  return key;
}

}  // namespace fixhost
