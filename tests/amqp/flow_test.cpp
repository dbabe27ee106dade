// fixhost flow against a real RabbitMQ node that the test run starts on private ports (and stops
// at the end). The tests publish FIX messages, run fixhost flow as a user would, kill it and the
// node, and check that every message arrives where it should: the trees equal what fixhost parse
// prints, failures arrive byte for byte with their error, nothing is lost.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/amqp.h"
#include "tests/amqp/rabbit_node.h"
#include "tests/support/corpus.h"
#include "tests/support/files.h"
#include "tests/support/plugin_builds.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using fixhost::amqp::Connection;
using fixhost::amqp::Delivery;
using fixhost::amqp::Publication;
using Clock = std::chrono::steady_clock;

constexpr fixhost::amqp::Channel kChannel = 1;

corvale_test::RabbitNode* node = nullptr;

class NodeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    node = new corvale_test::RabbitNode();
    node->start();
  }
  void TearDown() override {
    delete node;
    node = nullptr;
  }
};

[[maybe_unused]] const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new NodeEnvironment);

// A fixhost process started with arguments; its standard error goes to a file.
class Fixhost {
 public:
  Fixhost(const std::vector<std::string>& args, const fs::path& err, const fs::path& out = {}) {
    std::vector<std::string> argv{FIXHOST_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string outPath = out.empty() ? "/dev/null" : out.string();
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    if (posix_spawn(&pid_, FIXHOST_PATH, &actions, nullptr, pointers.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Fixhost() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void signal(int number) { ::kill(pid_, number); }
  // The exit code, or -1 when the process did not end by itself in time (it is then killed).
  int wait(int seconds = 60) {
    auto until = Clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > until) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

std::string headerText(const Delivery& delivery, const std::string& name) {
  return delivery.properties().headers.text(name).value_or("<none>");
}

std::string messageId(const Delivery& delivery) {
  return delivery.properties().messageId.value_or("<none>");
}

// What a test publishes: a body with a message id and optional headers.
struct Input {
  std::string id;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string replyTo = {};
};

// The test's own side of the broker: publishes inputs and collects what arrives on queues.
class Client {
 public:
  Client() : connection_(fixhost::amqp::parseUrl(node->url()), "test client") {
    connection_.openChannel(kChannel);
    connection_.enableConfirms(kChannel);
  }

  void publish(const std::string& exchange, const std::string& routingKey,
               const std::vector<Input>& inputs) {
    // The flow declares its input queue too, but it may not have started yet.
    if (exchange.empty()) connection_.ensureQueue(kChannel, routingKey);
    constexpr size_t kBatch = 500;
    for (size_t start = 0; start < inputs.size(); start += kBatch) {
      std::vector<Publication> messages;
      for (size_t i = start; i < std::min(inputs.size(), start + kBatch); ++i) {
        const Input& input = inputs[i];
        Publication& message = messages.emplace_back();
        message.exchange = exchange;
        message.routingKey = routingKey;
        message.body = input.body;
        for (const auto& [name, value] : input.headers) message.properties.headers.set(name, value);
        message.properties.messageId = input.id;
        message.properties.correlationId = input.id;
        message.properties.deliveryMode = fixhost::amqp::kPersistent;
        if (!input.replyTo.empty()) message.properties.replyTo = input.replyTo;
      }
      for (auto confirm : connection_.publishConfirmed(kChannel, messages)) {
        ASSERT_EQ(confirm, fixhost::amqp::Confirm::Acked);
      }
    }
  }

  void exchange(const std::string& name, const char* type) {
    connection_.ensureExchange(kChannel, name, type);
  }

  // A queue of this connection bound to exchange with key; it goes with the client.
  std::string bound(const std::string& exchange, const std::string& key,
                    const char* type = "topic") {
    connection_.ensureExchange(kChannel, exchange, type);
    return connection_.privateQueue(kChannel, exchange, key);
  }

  // Consumes from queues until done(received) or the time is up; everything is acknowledged.
  std::vector<Delivery> collect(const std::vector<std::string>& queues,
                                const std::function<bool(const std::vector<Delivery>&)>& done,
                                int seconds = 30) {
    for (const std::string& queue : queues) {
      if (consuming_.insert(queue).second) {
        connection_.ensureQueue(kChannel, queue);
        connection_.consume(kChannel, queue, queue, 1000);
      }
    }
    std::vector<Delivery> received;
    auto until = Clock::now() + std::chrono::seconds(seconds);
    while (!done(received) && Clock::now() < until) {
      if (auto delivery = connection_.receive(100)) {
        connection_.ack(kChannel, delivery->tag());
        received.push_back(std::move(*delivery));
      }
    }
    return received;
  }

 private:
  Connection connection_;
  std::set<std::string> consuming_;
};

auto atLeast(size_t count) {
  return [count](const std::vector<Delivery>& received) { return received.size() >= count; };
}

class FlowTest : public ::testing::Test {
 protected:
  std::vector<std::string> flowArgs(const std::string& in, std::vector<std::string> more) const {
    std::vector<std::string> args{"flow", "--amqp", node->url(), "--in", in};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  fs::path file(const std::string& name) const { return fs::path(scratch_.path()) / name; }

  // What fixhost says about each of inputs: run as command over one file per input, named
  // prefix and its index, its standard output, and the error it reports for each input of
  // what kind ("message", "tree") that failed, by file name.
  struct PerFile {
    std::string out;
    std::map<std::string, std::string> errors;
  };
  PerFile runPerFile(std::vector<std::string> command, const std::string& prefix,
                     const std::vector<std::string>& inputs, const std::string& kind) const {
    for (size_t i = 0; i < inputs.size(); ++i) {
      command.push_back(file(prefix + std::to_string(i)).string());
      corvale_test::writeFile(command.back(), inputs[i]);
    }
    Fixhost run(command, file("run.err"), file("run.out"));
    EXPECT_NE(run.wait(), -1);
    PerFile result{corvale_test::readFile(file("run.out")), {}};
    const std::string where = ": " + kind + " 1 (line 1): ";
    for (const std::string& line :
         corvale_test::splitLines(corvale_test::readFile(file("run.err")))) {
      size_t colon = line.find(where);
      if (colon == std::string::npos) continue;
      std::string name = fs::path(line.substr(0, colon)).filename().string();
      EXPECT_EQ(result.errors.count(name), 0u) << "one " << kind << " per file: " << line;
      result.errors[name] = line.substr(colon + where.size());
    }
    return result;
  }

  corvale_test::TempDir scratch_;
};

// The BeginString and MsgType of a raw message, as its routing key.
std::string expectedKey(const std::string& message) {
  auto field = [&](const std::string& tag) {
    size_t at = message.rfind(tag, 0) == 0 ? 0 : message.find("\x01" + tag);
    if (at == std::string::npos) return std::string();
    at += at == 0 ? tag.size() : tag.size() + 1;
    return message.substr(at, message.find('\x01', at) - at);
  };
  return field("8=") + "." + field("35=");
}

// The FIX.4.4 and FIX.4.2 corpus and the malformed messages, through a flow of each JSON form:
// each tree equals what fixhost parse prints for the message in that form and carries the
// routing key of its level and type; each message that fails (malformed, or a tree that fixjson
// cannot hold) arrives unchanged on the failure queue with the error fixhost parse reports.
TEST_F(FlowTest, CorpusTreesAndFailures) {
  const std::string corpus = corvale_test::projectCorpusDir();
  std::vector<std::string> messages;
  for (const char* name : {"FIX44.fix", "FIX42.fix"}) {
    for (auto& m : corvale_test::readMessages(corpus + "/" + name)) messages.push_back(m);
  }
  for (const auto& entry : fs::directory_iterator(corpus + "/../bad")) {
    if (entry.path().extension() != ".fix") continue;
    for (auto& m : corvale_test::readMessages(entry.path().string())) messages.push_back(m);
  }
  std::vector<std::string> lines;
  for (const std::string& message : messages) lines.push_back(message + "\n");
  Client client;
  // A queue declared after the client consumes would reopen its channel (see Connection::exists).
  for (const char* form : {"json", "fixjson"})
    client.publish("", form + std::string(".corpus.in"), {});
  std::string treeQueue = client.bound("corvale.trees", "#");
  for (const std::string form : {"json", "fixjson"}) {
    SCOPED_TRACE(form);
    // fixhost parse, one file per message, says what each one gives.
    PerFile parsed = runPerFile({"parse", "--format", form}, "m", lines, "message");
    const std::map<std::string, std::string>& errors = parsed.errors;  // message id -> error
    std::vector<std::string> trees = corvale_test::splitLines(parsed.out);
    ASSERT_EQ(trees.size() + errors.size(), messages.size());
    ASSERT_FALSE(errors.empty());
    ASSERT_FALSE(trees.empty());

    std::vector<Input> inputs;
    // Every other message ends with a line end, as amqp-publish -l sends lines: it is not part
    // of the message, but a failed message keeps it.
    for (size_t i = 0; i < messages.size(); ++i) {
      inputs.push_back({"m" + std::to_string(i), messages[i] + (i % 2 ? "\n" : "")});
    }
    std::string in = form + ".corpus.in";
    client.publish("", in, inputs);
    Fixhost flow(flowArgs(in, {"--format", form, "--count", std::to_string(messages.size())}),
                 file("flow.err"));
    ASSERT_EQ(flow.wait(), 0) << corvale_test::readFile(file("flow.err"));
    EXPECT_NE(
        corvale_test::readFile(file("flow.err"))
            .find(std::to_string(messages.size()) + " consumed, " + std::to_string(trees.size()) +
                  " published, " + std::to_string(errors.size()) + " failed"),
        std::string::npos)
        << corvale_test::readFile(file("flow.err"));
    std::vector<Delivery> received =
        client.collect({treeQueue, in + ".failed"}, atLeast(messages.size()));
    ASSERT_EQ(received.size(), messages.size());

    size_t nextTree = 0;
    std::map<std::string, const Delivery*> byId;
    for (const Delivery& d : received) byId[messageId(d)] = &d;
    for (size_t i = 0; i < messages.size(); ++i) {
      std::string id = "m" + std::to_string(i);
      ASSERT_EQ(byId.count(id), 1u) << id;
      const Delivery& d = *byId[id];
      if (auto error = errors.find(id); error != errors.end()) {
        EXPECT_EQ(d.consumerTag(), in + ".failed") << id;
        EXPECT_EQ(d.body(), inputs[i].body) << id;
        EXPECT_EQ(headerText(d, "CorvaleErrorText"), error->second) << id;
        // A tree that fixjson cannot hold is no error of the plug-in: it has no number.
        std::string number =
            error->second.rfind("0x", 0) == 0 ? error->second.substr(0, 10) : "<none>";
        EXPECT_EQ(headerText(d, "CorvaleError"), number) << id;
      } else {
        EXPECT_EQ(d.consumerTag(), treeQueue) << id << ": " << headerText(d, "CorvaleErrorText");
        EXPECT_EQ(d.body(), trees[nextTree++]) << id;
        EXPECT_EQ(d.routingKey(), expectedKey(messages[i])) << id;
        EXPECT_EQ(d.properties().contentType.value_or(""), "application/json") << id;
      }
    }
  }
}

// A tree that no queue is bound for comes back and goes to the failure queue, unchanged.
TEST_F(FlowTest, UnroutedTreeGoesToFailureQueue) {
  Client client;
  const std::string message =
      corvale_test::readMessages(corvale_test::projectCorpusDir() + "/FIX44.fix")[0];
  client.publish("", "lonely.in", {{"lonely", message, {{"Desk", "7"}}}});
  Fixhost flow(flowArgs("lonely.in", {"--out", "lonely.trees", "--count", "1"}), file("flow.err"));
  ASSERT_EQ(flow.wait(), 0) << corvale_test::readFile(file("flow.err"));
  std::vector<Delivery> failed = client.collect({"lonely.in.failed"}, atLeast(1));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].body(), message);
  EXPECT_EQ(headerText(failed[0], "CorvaleErrorText"),
            "no queue is bound for routing key " + expectedKey(message));
  EXPECT_EQ(headerText(failed[0], "Desk"), "7");  // the input's headers are kept
  EXPECT_EQ(messageId(failed[0]), "lonely");
}

// With --format fix the tree is written back as FIX: for messages that round-trip, the input.
TEST_F(FlowTest, FixFormatWritesMessagesBack) {
  Client client;
  std::string trees = client.bound("corvale.trees", "FIX.4.2.*");
  auto messages = corvale_test::readMessages(corvale_test::projectCorpusDir() + "/FIX42.fix");
  messages.resize(3);
  client.publish("", "fix.in",
                 {{"a", messages[0]}, {"b", messages[1]}, {"c", messages[2] + "\r\n"}});
  Fixhost flow(flowArgs("fix.in", {"--format", "fix", "--count", "3"}), file("flow.err"));
  ASSERT_EQ(flow.wait(), 0) << corvale_test::readFile(file("flow.err"));
  std::vector<Delivery> written = client.collect({trees}, atLeast(3));
  ASSERT_EQ(written.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(written[i].body(), messages[i]) << i;
}

// What is wrong with the framing of a FIX message: its BodyLength must count the bytes from
// after its own field up to the CheckSum field, and its CheckSum must be the sum of the bytes
// before that field, modulo 256, in three digits. Empty when both are right.
std::string framingFault(const std::string& message) {
  size_t begin = message.find('\x01');
  if (message.rfind("8=", 0) != 0 || begin == std::string::npos) return "no BeginString first";
  if (message.compare(begin + 1, 2, "9=") != 0) return "no BodyLength second";
  size_t bodyStart = message.find('\x01', begin + 1) + 1;
  size_t trailer = message.rfind(
      "\x01"
      "10=");
  if (bodyStart == 0 || trailer == std::string::npos) return "no CheckSum";
  ++trailer;
  if (message.size() != trailer + 7 || message.back() != '\x01') return "not ended by CheckSum";
  std::string length = message.substr(begin + 3, bodyStart - begin - 4);
  if (length != std::to_string(trailer - bodyStart)) return "BodyLength " + length + " is wrong";
  unsigned sum = 0;
  for (size_t i = 0; i < trailer; ++i) sum += static_cast<unsigned char>(message[i]);
  char expected[4];
  std::snprintf(expected, sizeof expected, "%03u", sum % 256);
  if (message.compare(trailer + 3, 3, expected) != 0) return "CheckSum is wrong";
  return "";
}

// beginString and body (fields with '|' for SOH) framed as a FIX message, BodyLength and
// CheckSum computed.
std::string framed(const std::string& beginString, std::string body) {
  for (char& c : body) c = c == '|' ? '\x01' : c;
  std::string head = "8=" + beginString +
                     "\x01"
                     "9=" +
                     std::to_string(body.size()) + "\x01";
  unsigned sum = 0;
  for (char c : head + body) sum += static_cast<unsigned char>(c);
  char checksum[8];
  std::snprintf(checksum, sizeof checksum, "10=%03u\x01", sum % 256);
  return head + body + checksum;
}

// The trees of the corpus, in JSON, XML and fixjson as fixhost parse prints them, through a flow
// with --input of that form: each one comes out on corvale.fix as the FIX message that fixhost
// write writes for the same tree, framed right, routed by its level and type; each tree that
// fixhost write cannot write (a level without metadata) arrives unchanged on the failure queue
// with the error fixhost write reports.
TEST_F(FlowTest, CorpusTreesOfEachFormInFixOut) {
  const std::string corpus = corvale_test::projectCorpusDir();
  std::vector<std::string> messages;
  for (const char* name : {"FIX44.fix", "FIX42.fix"}) {
    for (auto& m : corvale_test::readMessages(corpus + "/" + name)) messages.push_back(m);
  }
  std::vector<std::string> lines;
  for (const std::string& message : messages) lines.push_back(message + "\n");
  Client client;
  // A queue declared after the client consumes would reopen its channel (see Connection::exists).
  for (const char* form : {"json", "xml", "fixjson"}) {
    client.publish("", form + std::string(".trees.in"), {});
  }
  std::string fixQueue = client.bound("corvale.fix", "#");
  for (const std::string form : {"json", "xml", "fixjson"}) {
    SCOPED_TRACE(form);
    // The trees, one file each, and what fixhost write makes of them. Messages that fixjson
    // cannot hold have no fixjson tree to send.
    PerFile parsed = runPerFile({"parse", "--format", form}, "m", lines, "message");
    if (form != "fixjson") {
      ASSERT_TRUE(parsed.errors.empty());
    }
    std::vector<std::string> trees;
    std::string tree;
    for (const std::string& line : corvale_test::splitLines(parsed.out)) {
      tree += line + "\n";
      if (form != "xml" || line == "</FIX>") trees.push_back(std::exchange(tree, ""));
    }
    ASSERT_EQ(trees.size() + parsed.errors.size(), messages.size());
    PerFile written = runPerFile({"write"}, "t", trees, "tree");
    std::map<std::string, std::string> errors;  // input id -> error text
    for (const auto& [name, error] : written.errors) errors[form + name.substr(1)] = error;
    std::vector<std::string> fix = corvale_test::splitLines(written.out);
    ASSERT_EQ(fix.size() + errors.size(), trees.size());
    ASSERT_FALSE(errors.empty());

    std::vector<Input> inputs;
    for (size_t i = 0; i < trees.size(); ++i) {
      // amqp-publish -l leaves a line end after the body; the JSON lines come without one.
      std::string body =
          form != "xml" && i % 2 ? trees[i].substr(0, trees[i].size() - 1) : trees[i];
      inputs.push_back({form + std::to_string(i), body, {{"Desk", "7"}}});
    }
    std::string in = form + ".trees.in";
    client.publish("", in, inputs);
    Fixhost flow(
        flowArgs(in, {"--input", form, "-j", "2", "--count", std::to_string(inputs.size())}),
        file("flow.err"));
    ASSERT_EQ(flow.wait(), 0) << corvale_test::readFile(file("flow.err"));
    std::vector<Delivery> received =
        client.collect({fixQueue, in + ".failed"}, atLeast(inputs.size()));
    ASSERT_EQ(received.size(), inputs.size());
    std::map<std::string, const Delivery*> byId;
    for (const Delivery& d : received) byId[messageId(d)] = &d;
    size_t nextFix = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
      const std::string& id = inputs[i].id;
      ASSERT_EQ(byId.count(id), 1u) << id;
      const Delivery& d = *byId[id];
      EXPECT_EQ(headerText(d, "Desk"), "7") << id;
      if (auto error = errors.find(id); error != errors.end()) {
        EXPECT_EQ(d.consumerTag(), in + ".failed") << id;
        EXPECT_EQ(d.body(), inputs[i].body) << id;
        EXPECT_EQ(headerText(d, "CorvaleErrorText"), error->second) << id;
        EXPECT_EQ(headerText(d, "CorvaleError"), error->second.substr(0, 10)) << id;
        continue;
      }
      std::string out(d.body());
      EXPECT_EQ(d.consumerTag(), fixQueue) << id << ": " << headerText(d, "CorvaleErrorText");
      EXPECT_EQ(out, fix[nextFix++]) << id;
      EXPECT_EQ(framingFault(out), "") << id << ": " << out;
      EXPECT_EQ(d.routingKey(), expectedKey(out)) << id;
      EXPECT_EQ(d.properties().contentType.value_or(""), "application/fix") << id;
    }
  }
}

// Trees made by hand through a flow of each input form: the FIX out has its BodyLength computed
// whatever the tree says (or without one in the tree) and its CheckSum, in the code page of its
// CodedCharSetId header; what is not one tree of the form, or cannot be written, goes unchanged
// to the failure queue with its reason. A management message is answered in this direction too.
TEST_F(FlowTest, TreesInFixOutAndTheirFailures) {
  const std::string heartbeat = "35=0|49=A|56=B|34=1|";
  const std::string jsonTree =
      R"({"FIX":[{"BeginString":"FIX.4.4"},{"BodyLength":"999"},{"MsgType":"0"},)"
      R"({"SenderCompID":"A"},{"TargetCompID":"B"},{"MsgSeqNum":"1"}]})";
  const std::string xmlTree =
      "<FIX><BeginString>FIX.4.4</BeginString><MsgType>0</MsgType><SenderCompID>A</SenderCompID>"
      "<TargetCompID>B</TargetCompID><MsgSeqNum>1</MsgSeqNum></FIX>\n";
  auto jsonText = [](const std::string& text) {
    return R"({"FIX":[{"BeginString":"FIX.4.2"},{"MsgType":"0"},{"Text":")" + text + R"("}]})";
  };
  // fixjson: members in another order than FIX's, BodyLength given; written in FIX's order.
  const std::string fixjsonTree =
      R"({"Header":{"SenderCompID":"A","MsgType":"0","BodyLength":"999",)"
      R"("BeginString":"FIX.4.4","TargetCompID":"B","MsgSeqNum":"1"}})";
  auto fixjsonBody = [](const std::string& beginString, const std::string& msgType,
                        const std::string& body) {
    return R"({"Header":{"BeginString":")" + beginString + R"(","MsgType":")" + msgType +
           R"("},"Body":{)" + body + "}}";
  };
  struct Case {
    std::string form;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string fix;        // what is published; empty: the failure queue
    std::string errorText;  // CorvaleErrorText, when it fails
  };
  const std::string unwritable =
      "0xCFFF0025 Character U+20AC in field Text cannot be written in code page 437 "
      "[U+20AC, Text, 437]";
  const std::string notJson =
      "JSON: line 1, column 2: syntax error while parsing value - invalid literal; last read: 'no'";
  const std::string secondTree = "line 2: a second tree; publish one tree per message";
  // clang-format off
  const Case cases[] = {
      {"json", jsonTree, {}, framed("FIX.4.4", heartbeat), ""},
      {"json", jsonTree + "\n", {{"CodedCharSetId", "437"}}, framed("FIX.4.4", heartbeat), ""},
      {"xml", xmlTree, {}, framed("FIX.4.4", heartbeat), ""},
      // é: 0x82 in code page 437, the default; 0xE9 in 819 (ISO 8859-1).
      {"json", jsonText("caf\u00e9"), {}, framed("FIX.4.2", "35=0|58=caf\x82|"), ""},
      {"json", jsonText("caf\u00e9"), {{"CodedCharSetId", "819"}},
       framed("FIX.4.2", "35=0|58=caf\xe9|"), ""},
      // Not one tree of the form ("": the reader's own words).
      {"json", "not a tree", {}, "", notJson},
      {"json", "[" + jsonTree + "]", {}, "",
       "the message holds an array of trees; publish one tree per message"},
      {"json", jsonTree + "\n" + jsonTree, {}, "", secondTree},
      {"json", xmlTree, {}, "", ""},
      {"json", "", {}, "", "the message holds no tree"},
      {"xml", xmlTree + xmlTree, {}, "", secondTree},
      {"xml", jsonTree, {}, "", ""},
      // Trees that cannot be written.
      {"json", jsonText("\u20ac"), {}, "", unwritable},
      {"json", R"({"FIX":[{"BeginString":"FIX.4.4"},{"MsgType":"0"},{"Bogus":"x"}]})", {}, "",
       "0xCFFF0015 Unrecognized data name in parse tree - Bogus [Bogus]"},
      {"xml", "<FIX><MsgType>0</MsgType><BeginString>FIX.4.4</BeginString></FIX>", {}, "",
       "the tree does not begin with BeginString"},
      {"json", jsonTree, {{"CodedCharSetId", "many"}}, "",
       "the CodedCharSetId header is not a positive whole number (\"many\")"},
      {"fixjson", fixjsonTree, {}, framed("FIX.4.4", heartbeat), ""},
      {"fixjson", fixjsonTree + "\n", {{"CodedCharSetId", "437"}}, framed("FIX.4.4", heartbeat),
       ""},
      {"fixjson", fixjsonBody("FIX.4.2", "0", R"("Text":"caf\u00e9")"), {{"CodedCharSetId", "819"}},
       framed("FIX.4.2", "35=0|58=caf\xe9|"), ""},
      // A group: its count field written with the number of entries.
      {"fixjson",
       fixjsonBody("FIX.4.2", "B", R"("Headline":"H","LinesOfText":[{"Text":"one"},{"Text":"two"}])"),
       {}, framed("FIX.4.2", "35=B|148=H|33=2|58=one|58=two|"), ""},
      {"fixjson", "[" + fixjsonTree + "]", {}, "",
       "the message holds an array of trees; publish one tree per message"},
      {"fixjson", fixjsonTree + "\n" + fixjsonTree, {}, "", secondTree},
      {"fixjson", jsonTree, {}, "",
       R"(line 1: a fixjson tree must be an object of "Header", "Body" and "Trailer" objects)"},
      {"json", fixjsonTree, {}, "", "line 1: expected an array of elements"},
      {"fixjson", fixjsonBody("FIX.4.4", "0", R"("Bogus":"x")"), {}, "",
       R"(field "Bogus" is not known to the metadata of level FIX44 and is no tag number)"},
      {"fixjson", R"({"Header":{"MsgType":"0"},"Body":{"Text":"x"}})", {}, "",
       "the tree has no BeginString (its Header must give it)"},
      {"fixjson", fixjsonBody("FIX.4.2", "0", "\"Text\":\"\u20ac\""), {}, "", unwritable},
  };
  // clang-format on
  Client client;
  for (const char* form : {"json", "xml", "fixjson"}) {
    client.publish("", form + std::string(".made.in"), {});
  }
  std::string fixQueue = client.bound("corvale.fix", "#");
  std::string replies = client.bound("amq.direct", "trees.replies", "direct");
  for (const std::string form : {"json", "xml", "fixjson"}) {
    SCOPED_TRACE(form);
    std::vector<Input> inputs;
    std::vector<const Case*> of;
    for (const Case& c : cases) {
      if (c.form != form) continue;
      inputs.push_back({form + std::to_string(inputs.size()), c.body, c.headers});
      of.push_back(&c);
    }
    inputs.push_back({form + "-stats", "00000000STATS   ", {{"MessageSet", "SYSTMGMT"}}, replies});
    std::string in = form + ".made.in";
    client.publish("", in, inputs);
    Fixhost flow(flowArgs(in, {"--input", form, "--count", std::to_string(inputs.size())}),
                 file("flow.err"));
    ASSERT_EQ(flow.wait(), 0) << corvale_test::readFile(file("flow.err"));
    std::vector<Delivery> received =
        client.collect({fixQueue, in + ".failed", replies}, atLeast(inputs.size()));
    ASSERT_EQ(received.size(), inputs.size());
    std::map<std::string, const Delivery*> byId;
    for (const Delivery& d : received) byId[messageId(d)] = &d;
    for (size_t i = 0; i < of.size(); ++i) {
      const Case& c = *of[i];
      SCOPED_TRACE(c.body);
      ASSERT_EQ(byId.count(inputs[i].id), 1u);
      const Delivery& d = *byId[inputs[i].id];
      if (!c.fix.empty()) {
        EXPECT_EQ(d.consumerTag(), fixQueue);
        EXPECT_EQ(d.body(), c.fix);
        EXPECT_EQ(framingFault(std::string(d.body())), "");
        EXPECT_EQ(d.routingKey(), expectedKey(c.fix));
        continue;
      }
      EXPECT_EQ(d.consumerTag(), in + ".failed");
      EXPECT_EQ(d.body(), c.body);
      std::string text = headerText(d, "CorvaleErrorText");
      if (c.errorText.empty()) {
        EXPECT_NE(text, "<none>");  // the reader's own words
      } else {
        EXPECT_EQ(text, c.errorText);
      }
      std::string number = c.errorText.rfind("0x", 0) == 0 ? c.errorText.substr(0, 10) : "<none>";
      EXPECT_EQ(headerText(d, "CorvaleError"), number);
    }
    ASSERT_EQ(byId.count(form + "-stats"), 1u);
    std::string reply(byId[form + "-stats"]->body());
    EXPECT_EQ(reply.rfind("{\"FIX\":[{\"statistics\":", 0), 0u) << reply;
  }
}

