#include "host/flow.h"

#include "host/session.h"

#ifdef CORVALE_HAVE_AMQP

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/amqp.h"
#include "host/fixjson.h"
#include "host/input.h"
#include "host/msgkey.h"
#include "host/treeprint.h"
#include "host/treeread.h"

namespace fixhost {

namespace {

constexpr amqp::Channel kChannel = 1;  // one channel on each of a worker's two connections
constexpr int kReceiveWaitMs = 200;    // how often a waiting worker looks at the stop flag
const char kDefaultUrl[] = "amqp://guest:guest@localhost:5672/";
const char kTreeExchange[] = "corvale.trees";  // --out of FIX in, trees out
const char kFixExchange[] = "corvale.fix";     // --out of trees in, FIX out
const char kControlExchange[] = "corvale.control";
const char kInputTag[] = "corvale.input";
const char kControlTag[] = "corvale.control";

// What the command line asked for, settled once.
struct Settings {
  amqp::Url url;
  std::string in;
  std::string out;
  std::string failure;
  Format format = Format::Json;
  bool writeFix = false;        // publish the tree written back as FIX
  std::optional<Format> trees;  // the form of the trees consumed; none: FIX messages
  bool passthrough = false;
  int prefetch = 64;
  std::string className;
  bool classGiven = false;
  int ccsid = 437;   // for a message without a CodedCharSetId header
  std::string node;  // "host:pid", the CorvaleNode header of management replies
};

// Shared by the workers of the process.
struct Run {
  std::atomic<bool> stop{false};  // stop consuming: a signal, --count reached or a fatal error
  std::atomic<long long> remaining{-1};  // messages still to take; -1: no limit
  std::atomic<uint64_t> consumed{0};
  std::atomic<uint64_t> published{0};
  std::atomic<uint64_t> failed{0};
  std::mutex mutex;
  std::string fatal;  // guarded by mutex: why the run could not go on

  // Takes one message from the --count budget; false when it is spent.
  bool claim() {
    long long left = remaining.load();
    if (left < 0) return true;
    while (left > 0 && !remaining.compare_exchange_weak(left, left - 1)) {
    }
    if (left <= 0) return false;
    if (left == 1) stop.store(true);
    return true;
  }
};

// What one input message becomes.
struct Result {
  enum class Kind { Tree, Failure, Reply, Nothing };
  Kind kind = Kind::Nothing;
  std::string body;         // Tree, Reply
  std::string routingKey;   // Tree
  std::string errorNumber;  // Failure: "0xCFFF000E"; empty when the plug-in raised no error
  std::string errorText;    // Failure
};

Result failed(std::string number, std::string text) {
  Result result;
  result.kind = Result::Kind::Failure;
  result.errorNumber = std::move(number);
  result.errorText = std::move(text);
  return result;
}

// The message Properties from the headers; a header that cannot be read fails the message.
std::optional<Result> readProperties(const amqp::Delivery& delivery,
                                     broker::Properties& properties) {
  const amqp::Headers& headers = delivery.properties().headers;
  if (headers.has("MessageSet")) {
    std::optional<std::string> text = headers.text("MessageSet");
    if (!text) return failed("", "the MessageSet header is not a text");
    properties.messageSet = *text;
  }
  if (headers.has("CodedCharSetId")) {
    std::optional<std::string> text = headers.text("CodedCharSetId");
    int value = 0;
    auto [end, ec] = text ? std::from_chars(text->data(), text->data() + text->size(), value)
                          : std::from_chars_result{nullptr, std::errc::invalid_argument};
    if (ec != std::errc() || end != text->data() + text->size() || value <= 0) {
      return failed("", "the CodedCharSetId header is not a positive whole number" +
                            (text ? " (\"" + *text + "\")" : std::string()));
    }
    properties.ccsid = value;
  }
  return std::nullopt;
}

// The one tree that a message body holds, in form. Anything else fails the message: no tree,
// more than one, or an array of trees (even of one), so that each tree is published, confirmed,
// failed or delivered again on its own, as its input message is.
Tree onlyTree(std::string_view body, Format form) {
  std::string_view text = body;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // a UTF-8 byte order mark
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && text[first] == '[') {
    throw TreeError("the message holds an array of trees; publish one tree per message");
  }
  InputFile input("message body", body);
  TreeReader reader(input, form);
  Tree tree;
  if (!reader.next(tree)) throw TreeError("the message holds no tree");
  Tree another;
  if (reader.next(another)) {
    throw TreeError("line " + std::to_string(another.line) +
                    ": a second tree; publish one tree per message");
  }
  return tree;
}

// The tree forms printed as JSON: each tree is one line, published without its line end.
bool isJson(Format format) {
  return format == Format::Json || format == Format::FixJson;
}

// A management message that drops cached levels: fixjson's copies of them must go too, or a
// changed metadata file would be written with one level and printed with another.
bool flushesLevels(std::string_view bytes) {
  std::string_view command = bytes.size() >= 16 ? bytes.substr(8, 8) : std::string_view();
  return command == "FLUSH   " || command == "FLUSHALL";
}

// The content type of a tree printed in format.
const char* treeType(Format format) {
  if (isJson(format)) return "application/json";
  return format == Format::Xml ? "application/xml" : "text/plain";
}

// What the flow publishes: FIX, written back or from trees, or trees.
bool publishesFix(const Settings& settings) {
  return settings.writeFix || settings.trees.has_value();
}

// One parser thread: its own parser and its own two connections, one consuming, one publishing
// with confirms.
class Worker {
 public:
  Worker(const Settings& settings, Run& run, const Host& host, Levels& levels, bool control,
         int number)
      : settings_(settings),
        run_(run),
        host_(host),
        levels_(levels),
        parser_(host.newParser(settings.className)),
        control_(control),
        name_("fixhost flow [" + std::to_string(number) + "]") {}

