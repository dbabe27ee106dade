#include "host/options.h"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace fixhost {

namespace {

const char kHelp[] =
    R"(Usage: fixhost COMMAND [OPTIONS] [ARGS]

Parses FIX messages into trees and writes trees back as FIX, through the Corvale
parser plug-in loaded exactly as a message broker loads it.

Commands:
  parse [FILE...]          parse FIX messages (standard input when no FILE) and
                           print each message's tree
  write [FILE...]          read trees in the XML, JSON or fixjson form that parse
                           prints (standard input when no FILE) and write each
                           as a FIX message, one per line
  roundtrip [FILE...]      parse and write back every message; report each one
                           whose written form differs from its input
  mgmt COMMAND [DATA...]   send one management message (FLUSH, FLUSHALL, STATS,
                           GETLEVEL, TRACEON, TRACEOFF) and print its reply tree
  bench FILE...            time parse (with a full walk, a header walk, alone),
                           write, the broker's own cost and the diagnostic
                           build, next to QuickFIX when built with it; msgs/s
                           with 1 and 2 (or -j N) parser threads
  info                     show the plug-in loaded, its factory and parser
                           classes, and the metadata directory with its levels
  flow --in QUEUE          consume FIX messages from a RabbitMQ queue and publish
                           their trees, or (--input json|xml|fixjson) consume
                           trees and publish them as FIX (see "Between two
                           queues" below)

Options:
  -f, --format FORMAT      text (default), xml, json or fixjson; for write, the
                           form of the input trees (default: detected)
  -d, --delimiter D        FIX messages use D in place of SOH, in input and in
                           output (e.g. "|" or "^A", as FIX logs are written)
      --find-begin         ignore anything before "8=" on a line (log prefixes);
                           lines without "8=" are skipped
      --class NAME         parser class: FIX (default) or FIXONLY
      --ccsid N            coded character set id of the messages (default 437)
  -j, --jobs N             N parser threads; output stays in input order
      --stats              print the STATS reply tree at the end of the run
      --plugin PATH        load this Corvale.lil
      --diagnostic         load the diagnostic build (default: production)
      --metadata DIR       metadata directory (sets FIXMETADIR)
      --type LIST          parse, roundtrip: only messages whose MsgType is in
                           LIST (comma-separated, e.g. D,8,W); the others are
                           read only as far as their MsgType and left out
  -q, --quiet              no progress line (it is shown only on a terminal)
      --repeat N           bench: timed repetitions, median reported (default 5)
      --dictionary FILE    compile this dictionary (QuickFIX XML or FIX Orchestra;
                           repeatable, merged in order: session file first) into
                           a private metadata directory for this run, beside the
                           other levels of the metadata directory
      --level LEVEL        the level the dictionaries become (e.g. FIX44, FIXT11;
                           default: the level the files name)
  -h, --help               show this text

Between two queues (flow):
  fixhost flow [--amqp URL] --in QUEUE [--input fix|json|xml|fixjson]
               [--out EXCHANGE] [--failure QUEUE]
               [--format json|xml|text|fixjson|fix]
               [--class FIX|FIXONLY] [--prefetch N] [-j N] [--count N]
      --amqp URL           amqp://user:password@host:port/vhost (default:
                           CORVALE_AMQP_URL, else amqp://guest:guest@localhost:5672/)
      --in QUEUE           the input queue (declared durable if missing)
      --input FORM         what it holds: fix (default), FIX messages; json, xml
                           or fixjson, one tree per message, each published as
                           the FIX message written for it (BodyLength and
                           CheckSum computed) in the code page of its
                           CodedCharSetId
      --out EXCHANGE       topic exchange of what is published (default
                           corvale.trees, or corvale.fix for trees in); routing
                           key <BeginString>.<MsgType>, e.g. FIX.4.4.D
      --failure QUEUE      failed messages, unchanged, with headers CorvaleError
                           and CorvaleErrorText (default: QUEUE.failed)
      --format FORMAT      json (default), xml, text, fixjson, or fix (written
                           back); not with --input json, xml or fixjson
      --prefetch N         unacknowledged messages per thread (default 64)
      --count N            stop after N messages
      --passthrough        publish each message as it came, unparsed, with the
                           routing key "passthrough": the broker's own cost
  Headers CodedCharSetId and MessageSet are the messages' properties; MessageSet
  SYSTMGMT is a management message, answered on its reply_to queue (also when
  published to the fanout exchange corvale.control, which every flow hears).
  A message is acknowledged only after its tree (or failure) is confirmed. A
  lost broker is waited for (1 s, doubling to 30 s). SIGINT or SIGTERM: finish
  what is in flight and exit 0.

Input:
  Messages are found by their framing (8=, 9=BodyLength, 10=CheckSum), one per
  line or as a raw stream without newlines. A line that begins with "#!" is a
  management line, sent in order with the traffic around it:
      #! STATS
      #! FLUSH FIX44 FIX42
      #! TRACEON TRPARSE TRMGMT
  Each word is padded with blanks to 8 characters. Other lines that begin with
  "#" are comments. Input is read as it goes, so memory stays flat whatever
  its size. When standard error is a terminal, a progress line shows messages
  done, messages per second and the part of the input read.

Tree formats:
  text   the root, then one line per element, indented by depth:
         "  BeginString = FIX.4.4", a folder as "  Allocs/", a byte array as
         "  RawData [base64] = AQID", a control character in a text as \x01
         (for reading only: write takes xml and json)
  xml    <FIX><BeginString>FIX.4.4</BeginString><Allocs>...</Allocs></FIX>;
         a byte array as <RawData encoding="base64">AQID</RawData>; a text
         that XML cannot carry as encoding="base64" type="text"; a name that is
         no XML name as <_ name="...">
  json   one message per line: {"FIX":[{"BeginString":"FIX.4.4"},...]};
         each element is a one-key object, so order and repeated names are
         kept; a folder is {"Name":[children...]}; the instances of a
         repeating group (consecutive folders of one name, or one folder right
         after its count NoName) are {"Name":[[...],[...]]}, one instance
         {"Name":[[...]]}; a byte array is {"Name":{"base64":"AQID"}}.
         write reads one tree per line (or spread over lines), or arrays
         of trees
  fixjson  the FIX Trading Community's JSON encoding of FIX, one message per
         line: {"Header":{"BeginString":"FIX.4.4",...},"Body":{...},
         "Trailer":{...}}; every field by its name (a field the metadata does
         not know by its tag number), its value a string; a group as an array
         of entry objects under its count field's name ("NoMDEntries":[{...}])
         with no count field; a multiple-value string as one string; a DATA
         field as its bytes in the message's code page, one character each.
         Header and trailer fields are the level's (its dictionary's header
         and trailer). BodyLength and CheckSum are left out. A tree fixjson
         cannot hold (a name twice in one object, a count that differs from
         its instances) fails. write puts BeginString and MsgType first, a
         group's first field first in each entry, a DATA field's length right
         before it, and computes BodyLength, CheckSum and the group counts

Environment:
  FIXMETADIR               metadata directory; empty: the current directory;
                           when unset, fixhost sets it to the metadata of its
                           build or installation
  FIXTRACEFILE             trace file of the diagnostic build; when unset,
                           fixhost sets it to Parser.trc in the metadata
                           directory; --diagnostic says on standard error
                           where the trace goes
  CORVALE_AMQP_URL         flow: the broker's URL when --amqp is not given

Exit codes:
  0  all messages good
  1  some message, tree or management line failed (or differed in roundtrip)
  2  usage error or unknown option
  3  an input file cannot be read, or a dictionary cannot be read or compiled
  4  the plug-in cannot be loaded
  5  the metadata directory is missing
  6  flow: the broker refused the credentials or has no such vhost
)";

