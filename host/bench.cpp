// fixhost bench: the plug-in's parse, walk and write timed over messages held in memory, next to
// the broker's own cost of the same trees and, when built with it, QuickFIX on the same messages.
// Every mode runs once per round, rounds interleaved, so that a busy machine slows all alike; the
// median round of each mode is reported.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "host/commands.h"
#include "host/input.h"
#include "host/session.h"
#if FIXHOST_HAS_QUICKFIX
#include "host/quickfix_bench.h"
#endif

namespace fixhost {

namespace {

using Clock = std::chrono::steady_clock;

// Messages parsed per thread in one round of the thread comparison.
constexpr size_t kThreadRoundMessages = 5000;

// Visits every element with cni* navigation, as a message flow reading the whole tree does, and
// reads every character value; returns the number of elements plus the characters read, so that
// the walk cannot be left out.
size_t walk(const broker::Element& element) {
  if (element.type() != CCI_ELEMENT_TYPE_NAME) {
    if (element.valueType() != CCI_ELEMENT_TYPE_UTF16) return 1;
    CciChar value[256];
    int rc = 0;
    return 1 + static_cast<size_t>(cpiElementCharacterValue(&rc, element.handle(), value, 256));
  }
  size_t count = 1;
  for (broker::Element child = element.firstChild(); child; child = child.nextSibling()) {
    count += walk(child);
  }
  return count;
}

// The fields of the standard header of every FIX level, by element name.
bool isHeaderField(const CciChar* name) {
  static const std::u16string_view kNames[] = {u"BeginString",
                                               u"BodyLength",
                                               u"MsgType",
                                               u"SenderCompID",
                                               u"TargetCompID",
                                               u"OnBehalfOfCompID",
                                               u"DeliverToCompID",
                                               u"SecureDataLen",
                                               u"SecureData",
                                               u"MsgSeqNum",
                                               u"SenderSubID",
                                               u"SenderLocationID",
                                               u"TargetSubID",
                                               u"TargetLocationID",
                                               u"OnBehalfOfSubID",
                                               u"OnBehalfOfLocationID",
                                               u"DeliverToSubID",
                                               u"DeliverToLocationID",
                                               u"PossDupFlag",
                                               u"PossResend",
                                               u"SendingTime",
                                               u"OrigSendingTime",
                                               u"XmlDataLen",
                                               u"XmlData",
                                               u"MessageEncoding",
                                               u"LastMsgSeqNumProcessed",
                                               u"OnBehalfOfSendingTime",
                                               u"NoHops",
                                               u"Hops",
                                               u"ApplVerID",
                                               u"CstmApplVerID",
                                               u"ApplExtID",
                                               u"ApplReportID"};
  std::u16string_view text(name);
  return std::find(std::begin(kNames), std::end(kNames), text) != std::end(kNames);
}

// Walks the standard header only, as a routing flow does: from the first element up to the first
// one that is not a header field, reading each value.
size_t walkHeader(const broker::Element& body) {
  size_t count = 0;
  for (broker::Element child = body.firstChild(); child; child = child.nextSibling()) {
    CciChar name[64];
    int rc = 0;
    cpiElementName(&rc, child.handle(), name, 64);
    name[63] = 0;
    if (!isHeaderField(name)) break;
    count += walk(child);
  }
  return count;
}

// One element of a parsed tree, recorded so that the broker can build the same tree again.
struct Item {
  int depth;
  int type;
  std::u16string name;
  std::u16string text;
  std::vector<uint8_t> bytes;
};

void record(const broker::Element& element, int depth, std::vector<Item>& items) {
  for (broker::Element child = element.firstChild(); child; child = child.nextSibling()) {
    Item item{depth, child.type(), child.name(), {}, {}};
    int valueType = child.valueType();
    if (valueType == CCI_ELEMENT_TYPE_UTF16) item.text = child.characterValue();
    if (valueType == CCI_ELEMENT_TYPE_BYTEARRAY) item.bytes = child.bytes();
    items.push_back(std::move(item));
    if (child.type() == CCI_ELEMENT_TYPE_NAME) record(child, depth + 1, items);
  }
}

// The broker's floor: the recorded tree built through the broker's element calls, names and
// values known, nothing parsed or timed.
size_t build(broker::Parser& parser, const std::vector<Item>& items) {
  broker::Message message = parser.createMessage();
  std::vector<broker::Element> parents{message.body()};
  for (const Item& item : items) {
    parents.resize(static_cast<size_t>(item.depth) + 1);
    const broker::Element& parent = parents.back();
    if (item.type == CCI_ELEMENT_TYPE_NAME) {
      parents.push_back(parent.addFolder(item.name));
    } else if (!item.bytes.empty()) {
      parent.addBytes(item.name, item.bytes);
    } else {
      parent.addText(item.name, std::u16string_view(item.text));
    }
  }
  return items.size();
}

// Runs pass and returns how long it took in nanoseconds.
double timeOnce(const std::function<size_t()>& pass, volatile size_t& sink) {
  Clock::time_point start = Clock::now();
  sink = sink + pass();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A timed mode: its name, one pass over all messages, and the times of its rounds.
struct Mode {
  std::string name;
  std::function<size_t()> pass;
  size_t bytes = 0;  // bytes handled per pass, for MB/s
  std::vector<double> times;
  double nanoseconds() const { return median(times); }
};

// One warm-up round, then `repeat` timed rounds; in each round every mode runs once.
void runInterleaved(std::vector<Mode>& modes, int repeat) {
  volatile size_t sink = 0;
  for (Mode& mode : modes) timeOnce(mode.pass, sink);
  for (int round = 0; round < repeat; ++round) {
    for (Mode& mode : modes) mode.times.push_back(timeOnce(mode.pass, sink));
  }
}

void report(const Mode& mode, size_t messages) {
  double nanoseconds = mode.nanoseconds();
  double seconds = nanoseconds / 1e9;
  std::printf("  %-21s %12.0f msgs/s %10.0f ns/msg %9.2f MB/s\n", mode.name.c_str(),
              static_cast<double>(messages) / seconds, nanoseconds / static_cast<double>(messages),
              static_cast<double>(mode.bytes) / seconds / 1e6);
}

const Mode* findMode(const std::vector<Mode>& modes, const std::string& name) {
  for (const Mode& mode : modes) {
    if (mode.name == name) return &mode;
  }
  return nullptr;
}

// The way the plug-in works with the broker: the fast lane once the plug-in has taken it (it asks
// when it is loaded), the standard calls otherwise.
const char* laneName() {
  return broker::fastLaneTaken() ? "fast" : "standard";
}

// The QuickFIX pass each of our modes is compared with (the side-by-side lines), or null.
const char* counterpartOf(const std::string& mode) {
  if (mode == "parse+walk" || mode == "parse+header") return "quickfix parse+visit";
  if (mode == "write") return "quickfix toString";
  return nullptr;
}

// One file's figures for --format json: per mode ns/msg, msgs/s, the ratio to its QuickFIX
// counterpart (its time over ours: above 1 is faster) and the lane; then the thread rates.
nlohmann::ordered_json fileFigures(const std::string& file, const std::vector<Mode>& modes,
                                   size_t messages, double one, double many, int threads) {
  const double n = static_cast<double>(messages);
  nlohmann::ordered_json figures = {{"file", file}, {"messages", messages}, {"lane", laneName()}};
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const Mode& mode : modes) {
    const bool ours = mode.name.rfind("quickfix", 0) != 0;
    const char* counterpart = counterpartOf(mode.name);
    const Mode* theirs = counterpart ? findMode(modes, counterpart) : nullptr;
    rows.push_back(
        {{"mode", mode.name},
         {"nsPerMessage", mode.nanoseconds() / n},
         {"messagesPerSecond", n / (mode.nanoseconds() / 1e9)},
         {"counterpart", theirs ? nlohmann::ordered_json(counterpart) : nullptr},
         {"ratio",
          theirs ? nlohmann::ordered_json(theirs->nanoseconds() / mode.nanoseconds()) : nullptr},
         {"lane", ours ? nlohmann::ordered_json(laneName()) : nullptr}});
  }
  figures["modes"] = std::move(rows);
  figures["threads"] = {{"threads", threads},
                        {"messagesPerSecond1", one},
                        {"messagesPerSecondN", many},
                        {"ratio", many / one}};
  return figures;
}

// "  parse+walk / quickfix parse+visit   1234 ns   2345 ns   1.90x faster"
void compare(const std::vector<Mode>& modes, const std::string& ours, const std::string& theirs,
             size_t messages) {
  const Mode* a = findMode(modes, ours);
  const Mode* b = findMode(modes, theirs);
  if (a == nullptr || b == nullptr) return;
  double n = static_cast<double>(messages);
  double ratio = b->nanoseconds() / a->nanoseconds();
  std::printf("  %-14s vs %-23s %9.0f ns %9.0f ns %7.2fx %s\n", ours.c_str(), theirs.c_str(),
              a->nanoseconds() / n, b->nanoseconds() / n, ratio >= 1 ? ratio : 1 / ratio,
              ratio >= 1 ? "faster" : "slower");
}

// Messages per second of parse+walk with `threads` threads, each with its own parser instance.
double threadRate(const Host& host, const Options& options,
                  const std::vector<std::string_view>& messages, int threads) {
  broker::Properties properties;
  properties.ccsid = options.ccsid;
  std::vector<std::unique_ptr<broker::Parser>> parsers;
  for (int i = 0; i < threads; ++i) parsers.push_back(host.newParser(options.className));
  size_t passes = std::max<size_t>(1, kThreadRoundMessages / messages.size());
  auto work = [&](broker::Parser& parser) {
    size_t elements = 0;
    for (size_t pass = 0; pass < passes; ++pass) {
      for (std::string_view text : messages)
        elements += walk(parser.parse(text, properties).body());
    }
    return elements;
  };
  std::vector<double> rates;
  for (int round = 0; round < options.repeat; ++round) {
    Clock::time_point start = Clock::now();
    std::vector<std::thread> running;
    for (int i = 0; i < threads; ++i) running.emplace_back([&, i] { work(*parsers[i]); });
    for (std::thread& thread : running) thread.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    rates.push_back(static_cast<double>(passes * messages.size() * threads) / seconds);
  }
  return median(rates);
}

// The messages of a file that parse and write without a fault; the rest are counted.
std::vector<std::string_view> goodMessages(broker::Parser& parser,
                                           const broker::Properties& properties,
                                           const std::vector<Record>& records, size_t& failed) {
  std::vector<std::string_view> messages;
  for (const Record& record : records) {
    if (record.kind != Record::Kind::Fix) continue;
    try {
      broker::Message message = parser.parse(record.text, properties);
      walk(message.body());
      parser.write(message);
      messages.push_back(record.text);
    } catch (const broker::Error&) {
      ++failed;
    } catch (const broker::UsageError&) {
      ++failed;
    }
  }
  return messages;
}

// The timed passes over all messages of a file, each a function of its own so that a profiler
// can count one of them alone (valgrind --tool=callgrind --toggle-collect='*passParseWalk*').
using Texts = std::vector<std::string_view>;

[[gnu::noinline]] size_t passParseWalk(broker::Parser& parser, const broker::Properties& properties,
                                       const Texts& messages) {
  size_t elements = 0;
  for (std::string_view text : messages) elements += walk(parser.parse(text, properties).body());
  return elements;
}

// The diagnostic build's parse+walk under a name of its own, so that it can be counted apart
// from the production build's ('*passDiagnosticWalk*').
[[gnu::noinline]] size_t passDiagnosticWalk(broker::Parser& parser,
                                            const broker::Properties& properties,
                                            const Texts& messages) {
  return passParseWalk(parser, properties, messages);
}

[[gnu::noinline]] size_t passParseHeader(broker::Parser& parser,
                                         const broker::Properties& properties,
                                         const Texts& messages) {
  size_t elements = 0;
  for (std::string_view text : messages) {
    elements += walkHeader(parser.parse(text, properties).body());
  }
  return elements;
}

[[gnu::noinline]] size_t passParseOnly(broker::Parser& parser, const broker::Properties& properties,
                                       const Texts& messages) {
  size_t lengths = 0;
  for (std::string_view text : messages) {
    lengths += static_cast<size_t>(parser.parse(text, properties).parsedLength());
  }
  return lengths;
}

[[gnu::noinline]] size_t passWrite(broker::Parser& parser,
                                   const std::vector<broker::Message>& parsed) {
  size_t bytes = 0;
  for (const broker::Message& message : parsed) bytes += parser.write(message).size();
  return bytes;
}

[[gnu::noinline]] size_t passBrokerFloor(broker::Parser& parser,
                                         const std::vector<std::vector<Item>>& trees) {
  size_t elements = 0;
  for (const std::vector<Item>& items : trees) elements += build(parser, items);
  return elements;
}

// Times one file; prints its lines, or adds its figures to json when that is asked for.
int benchFile(const Options& options, const Host& host, const std::string& file,
              const std::optional<Host>& diagnostic, nlohmann::ordered_json* json) {
  std::vector<Source> sources = loadSources({file}, options.delimiter);
  std::vector<Record> records = allRecords(sources, options.findBegin);
  std::unique_ptr<broker::Parser> parser = host.newParser(options.className);
  broker::Properties properties;
  properties.ccsid = options.ccsid;

  // Only messages that parse and write without a fault are timed.
  size_t failed = 0;
  std::vector<std::string_view> messages = goodMessages(*parser, properties, records, failed);
  if (messages.empty()) {
    std::fprintf(stderr, "fixhost: no message of %s parses and writes without a fault\n",
                 file.c_str());
    return kExitFailed;
  }
  size_t bytesIn = 0;
  for (std::string_view text : messages) bytesIn += text.size();

  // The trees to write, and the trees the broker builds, come from complete parses made before
  // anything is timed.
  std::vector<broker::Message> parsed;
  std::vector<std::vector<Item>> trees(messages.size());
  size_t bytesOut = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    parsed.push_back(parser->parse(messages[i], properties));
    parsed.back().complete();
    record(parsed.back().body(), 0, trees[i]);
    bytesOut += parser->write(parsed.back()).size();
  }
  std::unique_ptr<broker::Parser> writer = host.newParser(options.className);
  std::unique_ptr<broker::Parser> builder = host.newParser(options.className);

