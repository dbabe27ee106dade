#include "host/amqp.h"

#if __has_include(<rabbitmq-c/tcp_socket.h>)
#include <rabbitmq-c/tcp_socket.h>
#else
#include <amqp_tcp_socket.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace fixhost::amqp {

namespace {

constexpr int kConnectTimeoutMs = 5000;
// Heartbeats find a connection that died without a word (a cut network): the library sends
// them while it waits for frames, and gives up after two missed beats of the broker.
constexpr int kHeartbeatSeconds = 30;
// A broker that answers nothing for this long is treated as gone.
constexpr int kReplyTimeoutMs = 30000;
constexpr int kFirstRetrySeconds = 1;
constexpr int kLastRetrySeconds = 30;

// AMQP reply codes that no new connection can mend.
constexpr uint16_t kAccessRefused = 403;
constexpr uint16_t kNotFound = 404;
constexpr uint16_t kNotAllowed = 530;

amqp_bytes_t bytesOf(std::string_view text) {
  return {text.size(), const_cast<char*>(text.data())};
}

std::string textOf(amqp_bytes_t bytes) {
  return std::string(static_cast<const char*>(bytes.bytes), bytes.len);
}

timeval timevalOf(int ms) {
  return {ms / 1000, (ms % 1000) * 1000};
}

// "amqp://host/" names the default vhost, as most AMQP clients read it.
std::string vhostOf(const char* path) {
  return path == nullptr || *path == '\0' ? "/" : path;
}

}  // namespace

std::string Url::shown() const {
  std::string path = vhost == "/" ? "" : vhost;
  for (size_t at = 0; (at = path.find('/', at)) != std::string::npos; at += 3) {
    path.replace(at, 1, "%2F");
  }
  return "amqp://" + user + "@" + host + ":" + std::to_string(port) + "/" + path;
}

Url parseUrl(const std::string& text) {
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  amqp_connection_info info;
  amqp_default_connection_info(&info);
  // The URL itself is not repeated: it may hold a password.
  if (amqp_parse_url(buffer.data(), &info) != AMQP_STATUS_OK) {
    throw Error("malformed AMQP URL: expected amqp://user:password@host:port/vhost", true);
  }
  if (info.ssl) throw Error("amqps:// (TLS) URLs are not supported; use amqp://", true);
  Url url;
  url.user = info.user;
  url.password = info.password;
  url.host = info.host;
  url.port = info.port;
  url.vhost = vhostOf(info.vhost);
  return url;
}

// ---- headers and properties, between fixhost's types and the library's

void Headers::set(std::string_view name, std::string value) {
  Entry entry{std::string(name), std::move(value), nullptr};
  auto same = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.name == name; });
  if (same != entries_.end()) {
    *same = std::move(entry);
  } else {
    entries_.push_back(std::move(entry));
  }
}

