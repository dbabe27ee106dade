// What the fuzz targets share: the plug-in's modules linked into the program and loaded once with
// the fuzz metadata, and a failure that stops the run with its evidence.
#ifndef CORVALE_FUZZ_FUZZ_SUPPORT_H
#define CORVALE_FUZZ_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "broker/broker.h"

namespace corvale_fuzz {

// The folder of the fuzz metadata: every shipped level and FIXFUZZ (fuzz/data), which has one
// field of every kind the codec treats apart, embedded messages and groups among them.
std::string metadataDir();

// The plug-in's modules linked into this program, loaded once (FIXMETADIR set to the folder
// given at the first call, the trace file in a folder that does not exist, the broker's log kept
// off standard error).
broker::Plugin& linkedPlugin(const std::string& folder = metadataDir());

// A new empty folder for this process's files (removed when the process ends normally).
std::string scratchFolder();

// The code pages a first input byte chooses from.
int codePageOf(uint8_t selector);

// Prints what broke and the texts that show it, then aborts: libFuzzer keeps the input, the
// replay test fails.
[[noreturn]] void fail(std::string_view what, std::string_view first = {},
                       std::string_view second = {});

// Aborts unless condition holds.
inline void require(bool condition, std::string_view what) {
  if (!condition) fail(what);
}

}  // namespace corvale_fuzz

#endif  // CORVALE_FUZZ_FUZZ_SUPPORT_H
