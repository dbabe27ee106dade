// statistics - the process-wide counters of parsed and written messages, and the timer that
// measures each callback.
//
// Counters that parse callbacks add to for every message, callback or step are kept in lanes:
// each context is lent a CounterLane of its own for its life and adds to it with plain loads and
// stores (a lane has one writer at a time: the thread running its context's callback), and a
// reader sums every lane there is. So a parse step writes no shared cache line and takes no
// locked instruction, yet a report from another context sees every step and every callback's
// time at once. A lane given back keeps its sums for the next context that takes it. Counters of
// rarer events (errors, writes, minimums and maximums) are relaxed atomics.
//
// Process-wide state (defined in corvale.cpp): the lanes (made under a lock and never freed; read
// without it), the counters below and contextCount. Nothing ever resets them.
#ifndef CORVALE_PLUGIN_STATISTICS_H
#define CORVALE_PLUGIN_STATISTICS_H

#include <atomic>
#include <cstdint>
#include <type_traits>

struct ParserContext;

// One context's share of the counters that parse callbacks add to. On a cache line of its own,
// so that contexts on different threads never take a line from each other.
struct alignas(64) CounterLane {
  std::atomic<int32_t> inMessageCount{0};
  std::atomic<int32_t> inTagCount{0};
  std::atomic<int32_t> sumMessageSize{0};
  // Whole microseconds of the lane's finished messages, each converted once as a whole.
  std::atomic<int64_t> parseMicros{0};
  // Timer counts of the message the lane's context is parsing (or parsed last): converted when
  // read, and added to parseMicros when the context's next message starts.
  std::atomic<int64_t> parseTicks{0};
  // Metadata hand-outs of the slot the context holds for its message, not yet in useCounter
  // (metadata.h): counted here at once, and moved there when the slot is given back.
  std::atomic<int32_t> slotUses{0};
  CounterLane* next = nullptr;       // the lane made before this one; set once
  CounterLane* nextSpare = nullptr;  // while given back: the next spare lane
};

// A lane for a new context: a spare one with its sums, or a new one; null when none can be made.
CounterLane* takeCounterLane();
// Gives the lane of a context that ends back for the next context.
void giveBackCounterLane(CounterLane* lane);
// The lane made last; the others follow through next.
const CounterLane* lastCounterLane();

// Adds to a lane's counter. Only the lane's context writes it, so a plain load and store cannot
// lose an addition; the counter wraps as an unsigned one would.
template <typename T>
inline void addToLane(std::atomic<T>& counter, T amount) {
  using U = std::make_unsigned_t<T>;
  counter.store(static_cast<T>(static_cast<U>(counter.load(std::memory_order_relaxed)) +
                               static_cast<U>(amount)),
                std::memory_order_relaxed);
}

// A sum over every lane of one of its counters, read as one counter of T would be, wrapping.
template <typename T, std::atomic<T> CounterLane::*kCounter>
class LaneSum {
 public:
  T load() const {
    std::make_unsigned_t<T> sum = 0;
    for (const CounterLane* lane = lastCounterLane(); lane != nullptr; lane = lane->next)
      sum +=
          static_cast<std::make_unsigned_t<T>>((lane->*kCounter).load(std::memory_order_relaxed));
    return static_cast<T>(sum);
  }
  operator T() const { return load(); }
  void add(CounterLane* lane, T amount) const { addToLane(lane->*kCounter, amount); }
};

// sumParseTime: the whole microseconds of every parse callback of FIX messages, each message's
// callbacks summed in timer counts and converted as a whole, the message in progress included.
class ParseTimeSum {
 public:
  int64_t load() const;
  operator int64_t() const { return load(); }
};

// ---- The counters, start values 0 (minimums -1) ----------------------------------------------
extern const LaneSum<int32_t, &CounterLane::inMessageCount> inMessageCount;
extern const LaneSum<int32_t, &CounterLane::inTagCount> inTagCount;
extern std::atomic<int32_t> invalidMsgCount;
extern const LaneSum<int32_t, &CounterLane::sumMessageSize> sumMessageSize;
extern std::atomic<int32_t> maxMessageSize;
extern std::atomic<int32_t> minMessageSize;
extern const ParseTimeSum sumParseTime;
extern std::atomic<int64_t> maxParseTime;
extern std::atomic<int64_t> minParseTime;
extern std::atomic<int32_t> writeCount;
extern std::atomic<int32_t> outTagCount;
extern std::atomic<int32_t> invalidOutputCount;
extern std::atomic<int32_t> sumOutputSize;
extern std::atomic<int32_t> maxOutputSize;
extern std::atomic<int32_t> minOutputSize;
extern std::atomic<int64_t> sumWriteTime;
extern std::atomic<int64_t> maxWriteTime;
extern std::atomic<int64_t> minWriteTime;
extern std::atomic<int32_t> contextCount;

// Adds one with relaxed ordering; the counters are statistics, not synchronisation.
template <typename T>
inline void bumpCounter(std::atomic<T>& counter, T amount = 1) {
  counter.fetch_add(amount, std::memory_order_relaxed);
}

// The minimum and maximum rule: the maximum takes v when v is greater; then a minimum still at -1
// takes v; then a minimum greater than v takes v.
void updateMinMax(std::atomic<int32_t>& maximum, std::atomic<int32_t>& minimum, int32_t v);
void updateMinMax(std::atomic<int64_t>& maximum, std::atomic<int64_t>& minimum, int64_t v);

// The timer: the CPU's invariant time-stamp counter where there is one, its frequency measured
// when the plug-in is loaded; steady_clock otherwise. setTimerCounter replaces it (tests).
void setTimerCounter(int64_t (*read)(), int64_t frequency);
int64_t ticksToMicroseconds(int64_t ticks);
// iStartTime := the timer counter.
void startTimer(ParserContext* context);
// Whole microseconds since iStartTime.
int64_t calculateTime(const ParserContext* context);
// Ends one parse callback: adds its timer counts to the message and to the context's lane.
// Converts nothing: the first callback of a message turns the lane's previous message into whole
// microseconds, once per message.
void addParseTime(ParserContext* context);
// The whole microseconds of the context's parse callbacks for its message so far.
int64_t totalParseTime(const ParserContext* context);
// Records the context's finished message in maxParseTime and minParseTime.
void saveMsgStats(ParserContext* context);
// Records one counted write of length bytes that took time microseconds: writeCount,
// sumOutputSize, the output size pair, the write time pair (time cut to 32 bits) and
// sumWriteTime (in full).
void saveWriteStats(int32_t length, int64_t time);

#endif  // CORVALE_PLUGIN_STATISTICS_H