const Headers::Entry* Headers::find(std::string_view name) const {
  for (const Entry& entry : entries_) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

bool Headers::has(std::string_view name) const {
  return find(name) != nullptr;
}

std::optional<std::string> Headers::text(std::string_view name) const {
  const Entry* entry = find(name);
  if (entry == nullptr) return std::nullopt;
  if (entry->kept == nullptr) return entry->text;
  const amqp_field_value_t& value = *entry->kept;
  switch (value.kind) {
    case AMQP_FIELD_KIND_UTF8:
    case AMQP_FIELD_KIND_BYTES:
      return textOf(value.value.bytes);
    case AMQP_FIELD_KIND_I8:
      return std::to_string(value.value.i8);
    case AMQP_FIELD_KIND_U8:
      return std::to_string(value.value.u8);
    case AMQP_FIELD_KIND_I16:
      return std::to_string(value.value.i16);
    case AMQP_FIELD_KIND_U16:
      return std::to_string(value.value.u16);
    case AMQP_FIELD_KIND_I32:
      return std::to_string(value.value.i32);
    case AMQP_FIELD_KIND_U32:
      return std::to_string(value.value.u32);
    case AMQP_FIELD_KIND_I64:
      return std::to_string(value.value.i64);
    case AMQP_FIELD_KIND_U64:
      return std::to_string(value.value.u64);
    default:
      return std::nullopt;
  }
}

namespace {

// The text properties, each with its flag, as the library and as fixhost hold them.
constexpr struct {
  amqp_flags_t flag;
  amqp_bytes_t amqp_basic_properties_t::*wire;
  std::optional<std::string> Properties::*own;
} kTextProperties[] = {
    {AMQP_BASIC_CONTENT_TYPE_FLAG, &amqp_basic_properties_t::content_type,
     &Properties::contentType},
    {AMQP_BASIC_CONTENT_ENCODING_FLAG, &amqp_basic_properties_t::content_encoding,
     &Properties::contentEncoding},
    {AMQP_BASIC_CORRELATION_ID_FLAG, &amqp_basic_properties_t::correlation_id,
     &Properties::correlationId},
    {AMQP_BASIC_REPLY_TO_FLAG, &amqp_basic_properties_t::reply_to, &Properties::replyTo},
    {AMQP_BASIC_EXPIRATION_FLAG, &amqp_basic_properties_t::expiration, &Properties::expiration},
    {AMQP_BASIC_MESSAGE_ID_FLAG, &amqp_basic_properties_t::message_id, &Properties::messageId},
    {AMQP_BASIC_TYPE_FLAG, &amqp_basic_properties_t::type, &Properties::type},
    {AMQP_BASIC_USER_ID_FLAG, &amqp_basic_properties_t::user_id, &Properties::userId},
    {AMQP_BASIC_APP_ID_FLAG, &amqp_basic_properties_t::app_id, &Properties::appId},
    {AMQP_BASIC_CLUSTER_ID_FLAG, &amqp_basic_properties_t::cluster_id, &Properties::clusterId},
};

// The numeric properties: one flag and one field each.
template <typename T>
void readNumber(const amqp_basic_properties_t& in, amqp_flags_t flag, T value,
                std::optional<T>& out) {
  if (in._flags & flag) out = value;
}

template <typename T>
void writeNumber(const std::optional<T>& value, amqp_flags_t flag, amqp_basic_properties_t& out,
                 T& field) {
  if (!value) return;
  out._flags |= flag;
  field = *value;
}

}  // namespace

struct Wire {
  // A delivery's properties; its header values stay in its memory, which keep holds.
  static Properties propertiesOf(const amqp_basic_properties_t& in,
                                 std::shared_ptr<const void> keep) {
    Properties out;
    for (const auto& p : kTextProperties) {
      if (in._flags & p.flag) out.*p.own = textOf(in.*p.wire);
    }
    readNumber(in, AMQP_BASIC_DELIVERY_MODE_FLAG, in.delivery_mode, out.deliveryMode);
    readNumber(in, AMQP_BASIC_PRIORITY_FLAG, in.priority, out.priority);
    readNumber(in, AMQP_BASIC_TIMESTAMP_FLAG, in.timestamp, out.timestamp);
    if (in._flags & AMQP_BASIC_HEADERS_FLAG) {
      for (int i = 0; i < in.headers.num_entries; ++i) {
        const amqp_table_entry_t& entry = in.headers.entries[i];
        out.headers.entries_.push_back({textOf(entry.key), {}, &entry.value});
      }
      out.headers.keep_ = std::move(keep);
    }
    return out;
  }

  // The library's form of properties, pointing into them; entries holds the header table.
  static amqp_basic_properties_t wireProperties(const Properties& in,
                                                std::vector<amqp_table_entry_t>& entries) {
    amqp_basic_properties_t out{};
    for (const auto& p : kTextProperties) {
      if (!(in.*p.own)) continue;
      out._flags |= p.flag;
      out.*p.wire = bytesOf(*(in.*p.own));
    }
    writeNumber(in.deliveryMode, AMQP_BASIC_DELIVERY_MODE_FLAG, out, out.delivery_mode);
    writeNumber(in.priority, AMQP_BASIC_PRIORITY_FLAG, out, out.priority);
    writeNumber(in.timestamp, AMQP_BASIC_TIMESTAMP_FLAG, out, out.timestamp);
    entries.clear();
    for (const Headers::Entry& header : in.headers.entries_) {
      amqp_table_entry_t& entry = entries.emplace_back();
      entry.key = bytesOf(header.name);
      if (header.kept != nullptr) {
        entry.value = *header.kept;
      } else {
        entry.value.kind = AMQP_FIELD_KIND_UTF8;
        entry.value.value.bytes = bytesOf(header.text);
      }
    }
    if (!entries.empty()) {
      out._flags |= AMQP_BASIC_HEADERS_FLAG;
      out.headers = {static_cast<int>(entries.size()), entries.data()};
    }
    return out;
  }
};

// ---- deliveries

struct Delivery::Envelope {
  explicit Envelope(const amqp_envelope_t& from) : value(from) {}
  ~Envelope() { amqp_destroy_envelope(&value); }
  Envelope(const Envelope&) = delete;
  Envelope& operator=(const Envelope&) = delete;
  amqp_envelope_t value;
};

Delivery::Delivery(const amqp_envelope_t& envelope)
    : envelope_(std::make_shared<const Envelope>(envelope)),
      properties_(Wire::propertiesOf(envelope_->value.message.properties, envelope_)) {}

std::string_view Delivery::body() const {
  const amqp_bytes_t& body = envelope_->value.message.body;
  return {static_cast<const char*>(body.bytes), body.len};
}

uint64_t Delivery::tag() const {
  return envelope_->value.delivery_tag;
}

std::string_view Delivery::consumerTag() const {
  const amqp_bytes_t& tag = envelope_->value.consumer_tag;
  return {static_cast<const char*>(tag.bytes), tag.len};
}

std::string_view Delivery::routingKey() const {
  const amqp_bytes_t& key = envelope_->value.routing_key;
  return {static_cast<const char*>(key.bytes), key.len};
}

Connection::Connection(const Url& url, const std::string& name)
    : state_(amqp_new_connection()), name_(name) {
  try {
    amqp_socket_t* socket = amqp_tcp_socket_new(state_);
    if (socket == nullptr) throw Error(name_ + ": cannot create a socket", false);
    timeval timeout = timevalOf(kConnectTimeoutMs);
    int status = amqp_socket_open_noblock(socket, url.host.c_str(), url.port, &timeout);
    if (status != AMQP_STATUS_OK) {
      throw Error("cannot reach the broker at " + url.shown() + ": " + amqp_error_string2(status),
                  false);
    }
    check(amqp_login(state_, url.vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, kHeartbeatSeconds,
                     AMQP_SASL_METHOD_PLAIN, url.user.c_str(), url.password.c_str()),
          "logging in to " + url.shown() + " as " + url.user);
    timeval replyTimeout = timevalOf(kReplyTimeoutMs);
    amqp_set_rpc_timeout(state_, &replyTimeout);
  } catch (...) {
    amqp_destroy_connection(state_);
    throw;
  }
}

Connection::~Connection() {
  // A connection the broker already dropped fails to close; there is nothing left to do then.
  amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(state_);
}

void Connection::check(const amqp_rpc_reply_t& reply, const std::string& what) {
  switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return;
    case AMQP_RESPONSE_NONE:
      throw Error(name_ + ": " + what + ": no reply from the broker", false);
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      throw Error(name_ + ": " + what + ": " + amqp_error_string2(reply.library_error), false);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      break;
  }
  uint16_t code = 0;
  std::string text;
  if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    const auto* close = static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
    code = close->reply_code;
    text = textOf(close->reply_text);
    amqp_connection_close_ok_t ok{};
    amqp_send_method(state_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
  } else if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    const auto* close = static_cast<const amqp_channel_close_t*>(reply.reply.decoded);
    code = close->reply_code;
    text = textOf(close->reply_text);
  } else {
    text = "unexpected method " + std::to_string(reply.reply.id);
  }
  bool fatal = code == kAccessRefused || code == kNotAllowed;
  throw Error(name_ + ": " + what + ": the broker says " + text, fatal);
}

