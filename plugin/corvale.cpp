// corvale - the plug-in's front door: entry point, callback table, ParserContext lifecycle, the
// parse and write callbacks, message statistics and the 16-bit string helpers.
#include "corvale.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <new>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

#include "fixsub.h"
#include "metadata.h"
#include "mgmtmsg.h"
#include "parsubs.h"
#include "trace.h"

#if CORVALE_DIAGNOSTIC
const char* corvaleVersion() {
  return "Corvale V1.0 Debug version (" __DATE__ " " __TIME__ ")";
}
#else
const char* corvaleVersion() {
  return "Corvale V1.0 Release version (" __DATE__ " " __TIME__ ")";
}
#endif

// ---- Process-wide state ------------------------------------------------------------------
// Message statistics: start values 0, minimums -1; never reset.
const LaneSum<int32_t, &CounterLane::inMessageCount> inMessageCount;
const LaneSum<int32_t, &CounterLane::inTagCount> inTagCount;
std::atomic<int32_t> invalidMsgCount{0};
const LaneSum<int32_t, &CounterLane::sumMessageSize> sumMessageSize;
std::atomic<int32_t> maxMessageSize{0};
std::atomic<int32_t> minMessageSize{-1};
const ParseTimeSum sumParseTime;
std::atomic<int64_t> maxParseTime{0};
std::atomic<int64_t> minParseTime{-1};
std::atomic<int32_t> writeCount{0};
std::atomic<int32_t> outTagCount{0};
std::atomic<int32_t> invalidOutputCount{0};
std::atomic<int32_t> sumOutputSize{0};
std::atomic<int32_t> maxOutputSize{0};
std::atomic<int32_t> minOutputSize{-1};
std::atomic<int64_t> sumWriteTime{0};
std::atomic<int64_t> maxWriteTime{0};
std::atomic<int64_t> minWriteTime{-1};
// Contexts created since load; shown only in the trace.
std::atomic<int32_t> contextCount{0};

// The one callback table of both classes; filled by bipGetParserFactory, kept by the broker by
// address for as long as the library is loaded.
CpiFunctionTable parserFunctionTable;

namespace {

constexpr char kManagementMessageSet[] = "SYSTMGMT";
constexpr char kFixOnlyClass[] = "FIXONLY";

// ParserContext travels through the broker as an opaque pointer.
ParserContext* contextOf(CciContext* context) {
  return static_cast<ParserContext*>(context);
}

// Frees what the context holds for one message, leaving its pointers null; iText, the writer's
// body buffer and the spare frames stay for the next message.
void releaseHeld(ParserContext* context) {
  if (context->iRepeat != nullptr) freeRepeatFrames(context);
  releaseContextSlot(context);
}

// Room for at least n characters at iText. The buffer only grows, so that a flow of messages of
// similar sizes allocates nothing after its first message. Every character up to iSize is written
// by the conversion before it is read, so the buffer needs no filling.
void reserveText(ParserContext* context, int32_t n) {
  if (n <= context->iTextCapacity) return;
  const int64_t grown =
      std::max<int64_t>(n, std::min<int64_t>(INT32_MAX, 2 * int64_t{context->iTextCapacity}));
  void* text = std::realloc(context->iText, static_cast<size_t>(grown) * sizeof(char16_t));
  if (text == nullptr) throw std::bad_alloc();
  context->iText = static_cast<char16_t*>(text);
  context->iTextCapacity = static_cast<int32_t>(grown);
}

// Every lane made, newest first; readers walk it without the lock. Start value null.
std::atomic<CounterLane*> lastLane{nullptr};
// Lanes of contexts that ended, for the next contexts; and what makes and lends lanes. Start
// value null; guarded by laneLock.
CounterLane* spareLanes = nullptr;
std::mutex laneLock;

// steady_clock in nanoseconds: the counter wherever the CPU offers no invariant time-stamp
// counter.
constexpr int64_t kSteadyFrequency = 1000000000;
int64_t steadyCounter() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The counter every callback reads twice, and its frequency in counts per second. Chosen once
// when the plug-in is loaded; atomics only so that a test may swap them while nothing parses.
// On a cache line of their own: every parser thread reads them, and a line shared with a counter
// that some thread writes would be taken from the readers at every write.
struct alignas(64) TimerSource {
  std::atomic<int64_t (*)()> counter{steadyCounter};
  std::atomic<int64_t> frequency{kSteadyFrequency};
};
TimerSource timer;

int64_t readCounter() {
  return timer.counter.load(std::memory_order_relaxed)();
}

#if defined(__x86_64__) || defined(__i386__)
// The time-stamp counter runs at one rate whatever the core's clock and sleep states when the
// CPU reports it invariant (CPUID 0x80000007, EDX bit 8); it then reads in a few nanoseconds.
bool hasInvariantTsc() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(0x80000000, &eax, &ebx, &ecx, &edx) == 0 || eax < 0x80000007) return false;
  if (__get_cpuid(0x80000007, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (edx & (1u << 8)) != 0;
}

int64_t tscCounter() {
  return static_cast<int64_t>(__rdtsc());
}

// Counts of the time-stamp counter per second, measured against steady_clock over a few
// milliseconds.
int64_t measureTscFrequency() {
  constexpr int64_t kCalibrationNs = 5000000;
  const int64_t startNs = steadyCounter();
  const int64_t startTicks = tscCounter();
  int64_t nowNs = startNs;
  while (nowNs - startNs < kCalibrationNs) nowNs = steadyCounter();
  const int64_t ticks = tscCounter() - startTicks;
  return static_cast<int64_t>(static_cast<__int128>(ticks) * kSteadyFrequency / (nowNs - startNs));
}
#endif

// Picks the cheapest monotonic counter of known frequency, once per process.
void initializeTimer() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool chosen = [] {
    if (!hasInvariantTsc()) return false;
    int64_t frequency = measureTscFrequency();
    if (frequency <= 0) return false;
    setTimerCounter(tscCounter, frequency);
    return true;
  }();
  (void)chosen;
#endif
}

