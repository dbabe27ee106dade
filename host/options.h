// options - fixhost's command line: the command, its arguments and the settings that every
// command shares. Parsing never touches the plug-in or the file system; it only reads argv.
#ifndef CORVALE_HOST_OPTIONS_H
#define CORVALE_HOST_OPTIONS_H

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace fixhost {

enum class Command { Help, Parse, Write, Roundtrip, Mgmt, Bench, Info, Flow };
enum class Format { Auto, Text, Xml, Json, FixJson };

struct Options {
  Command command = Command::Help;
  std::vector<std::string> args;  // input files; for mgmt the command word and its data words
  Format format = Format::Auto;   // Auto: text for printing, detected for reading trees
  std::string delimiter;          // stands for SOH in FIX input and output; empty: SOH itself
  bool findBegin = false;         // skip anything before "8=" on a line
  std::string className = "FIX";  // parser class of the plug-in
  bool classGiven = false;
  int ccsid = 437;  // CodedCharSetId property of the FIX messages
  int jobs = 1;     // parser threads
  bool stats = false;
  std::string plugin;  // explicit plug-in path; empty: the default build
  bool diagnostic = false;
  std::string metadata;  // explicit metadata directory; empty: FIXMETADIR or the default
  int repeat = 5;        // bench: timed repetitions
  std::vector<std::string> dictionaries;  // --dictionary files, merged in order
  std::string level;  // --level: the level the dictionaries become; empty: what they name
  bool quiet = false;              // no progress line, even on a terminal
  std::vector<std::string> types;  // parse, roundtrip: only messages of these MsgTypes; empty: all
  // flow: the broker, the queues and exchange, and how much to take at a time.
  std::string amqpUrl;  // empty: CORVALE_AMQP_URL or the local default
  std::string inQueue;
  // empty: corvale.trees, or corvale.fix when the input is trees
  std::string outExchange;
  std::string failureQueue;  // empty: the input queue's name with ".failed"
  bool writeFix = false;     // --format fix: publish the tree written back as FIX
  bool passthrough = false;  // publish messages unparsed (what the broker alone costs)
  int prefetch = 64;         // unacknowledged messages per thread
  long long count = 0;       // stop after this many messages; 0: no limit
  // flow --input: the form of the trees consumed; none: FIX messages (--input fix).
  std::optional<Format> inputTrees;
};

// A command line that cannot be run; what() is the one line to show.
struct CommandLineError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// argv[0] is the program name. Throws CommandLineError.
Options parseOptions(int argc, const char* const* argv);

// The --help text.
const char* helpText();

}  // namespace fixhost

#endif  // CORVALE_HOST_OPTIONS_H
