// flow - `fixhost flow`: the plug-in as a message-flow node between RabbitMQ queues. FIX messages
// are consumed from a queue, parsed with a complete walk and published as trees to a topic
// exchange, routed by "<BeginString>.<MsgType>"; a message that fails goes unchanged to a failure
// queue; management messages are answered on their reply queue. An input message is acknowledged
// only once what it became is confirmed by the broker, so a crash or a lost broker loses nothing
// (messages may then be delivered twice). Each parser thread has its own parser and connections.
// The other way round (--input json, xml or fixjson), trees are consumed, one per message, and
// published as the FIX messages the plug-in writes for them, with the same routing, failures and
// guarantees.
#ifndef CORVALE_HOST_FLOW_H
#define CORVALE_HOST_FLOW_H

#include "host/options.h"

namespace fixhost {

// Runs until --count messages are done, SIGINT or SIGTERM (exit 0), or a failure that no new
// connection can mend (refused credentials, missing vhost: kExitBroker).
int runFlow(const Options& options);

}  // namespace fixhost

#endif  // CORVALE_HOST_FLOW_H