template <typename T>
void applyMinMax(std::atomic<T>& maximum, std::atomic<T>& minimum, T v) {
  T current = maximum.load(std::memory_order_relaxed);
  while (v > current && !maximum.compare_exchange_weak(current, v, std::memory_order_relaxed)) {
  }
  // A minimum still at -1 takes v; otherwise a minimum greater than v does.
  current = minimum.load(std::memory_order_relaxed);
  while ((current == -1 || v < current) &&
         !minimum.compare_exchange_weak(current, v, std::memory_order_relaxed)) {
  }
}

// A 64-bit value cut to its low 32 bits as a signed number.
int32_t low32(int64_t value) {
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

#if CORVALE_DIAGNOSTIC
// An element's name and completion bits, for the entry and exit lines of the callbacks.
struct TracedElement {
  char16_t name[64] = {};
  int previous = 0;
  int next = 0;
  explicit TracedElement(CciElement* element) {
    int rc = 0;
    cpiElementName(&rc, element, name, 64);
    name[63] = 0;
    previous = cpiElementCompletePrevious(&rc, element);
    next = cpiElementCompleteNext(&rc, element);
  }
};
#endif

// The questions the four on-demand callbacks parse until they can answer. A question that
// cannot be asked (a failing broker call) counts as answered: parsing on would not change it.
bool completePreviousSet(CciElement* element) {
  int rc = 0;
  int bit = cpiElementCompletePrevious(&rc, element);
  return rc != 0 || bit == 1;
}
bool completeNextSet(CciElement* element) {
  int rc = 0;
  int bit = cpiElementCompleteNext(&rc, element);
  return rc != 0 || bit == 1;
}
// A sibling is known once it exists, or once the parent says none will come. The sibling is asked
// first: after the item that answers the question has been parsed, that one call settles it.
bool previousSiblingKnown(CciElement* element) {
  int rc = 0;
  CciElement* sibling = cpiPreviousSibling(&rc, element);
  if (rc != 0 || sibling != nullptr) return true;
  CciElement* parent = cpiParent(&rc, element);
  return rc != 0 || parent == nullptr || completePreviousSet(parent);
}
bool nextSiblingKnown(CciElement* element) {
  int rc = 0;
  CciElement* sibling = cpiNextSibling(&rc, element);
  if (rc != 0 || sibling != nullptr) return true;
  CciElement* parent = cpiParent(&rc, element);
  return rc != 0 || parent == nullptr || completeNextSet(parent);
}

constexpr char kSourceFile[] = "corvale";

// What the broker is told when a callback ends by an exception that is not its own. Raised as an
// error of the message; should the broker be unable to build even that (it allocates too), the
// failure is logged and the callback returns.
void raiseUnexpected(ParserContext* context, ErrorPhase phase, const char* function,
                     const char* what) {
  try {
    raiseError(context, phase, kSourceFile, __LINE__, function, FIXERR_UNEXPECTED_FAILURE,
               {function, what}, "Unexpected failure in %s: %s", function, what);
  } catch (const std::bad_alloc&) {
    takeRaisedMark();
  }
  traceError(kSourceFile, __LINE__, "Unexpected failure in %s: %s\n", function, what);
}

// Runs a callback's body so that only the broker's own exception leaves it (the broker calls the
// plug-in from C, where a C++ exception has nowhere to go): any other reaches onFailure with its
// description, and the callback returns what onFailure returns. A raise marks the context it
// raises for (and the thread); a callback with a context clears and reads the context's mark,
// which costs a store per callback where the thread's mark would cost a thread-local lookup.
template <typename Body, typename OnFailure>
auto guardCallback(ParserContext* context, Body body, OnFailure onFailure) -> decltype(body()) {
  if (context != nullptr) {
    context->iRaised = 0;
  } else {
    clearRaisedMark();
  }
  const auto raised = [context] {
    const bool threadMark = takeRaisedMark();
    return context != nullptr ? context->iRaised != 0 : threadMark;
  };
  try {
    return body();
  } catch (const std::bad_alloc&) {
    raised();  // also when the broker ran out of memory building its own exception
    return onFailure("out of memory");
  } catch (const std::exception& e) {
    if (raised()) throw;
    return onFailure(e.what());
  } catch (...) {
    if (raised()) throw;
    return onFailure("an exception of unknown type");
  }
}

// The guard of a callback that works on a message: the failure is an error of that message.
template <typename Result, typename Body>
Result guardMessageCallback(CciContext* opaque, ErrorPhase phase, const char* function,
                            Result failed, Body body) {
  return guardCallback(contextOf(opaque), body, [&](const char* what) {
    ParserContext* context = contextOf(opaque);
    raiseUnexpected(context, phase, function, what);
    // Logged only: nothing more of this message is parsed.
    if (context != nullptr) context->currentElement = nullptr;
    return failed;
  });
}

// The guard of a callback outside any message: the failure is logged.
template <typename Result, typename Body>
Result guardLifecycleCallback(const char* function, Result failed, Body body) {
  return guardCallback(nullptr, body, [&](const char* what) {
    traceError(kSourceFile, __LINE__, "Unexpected failure in %s: %s\n", function, what);
    return failed;
  });
}

// A step that raises an error ends its message: the slot held for the message is given back at
// once rather than when the context is next reset.
// The step says it ended normally with succeeded(); asking the runtime for the exceptions in
// flight instead would cost a thread-local lookup twice per callback.
class SlotReleaseOnFailure {
 public:
  explicit SlotReleaseOnFailure(ParserContext* context) : context_(context) {}
  ~SlotReleaseOnFailure() {
    if (!succeeded_) releaseContextSlot(context_);
  }
  void succeeded() { succeeded_ = true; }
  SlotReleaseOnFailure(const SlotReleaseOnFailure&) = delete;
  SlotReleaseOnFailure& operator=(const SlotReleaseOnFailure&) = delete;

 private:
  ParserContext* context_;
  bool succeeded_ = false;
};

enum class ExitSwitch { Module, Parser };

// The shape all four on-demand callbacks share: parse item after item until the question is
// answered or the message is fully parsed, and add the time taken to the message.
// The question is a template argument so that it is inlined into the loop that asks it after
// every item.
template <bool (*answered)(CciElement*)>
void parseOnDemandUnguarded(const char* name, CciParser* parser, CciContext* opaque,
                            CciElement* element, bool traceEachItem,
                            [[maybe_unused]] ExitSwitch exitSwitch) {
  ParserContext* context = contextOf(opaque);
#if CORVALE_DIAGNOSTIC
  if (traceSwitch(traceModule)) {
    TracedElement e(element);
    traceLog("PLUGIN: -> %s() element %S (0x%x) bits (%d %d)\n", name, e.name,
             traceAddress(element), e.previous, e.next);
  }
#endif
  startTimer(context);
  if (context->iMsgType == kMsgTypeManagement) {
    parseMgmtMsg(parser, context);
  } else if (context->iMsgType == kMsgTypeFix) {
    const InTagsScope inTags(context);
    SlotReleaseOnFailure release(context);
    while (!answered(element) && context->currentElement != nullptr) {
      parseNextItem(parser, context);
#if CORVALE_DIAGNOSTIC
      if (traceEachItem && traceSwitch(traceModule)) {
        TracedElement e(element);
        traceLog(" returned from parseNextItem element=%S (0x%x) bits (%d %d)\n", e.name,
                 traceAddress(element), e.previous, e.next);
      }
#else
      (void)traceEachItem;
#endif
    }
    release.succeeded();
    addParseTime(context);
  }
  // A context that has no message yet (iMsgType -1) has nothing to parse.
#if CORVALE_DIAGNOSTIC
  bool exitOn = exitSwitch == ExitSwitch::Parser ? traceSwitch(traceParser) != 0
                                                 : traceSwitch(traceModule) != 0;
  if (exitOn) {
    TracedElement e(element);
    traceLog("PLUGIN: <- %s() bits (%d %d)\n", name, e.previous, e.next);
  }
#else
  (void)name;
#endif
}

template <bool (*answered)(CciElement*)>
void parseOnDemand(const char* name, CciParser* parser, CciContext* opaque, CciElement* element,
                   bool traceEachItem, ExitSwitch exitSwitch) {
  guardMessageCallback(opaque, ErrorPhase::Parse, name, 0, [&] {
    parseOnDemandUnguarded<answered>(name, parser, opaque, element, traceEachItem, exitSwitch);
    return 0;
  });
}

#if CORVALE_DIAGNOSTIC
// The entry line of cpiParseBuffer shows the UTC wall-clock time.
void traceParseBufferEntry(CciParser* parser, CciContext* context, int offset) {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  int milliseconds = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  traceLog("\nPLUGIN: -> cpiParseBuffer() %d/%d/%d %2.2d:%2.2d:%2.2d.%d \n", utc.tm_year + 1900,
           utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, milliseconds);
  traceLog(" parser (0x%x) context (0x%x) offset (%d)\n", traceAddress(parser),
           traceAddress(context), offset);
}
#endif

}  // namespace