// fixjson reads the metadata of a level once and keeps it, a level without a file too: a metadata
// file that appears later is used only after a FLUSH reaches the flow.
TEST_F(FlowTest, FlushMakesFixjsonReadChangedMetadata) {
  fs::path metadata = file("mtx");
  fs::create_directory(metadata);
  for (const auto& entry : fs::directory_iterator(corvale_test::shippedMetadataDir())) {
    if (entry.path().filename() != "FIX42.mtx") fs::copy(entry.path(), metadata);
  }
  const std::string tree =
      R"({"Header":{"BeginString":"FIX.4.2","MsgType":"0"},"Body":{"Text":"x"}})";
  const std::string unknown =
      R"(field "Text" is not known to the metadata of level FIX42 and is no tag number)";
  Client client;
  Client publisher;  // publishing on the consuming client's channel could take its deliveries
  // Both queues exist before the client consumes: a queue it declares later would reopen its
  // channel, and the private queue would go with it (see Connection::exists).
  for (const char* queue : {"flush.in", "flush.in.failed"}) publisher.publish("", queue, {});
  std::string fixQueue = client.bound("corvale.fix", "FIX.4.2.0");
  const std::vector<std::string> queues{fixQueue, "flush.in.failed"};
  publisher.publish("", "flush.in", {{"before", tree}});
  Fixhost flow(flowArgs("flush.in", {"--input", "fixjson", "--metadata", metadata.string()}),
               file("flow.err"));
  std::vector<Delivery> before = client.collect(queues, atLeast(1));
  ASSERT_EQ(before.size(), 1u) << corvale_test::readFile(file("flow.err"));
  EXPECT_EQ(headerText(before[0], "CorvaleErrorText"), unknown);

  fs::copy(fs::path(corvale_test::shippedMetadataDir()) / "FIX42.mtx", metadata);
  publisher.publish("", "flush.in",
                    {{"cached", tree},
                     {"flush", "00000000FLUSH   FIX42   ", {{"MessageSet", "SYSTMGMT"}}},
                     {"after", tree}});
  std::vector<Delivery> later = client.collect(queues, atLeast(2));
  ASSERT_EQ(later.size(), 2u) << corvale_test::readFile(file("flow.err"));
  std::map<std::string, const Delivery*> byId;
  for (const Delivery& d : later) byId[messageId(d)] = &d;
  ASSERT_EQ(byId.count("cached"), 1u);
  EXPECT_EQ(headerText(*byId["cached"], "CorvaleErrorText"), unknown);
  ASSERT_EQ(byId.count("after"), 1u);
  EXPECT_EQ(byId["after"]->consumerTag(), fixQueue)
      << headerText(*byId["after"], "CorvaleErrorText");
  EXPECT_EQ(byId["after"]->body(), framed("FIX.4.2", "35=0|58=x|"));
  flow.signal(SIGTERM);
  EXPECT_EQ(flow.wait(20), 0);
}