int parseNumber(std::string_view option, std::string_view text, int min) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min) {
    throw CommandLineError("fixhost: " + std::string(option) + " needs a number of at least " +
                           std::to_string(min) + ", not \"" + std::string(text) + "\"");
  }
  return value;
}

Format parseFormat(std::string_view text) {
  if (text == "text") return Format::Text;
  if (text == "xml") return Format::Xml;
  if (text == "json") return Format::Json;
  if (text == "fixjson") return Format::FixJson;
  throw CommandLineError("fixhost: --format must be text, xml, json or fixjson, not \"" +
                         std::string(text) + "\"");
}

// flow --input: FIX messages (no tree form), or trees in a form that write reads.
const struct {
  std::string_view name;
  std::optional<Format> trees;
} kInputs[] = {
    {"fix", std::nullopt},
    {"json", Format::Json},
    {"xml", Format::Xml},
    {"fixjson", Format::FixJson},
};

std::optional<Format> parseInput(std::string_view text) {
  std::string names;
  for (const auto& input : kInputs) {
    if (input.name == text) return input.trees;
    names += (names.empty() ? "" : ", ") + std::string(input.name);
  }
  throw CommandLineError("fixhost: --input must be one of " + names + ", not \"" +
                         std::string(text) + "\"");
}

// A level names a metadata file, so it holds nothing but letters, digits, '_' and '-'.
std::string parseLevel(std::string_view text) {
  const bool plain = !text.empty() && text.size() <= 10 &&
                     text.find_first_not_of(
                         "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                         "0123456789_-") == std::string_view::npos;
  if (!plain) {
    throw CommandLineError("fixhost: --level must be a level name such as FIX44 or FIXT11, not \"" +
                           std::string(text) + "\"");
  }
  return std::string(text);
}

// "D,8,W": message types, none empty.
std::vector<std::string> parseTypes(std::string_view text) {
  std::vector<std::string> types;
  for (size_t pos = 0; pos <= text.size();) {
    size_t comma = std::min(text.find(',', pos), text.size());
    if (comma == pos) {
      throw CommandLineError(
          "fixhost: --type needs message types separated by commas, e.g. "
          "D,8,W, not \"" +
          std::string(text) + "\"");
    }
    types.emplace_back(text.substr(pos, comma - pos));
    pos = comma + 1;
  }
  return types;
}

bool parseCommand(std::string_view word, Command& command) {
  static const struct {
    std::string_view name;
    Command command;
  } kCommands[] = {{"parse", Command::Parse},         {"write", Command::Write},
                   {"roundtrip", Command::Roundtrip}, {"mgmt", Command::Mgmt},
                   {"bench", Command::Bench},         {"info", Command::Info},
                   {"flow", Command::Flow},           {"help", Command::Help}};
  for (const auto& entry : kCommands) {
    if (entry.name == word) {
      command = entry.command;
      return true;
    }
  }
  return false;
}

}  // namespace