// ---- Entry point and context lifecycle ---------------------------------------------------

namespace {
CciFactory* getParserFactory() {
  std::memset(&parserFunctionTable, 0, sizeof parserFunctionTable);
  parserFunctionTable.cpiCreateContext = cpiCreateContext;
  parserFunctionTable.cpiDeleteContext = cpiDeleteContext;
  parserFunctionTable.cpiParseBuffer = cpiParseBuffer;
  parserFunctionTable.cpiParseFirstChild = cpiParseFirstChild;
  parserFunctionTable.cpiParseLastChild = cpiParseLastChild;
  parserFunctionTable.cpiParseLeftSibling = cpiParseLeftSibling;
  parserFunctionTable.cpiParseRightSibling = cpiParseRightSibling;
  parserFunctionTable.cpiWriteBuffer = cpiWriteBuffer;
  parserFunctionTable.cpiAlwaysTrue = alwaysTrue;

#if CORVALE_DIAGNOSTIC
  initializeTrace();
#endif
  TRACE(traceModule, "PLUGIN: -> bipGetParserFactory()\n");
  initializeTimer();
  initializeMetadata();
  findFastLane();

  int rc = 0;
  CciFactory* factory = cpiCreateParserFactory(&rc, u"CorvaleFactory");
  if (factory != nullptr) {
    cpiDefineParserClass(&rc, factory, u"FIX", &parserFunctionTable);
    cpiDefineParserClass(&rc, factory, u"FIXONLY", &parserFunctionTable);
  } else {
    TRACE(traceModule, "Unable to create parser factory, rc=%d\n", rc);
  }
  TRACE(traceModule, "PLUGIN: <- bipGetParserFactory() factory=0x%x\n", traceAddress(factory));
  return factory;
}
}  // namespace

