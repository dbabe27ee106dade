// FLUSH of a level that parser threads hold without pause: once the FLUSH has returned, every
// message that starts reads the new metadata file, which is loaded once, while a message that
// held the old image reads it to its end.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "broker/broker.h"
#include "corvale.h"
#include "metadata.h"
#include "tests/support/files.h"
#include "tests/support/fix_messages.h"
#include "tests/support/metadata_lines.h"
#include "tests/support/temp_dir.h"

namespace {

using corvale_test::soh;
using corvale_test::withCheckSum;

// The level's one field, tag 1, is named after the file's generation.
std::vector<uint8_t> generation(const std::string& name) {
  return corvale_test::compileMetadata({"1," + name + ",STRING,0"}, {});
}

// Items enough that a message holds its slot over several walk steps.
const std::string kMessage = withCheckSum(soh("8=FIX.4.4|1=a|1=b|1=c|1=d|1=e|1=f|1=g|1=h|"));

// The name of every tag-1 element of the message, read as the walk reaches it.
std::vector<std::string> names(const broker::Message& message) {
  std::vector<std::string> seen;
  for (broker::Element e = message.body().firstChild(); e; e = e.nextSibling()) {
    if (e.nameUtf8() != "FX8") seen.push_back(e.nameUtf8());
  }
  return seen;
}

TEST(FlushUnderLoad, MessagesStartedAfterTheFlushReadTheNewFileLoadedOnce) {
  corvale_test::TempDir dir;
  const std::string file = dir.path() + "/FIX44.mtx";
  ASSERT_TRUE(corvale_test::writeFile(file, generation("OldName")));
  setenv("FIXMETADIR", dir.path().c_str(), 1);
  broker::setLogToStderr(false);
  broker::Plugin plugin(&bipGetParserFactory);

  // A message of this thread holds the old image across the flush.
  broker::Parser holder(plugin, "FIX");
  broker::Message held = holder.parse(kMessage);
  ASSERT_EQ(held.body().firstChild().nextSibling().nameUtf8(), "OldName");

  constexpr int kThreads = 2;
  constexpr int kAfter = 200;  // messages each thread starts after the flush
  std::atomic<bool> flushed{false};
  std::atomic<int> before[kThreads] = {};
  std::atomic<int> after[kThreads] = {};
  std::atomic<int> stale{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      broker::Parser parser(plugin, "FIX");
      while (after[t].load() < kAfter) {
        const bool startsAfter = flushed.load();
        const std::vector<std::string> seen = names(parser.parse(kMessage));
        if (!startsAfter) {
          ++before[t];
          continue;
        }
        for (const std::string& name : seen) {
          if (name != "NewName") ++stale;
        }
        ++after[t];
      }
    });
  }
  for (int t = 0; t < kThreads; ++t) {
    while (before[t].load() < 20) std::this_thread::yield();
  }

  const int32_t opened = filesOpened.load();
  const std::string next = dir.path() + "/FIX44.next";
  ASSERT_TRUE(corvale_test::writeFile(next, generation("NewName")));
  std::filesystem::rename(next, file);
  broker::Parser manager(plugin, "FIX");
  broker::Message reply = manager.parse("00000000FLUSH   FIX44   ", {.messageSet = "SYSTMGMT"});
  reply.complete();
  flushed.store(true);

  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(stale.load(), 0);
  EXPECT_EQ(filesOpened.load(), opened + 1);
  // The held message reads its old image to its end; then the old slot goes.
  EXPECT_EQ(names(held), std::vector<std::string>(8, "OldName"));
  holder.parse(kMessage);
  for (int slot = 0; slot < kCacheSlots; ++slot) {
    const CacheSlotState state = cacheSlotState(slot);
    EXPECT_EQ(state.flags, 0) << slot;
  }
}

}  // namespace