void Connection::checkStatus(int status, const std::string& what) {
  if (status == AMQP_STATUS_OK) return;
  amqp_rpc_reply_t reply{};
  reply.reply_type = AMQP_RESPONSE_LIBRARY_EXCEPTION;
  reply.library_error = status;
  check(reply, what);
}

void Connection::openChannel(Channel channel) {
  amqp_channel_open(state_, channel);
  check(amqp_get_rpc_reply(state_), "opening channel " + std::to_string(channel));
}

bool Connection::exists(Channel channel, const std::function<void()>& passiveDeclare) {
  passiveDeclare();
  amqp_rpc_reply_t reply = amqp_get_rpc_reply(state_);
  if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
      reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD &&
      static_cast<const amqp_channel_close_t*>(reply.reply.decoded)->reply_code == kNotFound) {
    amqp_channel_close_ok_t ok{};
    checkStatus(amqp_send_method(state_, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok),
                "closing channel " + std::to_string(channel));
    openChannel(channel);
    if (nextPublishTag_.count(channel)) enableConfirms(channel);
    return false;
  }
  check(reply, "looking for a queue or an exchange");
  return true;
}

void Connection::ensureQueue(Channel channel, const std::string& name) {
  auto declare = [&](bool passive) {
    amqp_queue_declare(state_, channel, bytesOf(name), passive, 1, 0, 0, amqp_empty_table);
  };
  if (exists(channel, [&] { declare(true); })) return;
  declare(false);
  check(amqp_get_rpc_reply(state_), "declaring queue " + name);
}