  std::vector<Mode> modes = {
      {"parse+walk", [&] { return passParseWalk(*parser, properties, messages); }, bytesIn, {}},
      {"write", [&] { return passWrite(*writer, parsed); }, bytesOut, {}},
      {"parse+header", [&] { return passParseHeader(*parser, properties, messages); }, bytesIn, {}},
      {"parse-only", [&] { return passParseOnly(*parser, properties, messages); }, bytesIn, {}},
      {"broker floor", [&] { return passBrokerFloor(*builder, trees); }, bytesIn, {}}};
  std::unique_ptr<broker::Parser> diagnosticParser;
  if (diagnostic) {
    diagnosticParser = diagnostic->newParser(options.className);
    // The diagnostic build starts with its trace switches on: it is timed with tracing off.
    broker::Properties management;
    management.messageSet = "SYSTMGMT";
    diagnosticParser->parse(managementText({"TRACEOFF"}), management).complete();
    // Its metadata is loaded before anything is timed, as the production build's is.
    diagnosticParser->parse(messages.front(), properties).complete();
    modes.push_back({"diagnostic parse+walk",
                     [&] { return passDiagnosticWalk(*diagnosticParser, properties, messages); },
                     bytesIn,
                     {}});
  }
#if FIXHOST_HAS_QUICKFIX
  std::unique_ptr<QuickFixBench> quickfix;
  try {
    std::vector<std::string> texts(messages.begin(), messages.end());
    quickfix = std::make_unique<QuickFixBench>(FIXHOST_DICTIONARY_DIR, texts);
    modes.push_back({"quickfix parse+visit", [&] { return quickfix->parseVisit(); }, bytesIn, {}});
    modes.push_back({"quickfix toString", [&] { return quickfix->toString(); }, bytesOut, {}});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fixhost: %s: QuickFIX left out: %s\n", file.c_str(), e.what());
  }
#endif
  runInterleaved(modes, options.repeat);
  const int threads = std::max(2, options.jobs);
  if (json) {
    const double one = threadRate(host, options, messages, 1);
    const double many = threadRate(host, options, messages, threads);
    json->push_back(fileFigures(file, modes, messages.size(), one, many, threads));
    return kExitOk;
  }