// Management: STATS on the input queue is answered on reply_to by that flow (its counters), and
// STATS on the control exchange is answered by every running flow, each naming itself.
TEST_F(FlowTest, ManagementRepliesFromEveryFlow) {
  Client client;
  client.exchange("corvale.control", "fanout");
  std::string replies = client.bound("amq.direct", "replies.key", "direct");
  const std::string management =
      "0000"
      "0000"
      "STATS   ";
  const std::string message =
      corvale_test::readMessages(corvale_test::projectCorpusDir() + "/FIX44.fix")[0];
  client.publish("", "mgmt.in",
                 {{"fix", message}, {"stats", management, {{"MessageSet", "SYSTMGMT"}}, replies}});
  Fixhost first(flowArgs("mgmt.in", {}), file("first.err"));
  Fixhost second(flowArgs("other.in", {}), file("second.err"));
  std::vector<Delivery> answer = client.collect({replies}, atLeast(1));
  ASSERT_EQ(answer.size(), 1u);
  std::string body(answer[0].body());
  EXPECT_EQ(body.rfind("{\"FIX\":[{\"statistics\":", 0), 0u) << body;
  EXPECT_NE(body.find("{\"inMessageCount\":\"1\"}"), std::string::npos) << body;  // the FIX one
  EXPECT_NE(headerText(answer[0], "CorvaleNode"), "<none>");

  // The flows bind their control queues as they start: ask until one request has two answers.
  std::set<std::string> nodes;
  for (int attempt = 0; attempt < 50 && nodes.size() < 2; ++attempt) {
    std::string id = "control" + std::to_string(attempt);
    client.publish("corvale.control", "",
                   {{id, management, {{"MessageSet", "SYSTMGMT"}}, replies}});
    std::vector<Delivery> answers = client.collect({replies}, atLeast(2), 1);
    nodes.clear();
    for (const Delivery& d : answers) {
      if (messageId(d) == id) nodes.insert(headerText(d, "CorvaleNode"));
    }
    EXPECT_LE(answers.size(), 2u);
  }
  EXPECT_EQ(nodes.size(), 2u);
  first.signal(SIGTERM);
  second.signal(SIGTERM);
  EXPECT_EQ(first.wait(10), 0);
  EXPECT_EQ(second.wait(10), 0);
}