void Connection::ensureExchange(Channel channel, const std::string& name, const char* type) {
  auto declare = [&](bool passive) {
    amqp_exchange_declare(state_, channel, bytesOf(name), amqp_cstring_bytes(type), passive, 1, 0,
                          0, amqp_empty_table);
  };
  if (exists(channel, [&] { declare(true); })) return;
  declare(false);
  check(amqp_get_rpc_reply(state_), "declaring " + std::string(type) + " exchange " + name);
}

std::string Connection::privateQueue(Channel channel, const std::string& exchange,
                                     const std::string& bindingKey) {
  amqp_queue_declare_ok_t* declared =
      amqp_queue_declare(state_, channel, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
  check(amqp_get_rpc_reply(state_), "declaring a private queue");
  std::string queue = textOf(declared->queue);
  bind(channel, queue, exchange, bindingKey);
  return queue;
}

void Connection::bind(Channel channel, const std::string& queue, const std::string& exchange,
                      const std::string& bindingKey) {
  amqp_queue_bind(state_, channel, bytesOf(queue), bytesOf(exchange), bytesOf(bindingKey),
                  amqp_empty_table);
  check(amqp_get_rpc_reply(state_), "binding queue " + queue + " to exchange " + exchange);
}

void Connection::consume(Channel channel, const std::string& queue, const std::string& consumerTag,
                         int prefetch) {
  amqp_basic_qos(state_, channel, 0, static_cast<uint16_t>(std::min(prefetch, 65535)), 0);
  check(amqp_get_rpc_reply(state_), "setting the prefetch count");
  amqp_basic_consume(state_, channel, bytesOf(queue), bytesOf(consumerTag), 0, 0, 0,
                     amqp_empty_table);
  check(amqp_get_rpc_reply(state_), "consuming from queue " + queue);
}

amqp_frame_t Connection::nextFrame(int timeoutMs, const std::string& what) {
  amqp_frame_t frame;
  timeval timeout = timevalOf(timeoutMs);
  int status = amqp_simple_wait_frame_noblock(state_, &frame, &timeout);
  if (status == AMQP_STATUS_TIMEOUT) {
    throw Error(name_ + ": " + what + ": no answer from the broker in " +
                    std::to_string(timeoutMs / 1000) + " s",
                false);
  }
  checkStatus(status, what);
  if (frame.frame_type == AMQP_FRAME_METHOD &&
      (frame.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD ||
       frame.payload.method.id == AMQP_CHANNEL_CLOSE_METHOD)) {
    amqp_rpc_reply_t reply{};
    reply.reply_type = AMQP_RESPONSE_SERVER_EXCEPTION;
    reply.reply = frame.payload.method;
    check(reply, what);
  }
  return frame;
}

std::optional<Delivery> Connection::receive(int timeoutMs) {
  amqp_maybe_release_buffers(state_);
  amqp_envelope_t envelope;
  timeval timeout = timevalOf(timeoutMs);
  amqp_rpc_reply_t reply = amqp_consume_message(state_, &envelope, &timeout, 0);
  if (reply.reply_type == AMQP_RESPONSE_NORMAL) return Delivery(envelope);
  if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
    if (reply.library_error == AMQP_STATUS_TIMEOUT) return std::nullopt;
    if (reply.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
      // Something other than a delivery: a close is thrown by nextFrame; a consumer the broker
      // cancelled (its queue was deleted) cannot go on either.
      amqp_frame_t frame = nextFrame(kReplyTimeoutMs, "receiving");
      if (frame.frame_type == AMQP_FRAME_METHOD &&
          frame.payload.method.id == AMQP_BASIC_CANCEL_METHOD) {
        throw Error(name_ + ": the broker cancelled the consumer (was its queue deleted?)", false);
      }
      return std::nullopt;
    }
  }
  check(reply, "receiving");
  return std::nullopt;
}

void Connection::keepAlive() {
  amqp_frame_t frame;
  timeval now = timevalOf(0);
  int status = amqp_simple_wait_frame_noblock(state_, &frame, &now);
  if (status != AMQP_STATUS_TIMEOUT) checkStatus(status, "keeping the connection alive");
  amqp_maybe_release_buffers(state_);
}

void Connection::ack(Channel channel, uint64_t tag) {
  checkStatus(amqp_basic_ack(state_, channel, tag, 0), "acknowledging a message");
}

void Connection::requeue(Channel channel, uint64_t tag) {
  checkStatus(amqp_basic_reject(state_, channel, tag, 1), "giving a message back to its queue");
}