  void operator()() {
    try {
      amqp::retrying(name_, run_.stop,
                     [&](const std::function<void()>& connected) { session(connected); });
    } catch (const amqp::Error& e) {
      std::lock_guard<std::mutex> lock(run_.mutex);
      if (run_.fatal.empty()) run_.fatal = e.what();
      run_.stop.store(true);
    }
  }

 private:
  void session(const std::function<void()>& connected) {
    // Dropping the connections gives back whatever was received and not acknowledged.
    consumer_.reset();
    publisher_.reset();
    consumer_ = std::make_unique<amqp::Connection>(settings_.url, "consuming connection");
    publisher_ = std::make_unique<amqp::Connection>(settings_.url, "publishing connection");
    consumer_->openChannel(kChannel);
    publisher_->openChannel(kChannel);
    consumer_->ensureQueue(kChannel, settings_.in);
    publisher_->ensureQueue(kChannel, settings_.failure);
    publisher_->ensureExchange(kChannel, settings_.out, "topic");
    publisher_->ensureExchange(kChannel, kControlExchange, "fanout");
    publisher_->enableConfirms(kChannel);
    if (control_) {
      std::string queue = consumer_->privateQueue(kChannel, kControlExchange);
      consumer_->consume(kChannel, queue, kControlTag, settings_.prefetch);
    }
    consumer_->consume(kChannel, settings_.in, kInputTag, settings_.prefetch);
    connected();
    while (!run_.stop.load()) {
      std::vector<amqp::Delivery> batch = receiveBatch();
      if (batch.empty()) {
        publisher_->keepAlive();
      } else {
        handle(batch);
      }
    }
    consumer_.reset();
    publisher_.reset();
  }

  // What has arrived, up to the prefetch count, waiting a little for the first.
  std::vector<amqp::Delivery> receiveBatch() {
    std::vector<amqp::Delivery> batch;
    for (int waitMs = kReceiveWaitMs; batch.size() < static_cast<size_t>(settings_.prefetch);
         waitMs = 0) {
      std::optional<amqp::Delivery> delivery = consumer_->receive(waitMs);
      if (!delivery) break;
      if (!run_.claim()) {
        consumer_->requeue(kChannel, delivery->tag());
        break;
      }
      batch.push_back(std::move(*delivery));
    }
    return batch;
  }

  Result process(const amqp::Delivery& delivery) {
    broker::Properties properties;
    properties.ccsid = settings_.ccsid;
    std::optional<Result> bad = readProperties(delivery, properties);
    bool management = properties.messageSet == "SYSTMGMT";
    if (bad) return management ? Result() : *bad;
    // A line end after the message (amqp-publish -l leaves one) is not part of it.
    std::string_view bytes = delivery.body();
    while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.remove_suffix(1);
    try {
      if (management) return answer(delivery, bytes, properties);
      if (settings_.passthrough) return unparsed(delivery);
      return settings_.trees ? fix(delivery.body(), properties) : tree(bytes, properties);
    } catch (const TreeError& e) {
      return failed("", e.what());
    } catch (const FixJsonError& e) {
      return failed("", e.what());
    } catch (const broker::Error& e) {
      if (management) return Result();
      char number[16];
      std::snprintf(number, sizeof number, "0x%08X", static_cast<unsigned>(e.number));
      return failed(number, describeError(e));
    } catch (const broker::UsageError& e) {
      if (management) return Result();
      return failed("", e.what());
    }
  }