// Inputs numbered 0..count-1, every 100th malformed.
std::vector<Input> numbered(size_t count) {
  auto fix = corvale_test::readMessages(corvale_test::projectCorpusDir() + "/FIX44.fix");
  std::vector<Input> inputs;
  for (size_t i = 0; i < count; ++i) {
    inputs.push_back({"n" + std::to_string(i), i % 100 == 99 ? "not FIX" : fix[i % fix.size()]});
  }
  return inputs;
}

std::set<std::string> idsOf(const std::vector<Input>& inputs) {
  std::set<std::string> ids;
  for (const Input& input : inputs) ids.insert(input.id);
  return ids;
}

// Collects from the trees and failures until every id in open has arrived; returns the ids
// that did not.
std::set<std::string> missing(Client& client, const std::vector<std::string>& queues,
                              std::set<std::string> open, int seconds) {
  auto until = Clock::now() + std::chrono::seconds(seconds);
  while (!open.empty() && Clock::now() < until) {
    for (const Delivery& d : client.collect(queues, atLeast(1000), 1)) open.erase(messageId(d));
  }
  return open;
}

// SIGKILL in the middle of 10,000 messages, then a new flow: every message arrives at least once.
TEST_F(FlowTest, KilledFlowLosesNothing) {
  Client client;
  std::string trees = client.bound("corvale.trees", "#");
  std::vector<Input> inputs = numbered(10000);
  client.publish("", "kill.in", inputs);
  std::set<std::string> open = idsOf(inputs);
  {
    Fixhost flow(flowArgs("kill.in", {"-j", "2"}), file("first.err"));
    std::vector<Delivery> early = client.collect({trees, "kill.in.failed"}, atLeast(1500), 30);
    ASSERT_GE(early.size(), 1500u);
    flow.signal(SIGKILL);
    EXPECT_EQ(flow.wait(), -1);  // killed, not ended
    for (const Delivery& d : early) open.erase(messageId(d));
  }
  ASSERT_FALSE(open.empty()) << "the flow was killed after it had done everything";
  Fixhost again(flowArgs("kill.in", {}), file("second.err"));
  std::set<std::string> lost = missing(client, {trees, "kill.in.failed"}, open, 60);
  EXPECT_TRUE(lost.empty()) << lost.size() << " missing, e.g. " << *lost.begin();
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(20), 0);
}

