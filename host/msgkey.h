// msgkey - what a message tree says it is: its BeginString and MsgType, found by walking its
// top-level elements only as far as MsgType. On a parsed message the walk is what drives the
// plug-in's on-demand parse, so a message is parsed no further than its MsgType.
#ifndef CORVALE_HOST_MSGKEY_H
#define CORVALE_HOST_MSGKEY_H

#include <string>

#include "broker/broker.h"

namespace fixhost {

struct MessageKey {
  std::string beginString;  // empty when the tree does not begin with one
  std::string msgType;      // empty when the tree has none
  // "<BeginString>.<MsgType>", such as "FIX.4.4.D": the routing key of the flow.
  std::string routingKey() const { return beginString + "." + msgType; }
};

// The BeginString and MsgType of the message whose tree root is. Elements are known by name, or
// by tag ("FX8", "FX35") as they are named in a message of a level without metadata. BeginString
// counts only as the first element, where FIX has it and where the writer takes it from (a tree
// that does not begin with it is written with a BeginString of the writer's choosing); MsgType is
// the first one found.
MessageKey messageKey(const broker::Element& root);

}  // namespace fixhost

#endif  // CORVALE_HOST_MSGKEY_H