  // The tree (or, with --format fix, the message written back) and its routing key.
  Result tree(std::string_view bytes, const broker::Properties& properties) {
    broker::Message message = parser_->parse(bytes, properties);
    Result result;
    result.kind = Result::Kind::Tree;
    if (settings_.writeFix) {
      result.body = parser_->write(message);
    } else {
      result.body = printed(message, settings_.format, properties.ccsid);
    }
    return routed(std::move(result), messageKey(message.body()));
  }

  // The FIX message that the one tree of a body becomes, as the plug-in writes it.
  Result fix(std::string_view body, const broker::Properties& properties) {
    Tree tree = onlyTree(body, *settings_.trees);
    broker::Parser& parser = writer(tree.root.name);
    broker::Message message = parser.createMessage(properties);
    buildMessage(message.body(), tree, FixJsonContext{&levels_, properties.ccsid});
    // Without it the writer would choose the level, and the routing key would not say it.
    MessageKey key = messageKey(message.body());
    if (key.beginString.empty()) return failed("", "the tree does not begin with BeginString");
    Result result;
    result.kind = Result::Kind::Tree;
    result.body = parser.write(message);
    return routed(std::move(result), key);
  }

  // The parser of the class that writes a tree whose root is named root.
  broker::Parser& writer(const std::string& root) {
    std::string className = host_.writerClass(root, settings_.className, settings_.classGiven);
    if (className == settings_.className) return *parser_;
    std::unique_ptr<broker::Parser>& parser = writers_[className];
    if (!parser) parser = host_.newParser(className);
    return *parser;
  }

  // result with the routing key of its message.
  static Result routed(Result result, const MessageKey& key) {
    result.routingKey = key.routingKey();
    if (result.routingKey.size() > amqp::kMaxShortString) {
      return failed("", "the routing key \"" + result.routingKey + "\" is longer than 255 bytes");
    }
    return result;
  }

  // Runs a management message; its reply tree goes to reply_to, if there is one.
  Result answer(const amqp::Delivery& delivery, std::string_view bytes,
                const broker::Properties& properties) {
    broker::Message message = parser_->parse(bytes, properties);
    if (flushesLevels(bytes)) levels_.flush();
    Result result;
    result.body = printed(message, replyFormat(), properties.ccsid);
    bool replyTo = delivery.properties().replyTo.has_value();
    result.kind = replyTo ? Result::Kind::Reply : Result::Kind::Nothing;
    return result;
  }

  // The message as it came, for measuring what the broker alone costs.
  static Result unparsed(const amqp::Delivery& delivery) {
    Result result;
    result.kind = Result::Kind::Tree;
    result.body = delivery.body();
    result.routingKey = "passthrough";
    return result;
  }

  // A reply is a tree even when what is published is FIX, and no FIX message for fixjson.
  Format replyFormat() const {
    return publishesFix(settings_) || settings_.format == Format::FixJson ? Format::Json
                                                                          : settings_.format;
  }