void Connection::enableConfirms(Channel channel) {
  amqp_confirm_select(state_, channel);
  check(amqp_get_rpc_reply(state_), "turning on publisher confirms");
  nextPublishTag_[channel] = 1;
}

void Connection::matchReturn(Channel channel, const std::string& routingKey,
                             const std::vector<Publication>& messages,
                             std::vector<std::optional<Confirm>>& results) {
  // A return names no publish tag: it belongs to the first unanswered mandatory message with
  // its routing key and body (equal messages are returned alike, so which one is taken is moot).
  amqp_message_t content;
  check(amqp_read_message(state_, channel, &content, 0), "reading a returned message");
  std::string_view body(static_cast<const char*>(content.body.bytes), content.body.len);
  for (size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].mandatory && !results[i] && messages[i].body == body &&
        messages[i].routingKey == routingKey) {
      results[i] = Confirm::Returned;
      break;
    }
  }
  amqp_destroy_message(&content);
}

void Connection::publish(Channel channel, const Publication& message) {
  amqp_basic_properties_t properties = Wire::wireProperties(message.properties, headerEntries_);
  checkStatus(
      amqp_basic_publish(state_, channel, bytesOf(message.exchange), bytesOf(message.routingKey),
                         message.mandatory, 0, &properties, bytesOf(message.body)),
      "publishing to " + (message.exchange.empty() ? message.routingKey : message.exchange));
  ++nextPublishTag_[channel];
}

std::vector<Confirm> Connection::publishConfirmed(Channel channel,
                                                  const std::vector<Publication>& messages) {
  for (const Publication& message : messages) publish(channel, message);
  return awaitConfirms(channel, messages);
}

std::vector<Confirm> Connection::awaitConfirms(Channel channel,
                                               const std::vector<Publication>& messages) {
  uint64_t first = nextPublishTag_[channel] - messages.size();
  // A returned message is marked at once; its own ack follows and must not overwrite that.
  std::vector<std::optional<Confirm>> results(messages.size());
  std::vector<bool> settled(messages.size(), false);
  size_t open = messages.size();
  auto settle = [&](uint64_t tag, bool multiple, Confirm how) {
    for (size_t i = 0; i < messages.size(); ++i) {
      uint64_t own = first + i;
      if (settled[i] || (multiple ? own > tag : own != tag)) continue;
      settled[i] = true;
      if (!results[i] || how == Confirm::Nacked) results[i] = how;
      --open;
    }
  };
  while (open > 0) {
    amqp_frame_t frame = nextFrame(kReplyTimeoutMs, "waiting for publisher confirms");
    if (frame.frame_type != AMQP_FRAME_METHOD) continue;
    const amqp_method_t& method = frame.payload.method;
    if (method.id == AMQP_BASIC_ACK_METHOD) {
      const auto* ack = static_cast<const amqp_basic_ack_t*>(method.decoded);
      settle(ack->delivery_tag, ack->multiple, Confirm::Acked);
    } else if (method.id == AMQP_BASIC_NACK_METHOD) {
      const auto* nack = static_cast<const amqp_basic_nack_t*>(method.decoded);
      settle(nack->delivery_tag, nack->multiple, Confirm::Nacked);
    } else if (method.id == AMQP_BASIC_RETURN_METHOD) {
      const auto* returned = static_cast<const amqp_basic_return_t*>(method.decoded);
      matchReturn(channel, textOf(returned->routing_key), messages, results);
    }
  }
  amqp_maybe_release_buffers(state_);
  std::vector<Confirm> confirms;
  confirms.reserve(results.size());
  for (const auto& result : results) confirms.push_back(*result);
  return confirms;
}

void retrying(const std::string& what, const std::atomic<bool>& stop,
              const std::function<void(const std::function<void()>& connected)>& session) {
  int waitSeconds = kFirstRetrySeconds;
  int attempt = 0;
  auto connected = [&] {
    waitSeconds = kFirstRetrySeconds;
    attempt = 0;
  };
  for (;;) {
    try {
      session(connected);
      return;
    } catch (const Error& e) {
      if (e.fatal) throw;
      if (stop.load()) return;
      std::fprintf(stderr, "%s: %s; trying again in %d s (attempt %d)\n", what.c_str(), e.what(),
                   waitSeconds, ++attempt);
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
    while (!stop.load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (stop.load()) return;
    waitSeconds = std::min(waitSeconds * 2, kLastRetrySeconds);
  }
}

}  // namespace fixhost::amqp