  std::printf("fixhost bench: %s: %zu messages, %zu bytes", file.c_str(), messages.size(), bytesIn);
  if (failed > 0) std::printf(" (%zu more left out: they fail)", failed);
  std::printf("\n");
  std::printf("  plug-in %s; median of %d interleaved runs after a warm-up\n",
              host.pluginPath().c_str(), options.repeat);
  std::printf("  lane: %s\n", laneName());
  for (const Mode& mode : modes) report(mode, messages.size());

  std::printf("  side by side (ns/msg):\n");
  compare(modes, "parse+walk", "quickfix parse+visit", messages.size());
  compare(modes, "parse+header", "quickfix parse+visit", messages.size());
  compare(modes, "write", "quickfix toString", messages.size());
  compare(modes, "parse+walk", "diagnostic parse+walk", messages.size());
  compare(modes, "parse+walk", "broker floor", messages.size());

  double one = threadRate(host, options, messages, 1);
  double many = threadRate(host, options, messages, threads);
  std::printf("  parse+walk threads: 1: %.0f msgs/s, %d: %.0f msgs/s (%.2fx)\n", one, threads, many,
              many / one);
  return kExitOk;
}

}  // namespace

int runBench(const Options& options) {
  if (options.format == Format::Xml) {
    std::fprintf(stderr, "fixhost: bench prints text or json, not xml\n");
    return kExitUsage;
  }
  Host host(options);
  // The diagnostic build (tracing off) is timed next to the production build it is measured
  // against, unless a plug-in was named.
  std::optional<Host> diagnostic;
  if (options.plugin.empty() && !options.diagnostic) {
    Options other = options;
    other.diagnostic = true;
    try {
      diagnostic.emplace(other);
    } catch (const HostError& e) {
      std::fprintf(stderr, "%s (the diagnostic build is left out)\n", e.what());
    }
  }
  const bool asJson = options.format == Format::Json;
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  int exitCode = kExitOk;
  for (const std::string& file : options.args) {
    exitCode =
        std::max(exitCode, benchFile(options, host, file, diagnostic, asJson ? &files : nullptr));
  }
  if (asJson) {
    const nlohmann::ordered_json document = {
        {"lane", laneName()}, {"repeat", options.repeat}, {"files", std::move(files)}};
    std::printf("%s\n", document.dump(2).c_str());
  }
  return exitCode;
}

}  // namespace fixhost
