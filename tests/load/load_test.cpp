// Load: eight threads, each with its own parser, parse, walk and write corpus messages (100,000
// each unless CORVALE_LOAD_MESSAGES says otherwise) while another thread sends FLUSH, FLUSHALL,
// STATS, TRACEON and TRACEOFF. Afterwards every output equals its input byte for byte, the message
// and item counters equal the exact sums of what the threads did, and no metadata slot is held.
// The diagnostic modules are linked in, so that the trace switches really change.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "broker/broker.h"
#include "corvale.h"
#include "metadata.h"
#include "tests/support/corpus.h"
#include "tests/support/plugin_builds.h"
#include "tests/support/tree_walk.h"

namespace {

constexpr int kWorkers = 8;
// Sanitizer builds run far slower; their default keeps the run within minutes.
#ifdef CORVALE_LOAD_SANITIZED_MESSAGES
constexpr int kDefaultMessages = CORVALE_LOAD_SANITIZED_MESSAGES;
#else
constexpr int kDefaultMessages = 100000;
#endif

int messagesPerWorker() {
  const char* set = std::getenv("CORVALE_LOAD_MESSAGES");
  return set != nullptr && std::atoi(set) > 0 ? std::atoi(set) : kDefaultMessages;
}

// A corpus message with what one parse, walk and write of it adds to the counters.
struct Sample {
  std::string bytes;
  int32_t inTags;
  int32_t outTags;
};

void runManagement(broker::Parser& parser, const std::string& text) {
  parser.parse(text, {.messageSet = "SYSTMGMT", .ccsid = 437}).complete();
}

// Measured one at a time before the threads start: the messages of the project corpus that come
// back byte for byte (a level without metadata cannot be written) and their counts.
std::vector<Sample> measureCorpus(const broker::Plugin& plugin) {
  std::vector<Sample> samples;
  broker::Parser parser(plugin, "FIX");
  for (const std::string& file : corvale_test::corpusFiles(corvale_test::projectCorpusDir())) {
    for (const std::string& message : corvale_test::readMessages(file)) {
      const int32_t inBefore = inTagCount.load();
      const int32_t outBefore = outTagCount.load();
      try {
        broker::Message parsed = parser.parse(message);
        corvale_test::walkTree(parsed.body());
        if (parser.write(parsed) != message) continue;
      } catch (const broker::Error&) {
        continue;
      }
      samples.push_back({message, inTagCount.load() - inBefore, outTagCount.load() - outBefore});
    }
  }
  return samples;
}

TEST(LoadTest, EightParsersWithManagementBetweenThem) {
  // The trace goes to a file that takes it and keeps nothing: a trace file that cannot be opened
  // would be tried again for every line while tracing is on.
  corvale_test::setPluginEnvironment(corvale_test::shippedMetadataDir(), "/dev/null");
  broker::Plugin plugin(&bipGetParserFactory, "diagnostic modules");
  {
    broker::Parser parser(plugin, "FIX");
    runManagement(parser, "00000000TRACEOFF");
  }
  const std::vector<Sample> samples = measureCorpus(plugin);
  ASSERT_GT(samples.size(), 100u);
  const int perWorker = messagesPerWorker();

  const int32_t messagesBefore = inMessageCount.load();
  const int32_t inTagsBefore = inTagCount.load();
  const int32_t writesBefore = writeCount.load();
  const int32_t outTagsBefore = outTagCount.load();
  std::atomic<int64_t> expectedInTags{0};
  std::atomic<int64_t> expectedOutTags{0};
  std::atomic<int> mismatches{0};
  std::atomic<int> running{kWorkers};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      broker::Parser parser(plugin, "FIX");
      int64_t inTags = 0;
      int64_t outTags = 0;
      for (int i = 0; i < perWorker; ++i) {
        const Sample& sample =
            samples[(static_cast<size_t>(i) * 7 + static_cast<size_t>(w) * 131) % samples.size()];
        try {
          broker::Message parsed = parser.parse(sample.bytes);
          corvale_test::walkTree(parsed.body());
          if (parser.write(parsed) != sample.bytes) mismatches++;
        } catch (const std::exception&) {
          mismatches++;
        }
        inTags += sample.inTags;
        outTags += sample.outTags;
      }
      expectedInTags += inTags;
      expectedOutTags += outTags;
      running--;
    });
  }

  int commands = 0;
  {
    broker::Parser manager(plugin, "FIX");
    const char* texts[] = {"00000000FLUSH   FIX44   FIXT11  ",
                           "00000000STATS   ",
                           "00000000TRACEON module  parser  ",
                           "00000000FLUSHALL",
                           "00000000TRACEOFF",
                           "00000000FLUSH   FIX4    "};
    while (running.load() > 0) {
      runManagement(manager, texts[commands % 6]);
      ++commands;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    runManagement(manager, "00000000TRACEOFF");
  }
  for (std::thread& t : workers) t.join();

  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_GT(commands, 6);
  const int64_t total = static_cast<int64_t>(kWorkers) * perWorker;
  EXPECT_EQ(inMessageCount.load() - messagesBefore, total);
  EXPECT_EQ(writeCount.load() - writesBefore, total);
  EXPECT_EQ(inTagCount.load() - inTagsBefore, expectedInTags.load());
  EXPECT_EQ(outTagCount.load() - outTagsBefore, expectedOutTags.load());
  for (int slot = 0; slot < kCacheSlots; ++slot)
    EXPECT_EQ(cacheSlotState(slot).inUseCount, 0) << "slot " << slot;
}

}  // namespace