  // The whole tree in format, fixjson reading DATA in code page ccsid; JSON as one line without
  // its line end.
  std::string printed(const broker::Message& message, Format format, int ccsid) const {
    std::string text;
    const FixJsonContext fixjson{&levels_, ccsid};
    printTree(text, message.body(), format, &fixjson);
    if (isJson(format) && !text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // The properties carried over from the input: message id, correlation id, timestamp, and
  // headers as given; always persistent.
  static amqp::Properties carried(const amqp::Delivery& delivery, amqp::Headers headers) {
    const amqp::Properties& in = delivery.properties();
    amqp::Properties out;
    out.messageId = in.messageId;
    out.correlationId = in.correlationId;
    out.timestamp = in.timestamp;
    out.deliveryMode = amqp::kPersistent;
    out.headers = std::move(headers);
    return out;
  }

  // The publication of a result; it points into result and delivery.
  std::optional<amqp::Publication> publication(const amqp::Delivery& delivery,
                                               const Result& result) const {
    const amqp::Properties& in = delivery.properties();
    amqp::Publication message;
    switch (result.kind) {
      case Result::Kind::Nothing:
        return std::nullopt;
      case Result::Kind::Tree:
        message.exchange = settings_.out;
        message.routingKey = result.routingKey;
        message.mandatory = true;
        message.body = result.body;
        message.properties = carried(delivery, in.headers);
        message.properties.contentType =
            publishesFix(settings_) ? "application/fix" : treeType(settings_.format);
        break;
      case Result::Kind::Reply: {
        message.routingKey = *in.replyTo;
        message.body = result.body;
        // A reply carries none of the request's headers (MessageSet among them).
        amqp::Headers own;
        own.set("CorvaleNode", settings_.node);
        message.properties = carried(delivery, std::move(own));
        message.properties.contentType = treeType(replyFormat());
        break;
      }
      case Result::Kind::Failure:
        message.routingKey = settings_.failure;
        message.mandatory = true;
        message.body = delivery.body();
        // The failed message keeps all its properties, so it can be sent again as it came.
        message.properties = in;
        if (!result.errorNumber.empty()) {
          message.properties.headers.set("CorvaleError", result.errorNumber);
        }
        message.properties.headers.set("CorvaleErrorText", result.errorText);
        message.properties.deliveryMode = amqp::kPersistent;
        break;
    }
    return message;
  }

  // Publishes what the deliveries (indexes in which) become, each as soon as it is ready, so
  // that the broker takes one while the next is parsed; fresh: process them first (otherwise
  // results holds them). Then waits for the broker's confirms; a tree that no queue took becomes
  // a failure, whose indexes are returned. Marks what must go back to the queue.
  std::vector<size_t> publish(const std::vector<amqp::Delivery>& batch,
                              std::vector<Result>& results, const std::vector<size_t>& which,
                              bool fresh, std::vector<bool>& giveBack) {
    std::vector<amqp::Publication> messages;
    std::vector<size_t> owners;
    for (size_t i : which) {
      if (fresh) results[i] = process(batch[i]);
      if (auto message = publication(batch[i], results[i])) {
        publisher_->publish(kChannel, *message);
        messages.push_back(std::move(*message));
        owners.push_back(i);
      }
    }
    std::vector<amqp::Confirm> confirms = publisher_->awaitConfirms(kChannel, messages);
    std::vector<size_t> again;
    for (size_t k = 0; k < owners.size(); ++k) {
      size_t i = owners[k];
      if (confirms[k] == amqp::Confirm::Acked) {
        ++(results[i].kind == Result::Kind::Failure ? run_.failed : run_.published);
      } else if (confirms[k] == amqp::Confirm::Returned && results[i].kind == Result::Kind::Tree) {
        results[i] = failed("", "no queue is bound for routing key " + results[i].routingKey);
        again.push_back(i);
      } else {
        giveBack[i] = true;  // refused by the broker, or a failure queue that went away
        failureQueueGone_ |= confirms[k] == amqp::Confirm::Returned;
      }
    }
    return again;
  }

  void handle(const std::vector<amqp::Delivery>& batch) {
    std::vector<Result> results(batch.size());
    std::vector<size_t> all(batch.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = i;
    std::vector<bool> giveBack(batch.size(), false);
    std::vector<size_t> returned = publish(batch, results, all, true, giveBack);
    if (!returned.empty()) publish(batch, results, returned, false, giveBack);
    for (size_t i = 0; i < batch.size(); ++i) {
      if (giveBack[i]) {
        consumer_->requeue(kChannel, batch[i].tag());
      } else {
        consumer_->ack(kChannel, batch[i].tag());
      }
    }
    run_.consumed += batch.size();
    if (failureQueueGone_) {
      // A new session declares it again; until then its messages wait in the input queue.
      failureQueueGone_ = false;
      throw amqp::Error("the failure queue " + settings_.failure + " was deleted", false);
    }
  }

  const Settings& settings_;
  Run& run_;
  const Host& host_;
  Levels& levels_;                          // fixjson's metadata, shared by the workers of the flow
  std::unique_ptr<broker::Parser> parser_;  // of --class: parses, answers, writes most trees
  std::map<std::string, std::unique_ptr<broker::Parser>> writers_;  // of the other classes
  bool control_;  // this worker answers the management messages of the control exchange
  std::string name_;
  std::unique_ptr<amqp::Connection> consumer_;
  std::unique_ptr<amqp::Connection> publisher_;
  bool failureQueueGone_ = false;  // a failure came back: no queue of that name exists now
};

std::string nodeName() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) std::snprintf(host, sizeof host, "unknown");
  return std::string(host) + ":" + std::to_string(::getpid());
}

Settings settle(const Options& options) {
  Settings settings;
  std::string url = options.amqpUrl;
  if (url.empty()) {
    const char* fromEnvironment = std::getenv("CORVALE_AMQP_URL");
    url = fromEnvironment && *fromEnvironment ? fromEnvironment : kDefaultUrl;
  }
  try {
    settings.url = amqp::parseUrl(url);
  } catch (const amqp::Error& e) {
    throw HostError(kExitUsage, std::string("fixhost flow: ") + e.what());
  }
  settings.in = options.inQueue;
  settings.trees = options.inputTrees;
  settings.out = !options.outExchange.empty() ? options.outExchange
                 : settings.trees             ? kFixExchange
                                              : kTreeExchange;
  settings.failure =
      options.failureQueue.empty() ? options.inQueue + ".failed" : options.failureQueue;
  for (const std::string* name : {&settings.in, &settings.out, &settings.failure}) {
    if (name->size() > amqp::kMaxShortString) {
      throw HostError(kExitUsage, "fixhost flow: the name " + *name + " is longer than 255 bytes");
    }
  }
  settings.format = options.format == Format::Auto ? Format::Json : options.format;
  settings.writeFix = options.writeFix;
  settings.passthrough = options.passthrough;
  settings.prefetch = options.prefetch;
  settings.className = options.className;
  settings.classGiven = options.classGiven;
  settings.ccsid = options.ccsid;
  settings.node = nodeName();
  return settings;
}

// "\rfixhost flow: N consumed" a few times a second while standard error is a terminal.
void showProgress(const Run& run, bool& shown) {
  if (::isatty(STDERR_FILENO) != 1) return;
  std::fprintf(stderr, "\rfixhost flow: %llu consumed",
               static_cast<unsigned long long>(run.consumed.load()));
  std::fflush(stderr);
  shown = true;
}

// Waits for the workers, turning SIGINT and SIGTERM (blocked in every thread, so they arrive
// here) into a stop.
void supervise(Run& run, std::vector<std::thread>& threads, const sigset_t& signals) {
  bool shown = false;
  auto lastShown = std::chrono::steady_clock::now();
  while (!run.stop.load()) {
    timespec wait{0, 200'000'000};
    if (::sigtimedwait(&signals, nullptr, &wait) > 0) run.stop.store(true);
    if (std::chrono::steady_clock::now() - lastShown > std::chrono::milliseconds(500)) {
      lastShown = std::chrono::steady_clock::now();
      showProgress(run, shown);
    }
  }
  for (std::thread& thread : threads) thread.join();
  if (shown) std::fputs("\r\033[K", stderr);
}

}  // namespace

int runFlow(const Options& options) {
  Settings settings = settle(options);
  Host host(options);
  Levels levels(host.metadataDir());
  Run run;
  if (options.count > 0) run.remaining.store(options.count);
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < options.jobs; ++i) {
    workers.push_back(std::make_unique<Worker>(settings, run, host, levels, i == 0, i + 1));
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (auto& worker : workers) threads.emplace_back(std::ref(*worker));
  supervise(run, threads, signals);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr,
               "fixhost flow: %llu consumed, %llu published, %llu failed in %.1f s (%.0f "
               "messages/s)\n",
               static_cast<unsigned long long>(run.consumed.load()),
               static_cast<unsigned long long>(run.published.load()),
               static_cast<unsigned long long>(run.failed.load()), seconds,
               seconds > 0 ? static_cast<double>(run.consumed.load()) / seconds : 0.0);
  if (!run.fatal.empty()) {
    std::fprintf(stderr, "fixhost flow: %s\n", run.fatal.c_str());
    return kExitBroker;
  }
  return kExitOk;
}

}  // namespace fixhost

#else  // no rabbitmq-c in this build

namespace fixhost {

int runFlow(const Options&) {
  throw HostError(kExitUsage,
                  "fixhost flow: this build has no AMQP support. Install rabbitmq-c "
                  "(Debian: librabbitmq-dev; bash scripts/deps.sh installs it) and build again.");
}

}  // namespace fixhost

#endif
