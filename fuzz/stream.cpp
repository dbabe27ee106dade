// A stream of messages on one parser, as a broker thread runs it: messages walked in part or in
// full, written back, and management messages between them (FLUSH, FLUSHALL, STATS, GETLEVEL,
// TRACEON and TRACEOFF on the diagnostic modules this target links). Nothing may crash or leak,
// and when the stream ends every metadata slot has been given back.
//
// Input: steps separated by the line "%%". A step's first byte says what it does (its value
// modulo 8), its second byte a number it uses (code page, walk length, trace switches), the rest
// is its text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "metadata.h"

namespace {

constexpr std::string_view kSeparator = "\n%%\n";

enum Step : uint8_t {
  kParseAndWalk,   // parse the text, walk the whole tree
  kParseAndPeek,   // parse the text, walk the first n elements only
  kParseAndWrite,  // parse the text and write it back
  kWalkPrevious,   // walk what is left of the message before (its parser has moved on)
  kFlush,          // FLUSH with the text as its names
  kFlushAll,       // FLUSHALL
  kReport,         // STATS or GETLEVEL
  kTrace,          // TRACEON (with the text as its switches) or TRACEOFF
};

std::vector<std::string_view> stepsOf(std::string_view input) {
  std::vector<std::string_view> steps;
  for (size_t start = 0;;) {
    const size_t end = input.find(kSeparator, start);
    steps.push_back(input.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + kSeparator.size();
  }
  return steps;
}

// A management message: version and modification level "0000", the command padded to eight
// characters, then its data.
std::string managementText(std::string command, std::string_view data) {
  command.resize(8, ' ');
  return "00000000" + command + std::string(data);
}

// Walks at most limit elements, depth first; limit < 0 walks everything.
void walk(const broker::Element& parent, int& limit) {
  for (broker::Element e = parent.firstChild(); e && limit != 0; e = e.nextSibling()) {
    --limit;
    if (e.valueType() == CCI_ELEMENT_TYPE_UTF16) e.characterValue();
    if (e.valueType() == CCI_ELEMENT_TYPE_BYTEARRAY) e.bytes();
    walk(e, limit);
  }
}

void manage(broker::Parser& parser, const std::string& text) {
  broker::Message reply = parser.parse(text, {.messageSet = "SYSTMGMT", .ccsid = 437});
  int all = -1;
  walk(reply.body(), all);
}

void runStep(broker::Parser& parser, std::optional<broker::Message>& last, std::string_view step) {
  const Step kind = static_cast<Step>(step.empty() ? 0 : step[0] % 8);
  const uint8_t number = step.size() > 1 ? static_cast<uint8_t>(step[1]) : 0;
  const std::string_view text = step.size() > 2 ? step.substr(2) : std::string_view();
  const broker::Properties fix{.messageSet = "", .ccsid = corvale_fuzz::codePageOf(number)};
  switch (kind) {
    case kParseAndWalk:
    case kParseAndPeek:
    case kParseAndWrite: {
      last.reset();
      last.emplace(parser.parse(text, fix));
      int limit = kind == kParseAndPeek ? number % 16 : -1;
      walk(last->body(), limit);
      if (kind == kParseAndWrite) parser.write(*last);
      break;
    }
    case kWalkPrevious:
      if (last) {
        int all = -1;
        walk(last->body(), all);
      }
      break;
    case kFlush:
      manage(parser, managementText("FLUSH", text));
      break;
    case kFlushAll:
      manage(parser, managementText("FLUSHALL", ""));
      break;
    case kReport:
      manage(parser, managementText(number % 2 == 0 ? "STATS" : "GETLEVEL", ""));
      break;
    case kTrace:
      manage(parser, managementText(number % 2 == 0 ? "TRACEON" : "TRACEOFF", text));
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The stand-in broker keeps its log in memory; every input starts with an empty one.
  broker::clearLog();
  {
    broker::Parser parser(corvale_fuzz::linkedPlugin(), "FIX");
    std::optional<broker::Message> last;
    for (std::string_view step : stepsOf(input)) {
      try {
        runStep(parser, last, step);
      } catch (const broker::Error&) {
        // The message failed; the parser goes on with the next step.
      } catch (const broker::UsageError&) {
        // Walking an unparsed part of a message after the parser moved on.
      }
    }
  }
  // Tracing stays off between inputs, as it starts for the next run of the program.
  {
    broker::Parser parser(corvale_fuzz::linkedPlugin(), "FIX");
    manage(parser, managementText("TRACEOFF", ""));
  }
  for (int slot = 0; slot < kCacheSlots; ++slot)
    corvale_fuzz::require(cacheSlotState(slot).inUseCount == 0,
                          "a metadata slot is still held after the stream ended");
  return 0;
}
