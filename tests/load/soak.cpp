// Soak: many messages through one parser, as a broker thread runs for months. Corpus messages are
// parsed, walked and written; among them, every 100th message is one that fails (a wrong
// checksum, a letter in a tag, a level without metadata) and every 1,000th a management message.
// Resident memory is read after the first 10,000 messages and at the end; the program fails when it
// grew by more than the bound.
//   corvale_soak [MESSAGES] [BOUND_KB]     (defaults: 1,000,000 and 4,096)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "broker/broker.h"
#include "corvale.h"
#include "tests/support/corpus.h"
#include "tests/support/fix_messages.h"
#include "tests/support/plugin_builds.h"
#include "tests/support/tree_walk.h"

namespace {

constexpr long kFirstReading = 10000;

// VmRSS of this process in kB, or -1.
long residentKb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kb = -1;
      status >> kb;
      return kb;
    }
    status.ignore(4096, '\n');
  }
  return -1;
}

std::vector<std::string> failingMessages() {
  std::string wrongSum = corvale_test::fixMessage("FIX.4.2", corvale_test::soh("35=0|58=x|"));
  wrongSum[wrongSum.size() - 2] = wrongSum[wrongSum.size() - 2] == '0' ? '1' : '0';
  return {wrongSum, corvale_test::fixMessage("FIX.4.2", corvale_test::soh("35=0|58=x|5A=y|")),
          corvale_test::fixMessage("FIX.3.9", corvale_test::soh("35=0|58=a|58=b|"))};
}

}  // namespace

int main(int argc, char** argv) {
  const long total = argc > 1 ? std::atol(argv[1]) : 1000000;
  const long boundKb = argc > 2 ? std::atol(argv[2]) : 4096;
  corvale_test::setPluginEnvironment(corvale_test::shippedMetadataDir());
  broker::Plugin plugin(&bipGetParserFactory, "production modules");
  broker::Parser parser(plugin, "FIX");

  std::vector<std::string> corpus;
  for (const std::string& file : corvale_test::corpusFiles(corvale_test::projectCorpusDir()))
    for (std::string& m : corvale_test::readMessages(file)) corpus.push_back(std::move(m));
  const std::vector<std::string> failing = failingMessages();
  if (corpus.empty()) {
    std::fprintf(stderr, "no corpus messages\n");
    return 1;
  }

  long failures = 0;
  long firstKb = -1;
  for (long i = 0; i < total; ++i) {
    try {
      if (i % 1000 == 999) {
        parser.parse("00000000STATS   ", {.messageSet = "SYSTMGMT", .ccsid = 437}).complete();
      } else if (i % 100 == 99) {
        broker::Message parsed =
            parser.parse(failing[static_cast<size_t>(i / 100) % failing.size()]);
        corvale_test::walkTree(parsed.body());
        parser.write(parsed);
      } else {
        broker::Message parsed = parser.parse(corpus[static_cast<size_t>(i) % corpus.size()]);
        corvale_test::walkTree(parsed.body());
        parser.write(parsed);
      }
    } catch (const broker::Error&) {
      ++failures;
    }
    // The stand-in broker keeps its log in memory; a real one writes it out.
    if (i % 1000 == 999) broker::clearLog();
    if (i + 1 == kFirstReading) firstKb = residentKb();
  }
  const long lastKb = residentKb();
  std::printf("messages %ld (failed %ld): resident %ld kB after %ld, %ld kB at the end (%+ld kB)\n",
              total, failures, firstKb, kFirstReading, lastKb, lastKb - firstKb);
  if (total < kFirstReading || firstKb < 0 || lastKb < 0) {
    std::fprintf(stderr, "at least %ld messages are needed for the two readings\n", kFirstReading);
    return 1;
  }
  if (failures == 0) {
    std::fprintf(stderr, "no message failed: the error paths were not run\n");
    return 1;
  }
  return lastKb - firstKb <= boundKb ? 0 : 1;
}
