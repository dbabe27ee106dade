// amqp - fixhost's client of a RabbitMQ broker, over rabbitmq-c. It owns the connection: every
// library and server reply is checked in one place and turned into amqp::Error with the server's
// own text, and it alone knows about reconnecting (retrying, with its backoff). Its callers see
// messages, properties and headers through its own types (Delivery, Properties, Headers), never
// the library's wire structures, which are converted here on the way in and out.
//
// A Connection is used by one thread at a time (the C client is not thread-safe). The flow keeps
// consuming and publishing on separate connections, so that deliveries and publisher confirms are
// never read in one loop. Nothing here keeps process-wide state.
#ifndef CORVALE_HOST_AMQP_H
#define CORVALE_HOST_AMQP_H

#if __has_include(<rabbitmq-c/amqp.h>)
#include <rabbitmq-c/amqp.h>
#else
#include <amqp.h>
#endif

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fixhost::amqp {

// A failure of the broker or of the connection to it. fatal: trying again cannot help (a
// malformed URL, refused credentials, a missing vhost); otherwise the connection is lost and a
// new one may succeed.
struct Error : std::runtime_error {
  Error(const std::string& what, bool fatalError) : std::runtime_error(what), fatal(fatalError) {}
  bool fatal;
};

// amqp://user:password@host:port/vhost. An empty vhost ("amqp://host/") is "/".
struct Url {
  std::string user = "guest";
  std::string password = "guest";
  std::string host = "localhost";
  int port = 5672;
  std::string vhost = "/";
  // The URL without its password, for messages.
  std::string shown() const;
};

// Throws a fatal Error naming what is wrong.
Url parseUrl(const std::string& text);

// The number of a channel on a connection.
using Channel = amqp_channel_t;

// Converts properties and headers to and from the library's structures (in amqp.cpp only).
struct Wire;

// A message's headers, in order. A value set here is a text; a value that came with a delivery
// keeps its kind (an integer, a table, ...) and shares the ownership of the delivery's memory, so
// headers may outlive their delivery and be copied freely.
class Headers {
 public:
  // Sets name to a text value, replacing an entry of that name.
  void set(std::string_view name, std::string value);
  bool has(std::string_view name) const;
  // The value as text: a text or a byte string as it is, an integer in decimal; none when the
  // header is missing or of another kind (a real number, a boolean, a table, a list).
  std::optional<std::string> text(std::string_view name) const;
  bool empty() const { return entries_.empty(); }

 private:
  friend struct Wire;
  struct Entry {
    std::string name;
    std::string text;                          // the value, unless kept is set
    const amqp_field_value_t* kept = nullptr;  // a delivery's value, in keep_'s memory
  };
  const Entry* find(std::string_view name) const;

  std::vector<Entry> entries_;
  std::shared_ptr<const void> keep_;  // the delivery that kept values point into
};

// A message's properties (AMQP's basic properties, each one present or not).
struct Properties {
  std::optional<std::string> contentType;
  std::optional<std::string> contentEncoding;
  Headers headers;                      // published when there are any
  std::optional<uint8_t> deliveryMode;  // 2: persistent
  std::optional<uint8_t> priority;
  std::optional<std::string> correlationId;
  std::optional<std::string> replyTo;
  std::optional<std::string> expiration;
  std::optional<std::string> messageId;
  std::optional<uint64_t> timestamp;  // seconds since 1970
  std::optional<std::string> type;
  std::optional<std::string> userId;
  std::optional<std::string> appId;
  std::optional<std::string> clusterId;
};

constexpr uint8_t kPersistent = 2;  // the delivery mode of a message the broker keeps on disk

// One message received from a queue; it shares what the library allocated for it with the
// headers taken from it.
class Delivery {
 public:
  std::string_view body() const;
  const Properties& properties() const { return properties_; }
  uint64_t tag() const;
  std::string_view consumerTag() const;
  std::string_view routingKey() const;

 private:
  friend class Connection;
  struct Envelope;
  explicit Delivery(const amqp_envelope_t& envelope);

  std::shared_ptr<const Envelope> envelope_;
  Properties properties_;
};

// What a publish came to, once the broker has answered.
enum class Confirm { Acked, Nacked, Returned };

// One message to publish. body must stay valid until its confirm has been awaited.
struct Publication {
  std::string exchange;
  std::string routingKey;
  bool mandatory = false;  // an unroutable message comes back (Confirm::Returned)
  Properties properties;
  std::string_view body;
};

// The most an AMQP routing key, queue or exchange name may hold.
constexpr size_t kMaxShortString = 255;

class Connection {
 public:
  // Opens a TCP connection and logs in. Throws Error: fatal for refused credentials or a vhost
  // that does not exist, otherwise (broker unreachable, connection dropped) not fatal.
  Connection(const Url& url, const std::string& name);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void openChannel(Channel channel);
  // Declares a durable queue unless one of that name exists, which is then used as it is.
  void ensureQueue(Channel channel, const std::string& name);
  // Declares a durable exchange of that type unless one exists.
  void ensureExchange(Channel channel, const std::string& name, const char* type);
  void bind(Channel channel, const std::string& queue, const std::string& exchange,
            const std::string& bindingKey);
  // A new exclusive, auto-deleted queue with a server-chosen name, bound to exchange with
  // bindingKey; it goes when this connection closes.
  std::string privateQueue(Channel channel, const std::string& exchange,
                           const std::string& bindingKey = "");

  // Consuming: at most prefetch unacknowledged deliveries per consumer of the channel.
  void consume(Channel channel, const std::string& queue, const std::string& consumerTag,
               int prefetch);
  // The next delivery, waiting at most timeoutMs (0: only what has already arrived).
  std::optional<Delivery> receive(int timeoutMs);
  void ack(Channel channel, uint64_t tag);
  // Sends a heartbeat when one is due on a connection that is otherwise idle (nothing to
  // publish), and notices one that the broker closed.
  void keepAlive();
  // Gives a delivery back to its queue.
  void requeue(Channel channel, uint64_t tag);

  // Publishing: puts the channel into confirm mode.
  void enableConfirms(Channel channel);
  // Publishes every message and waits until the broker has confirmed (or refused) each one.
  std::vector<Confirm> publishConfirmed(Channel channel, const std::vector<Publication>& messages);
  // The same in two steps, so that work can go on while the broker takes the messages:
  // awaitConfirms is given the messages published since the last call, in order.
  void publish(Channel channel, const Publication& message);
  std::vector<Confirm> awaitConfirms(Channel channel, const std::vector<Publication>& messages);

 private:
  // The one place where a reply of the library or the server is checked: a failure becomes
  // Error with the server's text; a channel or connection the server closed is acknowledged.
  void check(const amqp_rpc_reply_t& reply, const std::string& what);
  void checkStatus(int status, const std::string& what);
  // True when the queue or exchange exists (a passive declare); false when the broker says
  // there is none, which closes the channel: it is opened again.
  bool exists(Channel channel, const std::function<void()>& passiveDeclare);
  amqp_frame_t nextFrame(int timeoutMs, const std::string& what);
  // Reads the content of a returned message and finds the publication it belongs to.
  void matchReturn(Channel channel, const std::string& routingKey,
                   const std::vector<Publication>& messages,
                   std::vector<std::optional<Confirm>>& results);

  amqp_connection_state_t state_;
  std::string name_;
  // The channels in confirm mode (kept so after a reopening), each with the broker's number for
  // its next publish.
  std::map<Channel, uint64_t> nextPublishTag_;
  // The header table of the message being published, kept to be used again.
  std::vector<amqp_table_entry_t> headerEntries_;
};

// Runs session until it returns, again after every failure that a new connection may mend: each
// attempt is a line on standard error, the wait doubles from 1 s to 30 s and starts again at 1 s
// once session calls connected(). A fatal Error is thrown on; stop ends the waiting early (and
// returns).
void retrying(const std::string& what, const std::atomic<bool>& stop,
              const std::function<void(const std::function<void()>& connected)>& session);

}  // namespace fixhost::amqp

#endif  // CORVALE_HOST_AMQP_H