extern "C" CciFactory* bipGetParserFactory(void) {
  return guardLifecycleCallback("bipGetParserFactory", static_cast<CciFactory*>(nullptr),
                                getParserFactory);
}

namespace {

CciContext* createContext([[maybe_unused]] CciParser* parser) {
  TRACE(traceModule, "PLUGIN: -> cpiCreateContext() parser=0x%x\n", traceAddress(parser));
  CounterLane* lane = takeCounterLane();
  ParserContext* context = lane != nullptr ? new (std::nothrow) ParserContext{} : nullptr;
  if (context == nullptr) {
    giveBackCounterLane(lane);
    TRACE(traceModule, "Unable to allocate memory for Context for Fix parser\n");
    return nullptr;
  }
  context->counterLane = lane;
  bumpCounter(contextCount);
  context->iMsgType = kMsgTypeNew;
  TRACE(traceModule, "PLUGIN: <- cpiCreateContext() context=0x%x contexts=%d\n",
        traceAddress(context), traceSwitch(contextCount));
  return context;
}

void deleteContext([[maybe_unused]] CciParser* parser, CciContext* opaque) {
  TRACE(traceModule, "PLUGIN: -> cpiDeleteContext() parser=0x%x context=0x%x\n",
        traceAddress(parser), traceAddress(opaque));
  ParserContext* context = contextOf(opaque);
  if (context != nullptr) {
    releaseHeld(context);
    deleteSpareFrames(context);
    giveBackCounterLane(context->counterLane);
    std::free(context->iOutBuffer);
    std::free(context->iText);
    delete context;
  }
  TRACE(traceModule, "PLUGIN: <- cpiDeleteContext()\n");
}

}  // namespace

