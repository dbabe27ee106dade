// Calls of TRACE for the format check, one per TRACE_CASE; trace_format_check.cmake compiles each
// (it is never linked) and expects every case but "fits" to be refused while compiling.
#include <cstdint>

#include "plugin/trace.h"

namespace {

[[maybe_unused]] void traceCase(const char16_t* wide, const char* narrow, int32_t number,
                                int64_t big, const void* address) {
  char narrowArray[4] = "abc";
  char16_t wideArray[4] = u"abc";
  // Used by no other statement: TRACE alone must count as a use in both builds.
  const uint8_t flags = 2;
#if TRACE_CASE_fits
  TRACE(true, "no conversion\n");
  TRACE(true, "100%% of %d\n", number);
  TRACE(number > 0, "%S %s %S %s\n", wide, narrow, wideArray, narrowArray);
  TRACE(true, "%d %i %u %x %X %c 0x%x\n", number, -number, 7u, flags, 255, 'c',
        traceAddress(address));
  TRACE(true, "%I64d %I64u %I64x\n", big, uint64_t{1}, int64_t{-1});
  TRACE(true, "[%-6s] [%4.4d] [%06x] [%+d]\n", narrow, number, 17u, number);
#elif TRACE_CASE_wide_text_given_int
  TRACE(true, "name %S\n", number);
#elif TRACE_CASE_int_given_wide_text
  TRACE(true, "length %d\n", wide);
#elif TRACE_CASE_text_given_wide_text
  TRACE(true, "name %s\n", wideArray);
#elif TRACE_CASE_int_given_64_bits
  TRACE(true, "time %d\n", big);
#elif TRACE_CASE_64_bits_given_int
  TRACE(true, "time %I64d\n", number);
#elif TRACE_CASE_address_given_pointer
  TRACE(true, "element 0x%x\n", address);
#elif TRACE_CASE_too_few_arguments
  TRACE(true, "offset %d length %d\n", number);
#elif TRACE_CASE_too_many_arguments
  TRACE(true, "offset %d\n", number, flags);
#elif TRACE_CASE_unchecked_conversion
  TRACE(true, "ratio %f\n", 0.5);
#else
#error "unknown TRACE_CASE"
#endif
}

}  // namespace
