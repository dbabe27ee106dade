// Allocations that fail inside the plug-in's callbacks. The broker calls a plug-in from C, so the
// only exception that may leave a callback is the broker's own: a std::bad_alloc (or any other C++
// exception) must become one of the plug-in's errors, never reach the broker as it is. This
// program replaces the global operator new so that the Nth allocation from a chosen moment fails,
// and runs one parse, walk and write with N = 0, 1, 2, ... until one passes without a failure.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "broker/broker.h"
#include "corvale.h"
#include "metadata.h"
#include "tests/support/fix_messages.h"
#include "tests/support/plugin_builds.h"

namespace {

// Allocations still allowed before one fails; negative: none fails. One thread only.
long allocationsLeft = -1;
bool failureTriggered = false;

void* allocate(std::size_t size) {
  if (allocationsLeft == 0) {
    allocationsLeft = -1;
    failureTriggered = true;
    throw std::bad_alloc();
  }
  if (allocationsLeft > 0) --allocationsLeft;
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return operator new(size, std::nothrow);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

// Nested groups, raw data and an undefined tag: every kind of allocation the codec makes.
const char kBody[] =
    "35=AE|49=A|56=B|34=2|52=20260101-10:00:00|571=1|487=0|17=1|150=F|570=N|55=X|32=1|31=1|"
    "75=20260101|60=20260101-10:00:00|552=2|54=1|37=O|11=C|453=2|448=P1|447=D|452=1|802=2|523=S|"
    "803=1|523=T|803=2|448=P2|447=D|452=3|54=2|37=P|11=D|95=3|96=a|b|9999=Z|";

TEST(AllocFailureTest, OnlyBrokerExceptionsLeaveTheCallbacks) {
  corvale_test::setPluginEnvironment(corvale_test::shippedMetadataDir());
  broker::setLogToStderr(false);
  broker::Plugin plugin(&bipGetParserFactory, "production modules");
  const std::string message = corvale_test::fixMessage("FIX.4.4", corvale_test::soh(kBody));

  int converted = 0;
  bool passed = false;
  for (long n = 0; !passed && n < 100000; ++n) {
    SCOPED_TRACE(n);
    broker::Parser parser(plugin, "FIX");
    failureTriggered = false;
    allocationsLeft = n;
    try {
      broker::Message parsed = parser.parse(message);
      parsed.complete();
      const std::string written = parser.write(parsed);
      allocationsLeft = -1;
      if (!failureTriggered) {
        passed = true;
        EXPECT_EQ(written, message);
      }
    } catch (const broker::Error& e) {
      allocationsLeft = -1;
      // What the stand-in broker makes of a foreign exception at its callback boundary.
      EXPECT_NE(e.function, "parser callback") << e.describe();
      if (e.number == 0xCFFF0024) {
        ++converted;
        EXPECT_EQ(e.inserts.at(1), "out of memory") << e.describe();
      }
    } catch (const std::bad_alloc&) {
      allocationsLeft = -1;  // the broker's own work outside any callback ran out of memory
    }
    allocationsLeft = -1;
  }
  EXPECT_TRUE(passed) << "no run got through without a failed allocation";
  EXPECT_GT(converted, 0) << "no allocation failed inside a callback";
  // Every slot taken by a step that failed was given back.
  for (int slot = 0; slot < kCacheSlots; ++slot) EXPECT_EQ(cacheSlotState(slot).inUseCount, 0);
}

}  // namespace