CciContext* cpiCreateContext(CciParser* parser) {
  return guardLifecycleCallback("cpiCreateContext", static_cast<CciContext*>(nullptr),
                                [&] { return createContext(parser); });
}

void cpiDeleteContext(CciParser* parser, CciContext* opaque) {
  guardLifecycleCallback("cpiDeleteContext", 0, [&] {
    deleteContext(parser, opaque);
    return 0;
  });
}

void resetContext(ParserContext* context) {
  TRACE(traceModule, "PLUGIN: -> resetContext() context=0x%x\n", traceAddress(context));
  releaseHeld(context);
  ParserContext kept{};
  kept.iText = context->iText;
  kept.iTextCapacity = context->iTextCapacity;
  kept.iOutBuffer = context->iOutBuffer;
  kept.iOutSize = context->iOutSize;
  kept.iSpareFrames = context->iSpareFrames;
  kept.iSpareFrameCount = context->iSpareFrameCount;
  kept.counterLane = context->counterLane;
  *context = kept;
  TRACE(traceModule, "PLUGIN: <- resetContext()\n");
}

unsigned char alwaysTrue(void) {
  return 1;
}

// ---- Parse callbacks ---------------------------------------------------------------------

namespace {

int parseBuffer(CciParser* parser, CciContext* opaque, int offset) {
#if CORVALE_DIAGNOSTIC
  if (traceSwitch(traceModule)) traceParseBufferEntry(parser, opaque, offset);
#endif
  ParserContext* context = contextOf(opaque);
  if (context->iSize > 0) saveMsgStats(context);
  resetContext(context);
  startTimer(context);

  int rc = 0;
  int bufferSize = cpiBufferSize(&rc, parser);
  const uint8_t* pointer = rc == 0 ? cpiBufferPointer(&rc, parser) : nullptr;
  // Without a buffer, or with an offset outside it, there is no message text: the message is
  // empty and fails the framing check.
  if (rc == 0 && pointer != nullptr && offset >= 0 && offset <= bufferSize) {
    context->iSize = bufferSize - offset;
    context->iBuffer = pointer + offset;
  }
  int codePage = 0;
  readMessageProperties(parser, codePage, context->iMessageSet, kMessageSetSize - 1);
  context->iCodePage = codePage != 0 ? codePage : kDefaultCodePage;
  const bool management = std::strcmp(context->iMessageSet, kManagementMessageSet) == 0;
  int result = context->iSize;

  reserveText(context, context->iSize + 1);
  if (management) {
    // A management message never fails: a text that cannot be converted runs nothing, like one
    // too short to hold a command, and gets the empty reply.
    if (!tryConvertMessageText(context)) context->iSize = 0;
  } else if (context->iBuffer != nullptr && context->iSize > 0) {
    convertMessageText(context, 0, context->iSize);
  }
  context->iText[context->iSize] = 0;

  context->iIndex = 0;
  context->iChar = charTo437(context->iText[0]);

  context->iRootElement = cpiRootElement(&rc, parser);
  context->currentElement = context->iRootElement;
  getRootName(parser, context->iRootName, kRootNameSize);
  if (std::strcmp(context->iRootName, kFixOnlyClass) != 0) context->iNotFixOnly = 1;

  if (management) {
    // Not framed, counted or timed: the first navigation callback runs the command.
    context->iMsgType = kMsgTypeManagement;
  } else {
    checkMessageFormat(context);
    inMessageCount.add(context->counterLane, 1);
    sumMessageSize.add(context->counterLane, context->iSize);
    updateMinMax(maxMessageSize, minMessageSize, context->iSize);
    context->iSize -= kTrailerLength;
    inTagCount.add(context->counterLane, 1);
    addParseTime(context);
  }
  TRACE(traceModule, "PLUGIN: <- cpiParseBuffer() buffer 0x%x message size =%d\n",
        traceAddress(context->iText), context->iSize);
  return result;
}

}  // namespace