const char* helpText() {
  return kHelp;
}

Options parseOptions(int argc, const char* const* argv) {
  Options options;
  bool haveCommand = false;
  bool help = false;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      if (!haveCommand) {
        if (!parseCommand(arg, options.command)) {
          throw CommandLineError("fixhost: unknown command \"" + std::string(arg) +
                                 "\" (try fixhost --help)");
        }
        haveCommand = true;
      } else {
        options.args.emplace_back(arg);
      }
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    // "--name=value" is accepted as well as "--name value".
    std::string_view name = arg;
    std::string_view inlineValue;
    bool hasInline = false;
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      inlineValue = arg.substr(eq + 1);
      hasInline = true;
    } else if (arg[1] != '-' && arg.size() > 2) {  // "-j2", "-fjson", "-d|"
      name = arg.substr(0, 2);
      inlineValue = arg.substr(2);
      hasInline = true;
    }
    auto value = [&]() -> std::string_view {
      if (hasInline) return inlineValue;
      if (i + 1 >= argc) {
        throw CommandLineError("fixhost: " + std::string(name) + " needs a value");
      }
      return argv[++i];
    };
    auto flag = [&](bool& target) {
      if (hasInline) throw CommandLineError("fixhost: " + std::string(name) + " takes no value");
      target = true;
    };
    if (name == "-h" || name == "--help") {
      flag(help);
    } else if (name == "-f" || name == "--format") {
      std::string_view format = value();
      options.writeFix = format == "fix";
      if (!options.writeFix) options.format = parseFormat(format);
    } else if (name == "-d" || name == "--delimiter") {
      options.delimiter = value();
      if (options.delimiter.empty()) throw CommandLineError("fixhost: --delimiter is empty");
    } else if (name == "--find-begin") {
      flag(options.findBegin);
    } else if (name == "--class") {
      options.className = value();
      options.classGiven = true;
    } else if (name == "--ccsid") {
      options.ccsid = parseNumber(name, value(), 1);
    } else if (name == "-j" || name == "--jobs") {
      options.jobs = parseNumber(name, value(), 1);
    } else if (name == "--stats") {
      flag(options.stats);
    } else if (name == "--plugin") {
      options.plugin = value();
    } else if (name == "--diagnostic") {
      flag(options.diagnostic);
    } else if (name == "--metadata") {
      options.metadata = value();
    } else if (name == "--dictionary") {
      options.dictionaries.emplace_back(value());
    } else if (name == "--level") {
      options.level = parseLevel(value());
    } else if (name == "--type") {
      options.types = parseTypes(value());
    } else if (name == "-q" || name == "--quiet") {
      flag(options.quiet);
    } else if (name == "--repeat") {
      options.repeat = parseNumber(name, value(), 1);
    } else if (name == "--amqp") {
      options.amqpUrl = value();
    } else if (name == "--in") {
      options.inQueue = value();
    } else if (name == "--input") {
      options.inputTrees = parseInput(value());
    } else if (name == "--out") {
      options.outExchange = value();
    } else if (name == "--failure") {
      options.failureQueue = value();
    } else if (name == "--passthrough") {
      flag(options.passthrough);
    } else if (name == "--prefetch") {
      options.prefetch = parseNumber(name, value(), 1);
    } else if (name == "--count") {
      options.count = parseNumber(name, value(), 1);
    } else {
      throw CommandLineError("fixhost: unknown option " + std::string(arg) +
                             " (try fixhost --help)");
    }
  }
  if (help || !haveCommand) {
    if (!help && !haveCommand) throw CommandLineError("fixhost: no command (try fixhost --help)");
    options.command = Command::Help;
    return options;
  }
  if (!options.level.empty() && options.dictionaries.empty()) {
    throw CommandLineError("fixhost: --level goes with --dictionary");
  }
  if (options.command == Command::Mgmt && options.args.empty()) {
    throw CommandLineError("fixhost: mgmt needs a command word, e.g. fixhost mgmt STATS");
  }
  if (!options.types.empty() && options.command != Command::Parse &&
      options.command != Command::Roundtrip) {
    throw CommandLineError("fixhost: --type applies to parse and roundtrip only");
  }
  if (options.writeFix && options.command != Command::Flow) {
    throw CommandLineError("fixhost: --format fix is for flow only");
  }
  if (options.inputTrees && options.command != Command::Flow) {
    throw CommandLineError("fixhost: --input is for flow only");
  }
  if (options.inputTrees && (options.format != Format::Auto || options.writeFix)) {
    throw CommandLineError(
        "fixhost: --format does not go with --input other than fix: trees in are published as FIX");
  }
  if (options.command == Command::Flow && (options.inQueue.empty() || !options.args.empty())) {
    throw CommandLineError("fixhost: flow needs --in QUEUE and takes no FILE");
  }
  if (options.command == Command::Bench && options.args.empty()) {
    throw CommandLineError("fixhost: bench needs at least one FILE");
  }
  return options;
}

}  // namespace fixhost