// The node stops and starts again while a flow runs: the flow reconnects and every message
// arrives (the collecting queues are durable, so they outlive the restart).
TEST_F(FlowTest, FlowSurvivesNodeRestart) {
  std::vector<Input> inputs = numbered(2000);
  std::vector<Input> before(inputs.begin(), inputs.begin() + 1000);
  std::vector<Input> after(inputs.begin() + 1000, inputs.end());
  {
    Client client;
    client.collect({"restart.trees", "restart.in.failed"}, atLeast(0), 0);
    Connection setup(fixhost::amqp::parseUrl(node->url()), "test setup");
    setup.openChannel(kChannel);
    setup.ensureExchange(kChannel, "corvale.trees", "topic");
    setup.bind(kChannel, "restart.trees", "corvale.trees", "#");
    client.publish("", "restart.in", before);
  }
  Fixhost flow(flowArgs("restart.in", {}), file("flow.err"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  node->stop();
  node->start();
  Client client;
  client.publish("", "restart.in", after);
  std::set<std::string> lost =
      missing(client, {"restart.trees", "restart.in.failed"}, idsOf(inputs), 90);
  EXPECT_TRUE(lost.empty()) << lost.size() << " missing, e.g. " << *lost.begin();
  flow.signal(SIGINT);
  EXPECT_EQ(flow.wait(20), 0);
  std::string err = corvale_test::readFile(file("flow.err"));
  EXPECT_NE(err.find("trying again in 1 s (attempt 1)"), std::string::npos) << err;
}

// A URL that cannot work fails at once, says why, and never shows the password.
TEST_F(FlowTest, BadBrokerSettingsFailAtOnce) {
  const std::string port = std::to_string(node->amqpPort());
  const struct {
    std::string url;
    int code;
    std::string says;
  } kCases[] = {
      {"http://guest:secret@127.0.0.1:" + port + "/", 2, "malformed AMQP URL"},
      {"amqp://guest:secret@127.0.0.1:" + port + "/", 6, "ACCESS_REFUSED"},
      {"amqp://guest:guest@127.0.0.1:" + port + "/no-such-vhost", 6, "no-such-vhost"},
  };
  for (const auto& c : kCases) {
    auto start = Clock::now();
    Fixhost flow({"flow", "--amqp", c.url, "--in", "never.in"}, file("flow.err"));
    EXPECT_EQ(flow.wait(10), c.code) << c.url;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << c.url;
    std::string err = corvale_test::readFile(file("flow.err"));
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_EQ(err.find("secret"), std::string::npos) << err;
  }
}

}  // namespace