int cpiParseBuffer(CciParser* parser, CciContext* opaque, int offset) {
  return guardMessageCallback(opaque, ErrorPhase::Parse, "cpiParseBuffer", 0,
                              [&] { return parseBuffer(parser, opaque, offset); });
}

void cpiParseFirstChild(CciParser* parser, CciContext* context, CciElement* element) {
  parseOnDemand<completePreviousSet>("cpiParseFirstChild", parser, context, element, true,
                                     ExitSwitch::Module);
}

void cpiParseLastChild(CciParser* parser, CciContext* context, CciElement* element) {
  parseOnDemand<completeNextSet>("cpiParseLastChild", parser, context, element, false,
                                 ExitSwitch::Module);
}

void cpiParseLeftSibling(CciParser* parser, CciContext* context, CciElement* element) {
  parseOnDemand<previousSiblingKnown>("cpiParseLeftSibling", parser, context, element, false,
                                      ExitSwitch::Parser);
}

void cpiParseRightSibling(CciParser* parser, CciContext* context, CciElement* element) {
  parseOnDemand<nextSiblingKnown>("cpiParseRightSibling", parser, context, element, false,
                                  ExitSwitch::Module);
}

// ---- Write callback ----------------------------------------------------------------------

namespace {

int writeBuffer(CciParser* parser, CciContext* opaque) {
  TRACE(traceModule, "PLUGIN: -> cpiWriteBuffer() parser=0x%x context=0x%x\n", traceAddress(parser),
        traceAddress(opaque));
  ParserContext* context = contextOf(opaque);
  resetContext(context);
  startTimer(context);
  int codePage = getCodedCharSetId(parser);
  context->iCodePage = codePage != 0 ? codePage : kDefaultCodePage;
  getRootName(parser, context->iRootName, kRootNameSize);
  if (std::strcmp(context->iRootName, kFixOnlyClass) != 0) context->iNotFixOnly = 1;
  int rc = 0;
  context->iRootElement = cpiRootElement(&rc, parser);

  int length = createOutputMessage(parser, context);
  int64_t t = calculateTime(context);
  if (context->iError == 0 && length > 0) saveWriteStats(length, t);
  TRACE(traceModule, "PLUGIN: <- cpiWriteBuffer() length=%d, time=%d\n", length, low32(t));
  return cpiBufferSize(&rc, parser);
}

}  // namespace

int cpiWriteBuffer(CciParser* parser, CciContext* opaque) {
  return guardMessageCallback(opaque, ErrorPhase::Write, "cpiWriteBuffer", 0,
                              [&] { return writeBuffer(parser, opaque); });
}

// ---- Statistics --------------------------------------------------------------------------

void updateMinMax(std::atomic<int32_t>& maximum, std::atomic<int32_t>& minimum, int32_t v) {
  applyMinMax(maximum, minimum, v);
}

void updateMinMax(std::atomic<int64_t>& maximum, std::atomic<int64_t>& minimum, int64_t v) {
  applyMinMax(maximum, minimum, v);
}

void startTimer(ParserContext* context) {
  context->iStartTime = readCounter();
}

