// trace - the diagnostic build's trace file, its switches and their control by management
// messages.
//
// Every trace line of the plug-in is written through traceLog, and only through the TRACE macro
// below, which tests the gating switch before anything is formatted. In the production build
// (CORVALE_DIAGNOSTIC 0) the macro keeps only the check of its arguments, which makes no code: no
// trace line is formatted or written, the environment is not read and no file is opened; of this
// module only its version string remains, and TRACEON/TRACEOFF do nothing.
//
// Process-wide state (this module): the five switches (relaxed atomics, no lock; start value 1 in
// the diagnostic build, 0 in the production build), the trace file name (set once at load), and
// the open trace stream, whose every write and whose closing are serialised by one mutex so that
// a line is never mixed with another nor written to a closed stream.
//
// traceLog formats as printf does, with two additions: "%S" takes a zero-terminated 16-bit string
// (const char16_t*), and "%I64d" a 64-bit integer.
//
// traceLog takes its arguments through "...", where a wrong one is read as garbage or crashes the
// process, and only in the build that traces, with its switches on. So TRACE checks every
// argument against its conversion in the format while compiling, in both builds.
#ifndef CORVALE_PLUGIN_TRACE_H
#define CORVALE_PLUGIN_TRACE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "brokerapi.h"

#ifndef CORVALE_DIAGNOSTIC
#error "CORVALE_DIAGNOSTIC must be defined to 1 (diagnostic build) or 0 (production build)"
#endif

extern std::atomic<int32_t> debug;
extern std::atomic<int32_t> traceParser;
extern std::atomic<int32_t> traceWrite;
extern std::atomic<int32_t> traceModule;
extern std::atomic<int32_t> traceMgmt;

// A switch as a plain value for a test ("is it on").
inline int32_t traceSwitch(const std::atomic<int32_t>& s) {
  return s.load(std::memory_order_relaxed);
}

// ---- The check of TRACE's arguments -------------------------------------------------------
// Conversions TRACE accepts: flags "-+ #0", a width and a precision in digits, then
//   %d %i %u %x %X %c  an integer of at most 32 bits (signed or not)
//   %I64d %I64i %I64u %I64x %I64X  a 64-bit integer
//   %s  a const char* (or char array)      %S  a const char16_t* (or char16_t array)
//   %%  no argument
// Anything else is refused, rather than let through unchecked: traceLog knows more conversions,
// and one of them becomes usable here by adding it to fitsFormat.
namespace trace_check {

// What an argument can stand for.
enum class Kind { Int32, Int64, Text, Text16, Other };

template <typename T>
consteval Kind kindOf() {
  if constexpr (std::is_integral_v<T>) {
    if constexpr (sizeof(T) <= 4) return Kind::Int32;
    if constexpr (sizeof(T) == 8) return Kind::Int64;
    return Kind::Other;
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    return Kind::Text;
  } else if constexpr (std::is_same_v<T, const char16_t*> || std::is_same_v<T, char16_t*>) {
    return Kind::Text16;
  } else {
    return Kind::Other;
  }
}

// The argument types of one TRACE, as "..." receives them: arrays as pointers, no cv. Declared
// only: it is named inside decltype, where nothing is evaluated.
template <typename... A>
struct Arguments {};
template <typename... A>
Arguments<A...> argumentsOf(A...);

// Never defined and never constexpr: reaching one while checking stops the compile, and the
// compiler names the one reached.
void traceArgumentDoesNotFitItsConversion();
void traceFormatHasMoreConversionsThanArguments();
void traceFormatHasFewerConversionsThanArguments();
void traceFormatHasAConversionTraceDoesNotCheck();

constexpr bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

template <typename... A>
consteval bool fitsFormat(const char* format, Arguments<A...>) {
  // One more than the arguments, so that an empty list still makes an array.
  const Kind given[] = {kindOf<A>()..., Kind::Other};
  std::size_t used = 0;
  for (const char* p = format; *p != 0; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0') ++p;
    while (isDigit(*p)) ++p;
    if (*p == '.') {
      ++p;
      while (isDigit(*p)) ++p;
    }
    bool wide = false;
    if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
      wide = true;
      p += 3;
    }
    Kind wanted = Kind::Other;
    switch (*p) {
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
        wanted = wide ? Kind::Int64 : Kind::Int32;
        break;
      case 'c':
        if (!wide) wanted = Kind::Int32;
        break;
      case 's':
        if (!wide) wanted = Kind::Text;
        break;
      case 'S':
        if (!wide) wanted = Kind::Text16;
        break;
      default:
        break;
    }
    if (wanted == Kind::Other) traceFormatHasAConversionTraceDoesNotCheck();
    if (used == sizeof...(A)) traceFormatHasMoreConversionsThanArguments();
    if (given[used++] != wanted) traceArgumentDoesNotFitItsConversion();
  }
  if (used != sizeof...(A)) traceFormatHasFewerConversionsThanArguments();
  return true;
}

}  // namespace trace_check

// The check alone: a constant expression in an unevaluated context, so it costs no code.
#define CORVALE_TRACE_CHECK(format, ...)                                                      \
  static_assert(                                                                              \
      ::trace_check::fitsFormat(format, decltype(::trace_check::argumentsOf(__VA_ARGS__)){}), \
      "a TRACE argument does not fit its conversion in the format")

#if CORVALE_DIAGNOSTIC
// Writes one line when the gating condition holds. The condition is any expression, usually a
// switch (non-zero is on) or "switch == 1". The format must be a string literal.
#define TRACE(condition, format, ...)                             \
  do {                                                            \
    CORVALE_TRACE_CHECK(format __VA_OPT__(, ) __VA_ARGS__);       \
    if (condition) ::traceLog(format __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)
#else
// Nothing is traced, but the arguments are checked all the same: a call that does not fit its
// format must not wait for a diagnostic build to be found.
#define TRACE(condition, format, ...)                       \
  do {                                                      \
    CORVALE_TRACE_CHECK(format __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)
#endif

// A handle or address as trace lines show it ("0x%x"): its low 32 bits.
inline unsigned traceAddress(const void* address) {
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(address));
}

// Writes the formatted text to the open trace file and flushes it; nothing when debug is 0 or no
// file is open.
void traceLog(const char* format, ...);
// Reads the trace environment variables (a variable can raise a switch, never lower it), sets
// the file name and calls startTrace. Called once, by bipGetParserFactory.
void initializeTrace();
// Opens the trace file for appending and writes the start and settings lines when debug >= 1.
void startTrace();
// One line for one element, indented by level blanks (at most 31).
void traceElement(CciElement* element, int level);
// The element and its whole subtree (raw navigation).
void traceTree(CciElement* element, int level);
// Hexadecimal and character dump of size bytes at address.
void traceMemory(const void* address, int size);

// Trace control by management messages.
void processTraceOnMsg(int version, int modificationLevel, int dataLength, const char* data);
void processTraceOffMsg();
void processTraceMessage(const char* words, int count, int setting);
void switchTraceFile();

// The name of the trace file (empty until initializeTrace); for tests and diagnostics.
const char* traceFileName();
// Whether the trace file is open now.
bool traceFileOpen();

const char* traceVersion();

#endif  // CORVALE_PLUGIN_TRACE_H
