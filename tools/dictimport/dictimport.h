// dictimport - the program: FIX dictionaries (see dictionary/dictionary.h) to the two
// definitions files that tabwright compiles.
//
// Exit codes: 0 done, 1 usage, 100 a dictionary cannot be read or parsed, 101 an output file
// cannot be written, 102 a dictionary is inconsistent or defines no field (the console says
// where).
#ifndef CORVALE_TOOLS_DICTIMPORT_H
#define CORVALE_TOOLS_DICTIMPORT_H

#include <cstdio>

#include "dictionary/dictionary.h"

namespace dictimport {

constexpr int kExitUsage = 1;
constexpr int kExitRead = 100;
constexpr int kExitWrite = 101;
constexpr int kExitInconsistent = 102;

// The whole program; console messages go to `console`.
int run(int argc, const char* const argv[], std::FILE* console);

}  // namespace dictimport

#endif  // CORVALE_TOOLS_DICTIMPORT_H