void setTimerCounter(int64_t (*read)(), int64_t frequency) {
  timer.frequency.store(frequency, std::memory_order_relaxed);
  timer.counter.store(read, std::memory_order_relaxed);
}

int64_t ticksToMicroseconds(int64_t ticks) {
  constexpr int64_t kMicrosecondsPerSecond = 1000000;
  const int64_t frequency = timer.frequency.load(std::memory_order_relaxed);
  // Counts of a GHz counter times a million pass 64 bits after a few hours: 128 bits then.
  if (ticks >= 0 && ticks <= INT64_MAX / kMicrosecondsPerSecond) {
    return ticks * kMicrosecondsPerSecond / frequency;
  }
  return static_cast<int64_t>(static_cast<__int128>(ticks) * kMicrosecondsPerSecond / frequency);
}

int64_t calculateTime(const ParserContext* context) {
  return ticksToMicroseconds(readCounter() - context->iStartTime);
}

void addParseTime(ParserContext* context) {
  CounterLane& lane = *context->counterLane;
  if (context->parseTicks == 0 && lane.parseTicks.load(std::memory_order_relaxed) != 0) {
    // The lane's previous message ended: its counts become whole microseconds once, as a whole,
    // so that the parts of a microsecond each callback takes are not lost.
    addToLane(lane.parseMicros,
              ticksToMicroseconds(lane.parseTicks.load(std::memory_order_relaxed)));
    lane.parseTicks.store(0, std::memory_order_relaxed);
  }
  context->parseTicks += readCounter() - context->iStartTime;
  lane.parseTicks.store(context->parseTicks, std::memory_order_relaxed);
}

int64_t totalParseTime(const ParserContext* context) {
  return ticksToMicroseconds(context->parseTicks);
}

int64_t ParseTimeSum::load() const {
  int64_t sum = 0;
  for (const CounterLane* lane = lastCounterLane(); lane != nullptr; lane = lane->next) {
    sum += lane->parseMicros.load(std::memory_order_relaxed) +
           ticksToMicroseconds(lane->parseTicks.load(std::memory_order_relaxed));
  }
  return sum;
}

CounterLane* takeCounterLane() {
  std::lock_guard<std::mutex> lock(laneLock);
  if (spareLanes != nullptr) {
    CounterLane* lane = spareLanes;
    spareLanes = lane->nextSpare;
    lane->nextSpare = nullptr;
    return lane;
  }
  CounterLane* lane = new (std::nothrow) CounterLane;
  if (lane == nullptr) return nullptr;
  lane->next = lastLane.load(std::memory_order_relaxed);
  lastLane.store(lane, std::memory_order_release);
  return lane;
}

void giveBackCounterLane(CounterLane* lane) {
  if (lane == nullptr) return;
  std::lock_guard<std::mutex> lock(laneLock);
  lane->nextSpare = spareLanes;
  spareLanes = lane;
}

const CounterLane* lastCounterLane() {
  return lastLane.load(std::memory_order_acquire);
}

void saveMsgStats(ParserContext* context) {
  const int64_t time = totalParseTime(context);
  TRACE(traceModule,
        "\nPLUGIN: -> saveMsgStats() context=0x%x totalParseTime=%d iSize=%d iMsgType=%d\n",
        traceAddress(context), low32(time), context->iSize, context->iMsgType);
  if (context->iMsgType == kMsgTypeFix && context->iError == 0) {
    updateMinMax(maxParseTime, minParseTime, static_cast<int64_t>(low32(time)));
  }
  TRACE(traceModule,
        "\nPLUGIN: <- saveMsgStats() maxParseTime=%d, minParseTime=%d, maxMessage=%d, "
        "minMessage=%d\n",
        low32(maxParseTime.load(std::memory_order_relaxed)),
        low32(minParseTime.load(std::memory_order_relaxed)), traceSwitch(maxMessageSize),
        traceSwitch(minMessageSize));
}

void saveWriteStats(int32_t length, int64_t time) {
  bumpCounter(writeCount);
  bumpCounter(sumOutputSize, length);
  updateMinMax(maxWriteTime, minWriteTime, static_cast<int64_t>(low32(time)));
  updateMinMax(maxOutputSize, minOutputSize, length);
  bumpCounter(sumWriteTime, time);
}
