#include "host/commands.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include "host/fixjson.h"
#include "host/input.h"
#include "host/msgkey.h"
#include "host/session.h"
#include "host/treeprint.h"
#include "host/treeread.h"

namespace fixhost {

namespace {

broker::Properties fixProperties(const Options& options) {
  broker::Properties properties;
  properties.ccsid = options.ccsid;
  return properties;
}

Outcome failure(const std::string& where, const std::string& what) {
  Outcome outcome;
  outcome.status = Outcome::Status::Failed;
  outcome.err = where + ": " + what + "\n";
  return outcome;
}

// Runs body(outcome); a failure the broker reports fails the outcome, with where in front.
template <typename Body>
Outcome reported(const std::string& where, Body body) {
  Outcome outcome;
  try {
    body(outcome);
  } catch (const broker::Error& e) {
    return failure(where, describeError(e));
  } catch (const broker::UsageError& e) {
    return failure(where, e.what());
  } catch (const FixJsonError& e) {
    return failure(where, e.what());
  }
  return outcome;
}

// Counts outcomes and prints them: standard output first, then standard error, so that the two
// keep their order when they go to one place.
class Printer {
 public:
  // The inputs whose reading the progress line follows.
  void start(const InputFiles& files, bool quiet) {
    progress_ = std::make_unique<Progress>(files, quiet);
  }

  void emit(Outcome& outcome, bool countsAsMessage = true) {
    if (!outcome.out.empty()) std::fwrite(outcome.out.data(), 1, outcome.out.size(), stdout);
    if (!outcome.err.empty()) error(outcome.err);
    if (outcome.status == Outcome::Status::Failed) ++(countsAsMessage ? failed : failedOther);
    if (outcome.status == Outcome::Status::Differs) ++differ;
    if (!countsAsMessage) return;
    ++(outcome.status == Outcome::Status::Skipped ? skipped : messages);
    if (progress_) progress_->update(messages + skipped);
  }

  // A line (or lines) for standard error, after everything printed before it.
  void error(const std::string& text) {
    std::fflush(stdout);
    if (progress_) progress_->clear();
    std::fwrite(text.data(), 1, text.size(), stderr);
  }

  void finish() {
    std::fflush(stdout);
    progress_.reset();
  }

  int exitCode() const { return failed + failedOther + differ > 0 ? kExitFailed : kExitOk; }

  size_t messages = 0;     // FIX messages or trees, not management lines nor skipped messages
  size_t failed = 0;       // messages or trees that failed
  size_t failedOther = 0;  // management lines that failed
  size_t differ = 0;       // roundtrip: messages written back differently
  size_t skipped = 0;      // messages left out by --type

 private:
  std::unique_ptr<Progress> progress_;
};

using Parsers = std::vector<std::unique_ptr<broker::Parser>>;

// Runs work over one batch of records on options.jobs threads, each with its own parser
// instance; a management line is a barrier: the messages before it are done first, the ones
// after it start after it.
void runBatch(const Options& options, const Parsers& parsers, const std::vector<Record>& records,
              const std::function<Outcome(broker::Parser&, const Record&)>& work,
              Printer& printer) {
  size_t i = 0;
  while (i < records.size()) {
    size_t end = i;
    while (end < records.size() && records[end].kind == Record::Kind::Fix) ++end;
    runOrdered(
        end - i, options.jobs,
        [&](size_t k, int worker) {
          return work(*parsers[static_cast<size_t>(worker)], records[i + k]);
        },
        [&](size_t, Outcome& outcome) { printer.emit(outcome); });
    if (end < records.size()) {
      const Record& line = records[end];
      Outcome outcome;
      try {
        outcome =
            sendManagement(*parsers[0], managementWords(line.text), options.format, location(line));
      } catch (const InputError& e) {
        outcome = failure(location(line), e.what());
      }
      printer.emit(outcome, false);
      ++end;
    }
    i = end;
  }
}

std::string shownFix(std::string_view bytes, const Options& options) {
  return fromSoh(std::string(bytes), options.delimiter.empty() ? "|" : options.delimiter);
}

// True when the message's MsgType is one of types. Only the elements up to MsgType are looked
// at, so the plug-in parses no more of the message than that.
bool hasType(const broker::Element& root, const std::vector<std::string>& types) {
  std::string type = messageKey(root).msgType;
  return std::find(types.begin(), types.end(), type) != types.end();
}

using MessageBody = std::function<void(broker::Parser&, broker::Message&, const Record&, Outcome&)>;

// Reads the input files as it goes, loads the plug-in and runs body for every FIX message of the
// input (management lines in between) that --type lets through, printing what each gives.
void runFixInput(const Options& options, const MessageBody& body, Printer& printer,
                 const std::function<void(const Host&)>& started = nullptr) {
  RecordReader reader(options.args, options.delimiter, options.findBegin);
  Host host(options);
  if (started) started(host);
  broker::Properties properties = fixProperties(options);
  Parsers parsers;
  for (int i = 0; i < options.jobs; ++i) parsers.push_back(host.newParser(options.className));
  auto work = [&](broker::Parser& parser, const Record& record) {
    return reported(location(record), [&](Outcome& outcome) {
      broker::Message message = parser.parse(record.text, properties);
      if (!options.types.empty() && !hasType(message.body(), options.types)) {
        outcome.status = Outcome::Status::Skipped;
        return;
      }
      body(parser, message, record, outcome);
    });
  };
  printer.start(reader.files(), options.quiet);
  std::vector<Record> batch;
  while (reader.next(batch)) runBatch(options, parsers, batch, work, printer);
  if (options.stats) {
    Outcome outcome = sendManagement(*parsers[0], {"STATS"}, options.format, "statistics");
    printer.emit(outcome, false);
  }
  printer.finish();
}

// The trees of one input file and where each came from, a batch at a time.
struct TreeItem {
  Tree tree;
  size_t number;  // 1-based among the trees of its file
  const std::string* file;
};

constexpr size_t kTreeBatch = 1024;

}  // namespace

Outcome sendManagement(broker::Parser& parser, const std::vector<std::string>& words, Format format,
                       const std::string& where) {
  std::string text;
  try {
    text = managementText(words);
  } catch (const InputError& e) {
    return failure(where, e.what());
  }
  return reported(where, [&](Outcome& outcome) {
    broker::Properties properties;
    properties.messageSet = "SYSTMGMT";
    broker::Message reply = parser.parse(text, properties);
    // A reply tree is no FIX message: in fixjson's place it is printed in JSON.
    printTree(outcome.out, reply.body(), format == Format::FixJson ? Format::Json : format);
  });
}

int runParse(const Options& options) {
  Printer printer;
  std::unique_ptr<Levels> levels;  // fixjson: the levels of the metadata the plug-in reads
  runFixInput(
      options,
      [&](broker::Parser&, broker::Message& message, const Record&, Outcome& outcome) {
        const FixJsonContext fixjson{levels.get(), options.ccsid};
        printTree(outcome.out, message.body(), options.format, &fixjson);
      },
      printer, [&](const Host& host) { levels = std::make_unique<Levels>(host.metadataDir()); });
  if (printer.failed > 0) {
    std::fprintf(stderr, "fixhost: %zu of %zu messages failed\n", printer.failed, printer.messages);
  }
  return printer.exitCode();
}

int runRoundtrip(const Options& options) {
  Printer printer;
  runFixInput(
      options,
      [&](broker::Parser& parser, broker::Message& message, const Record& record,
          Outcome& outcome) {
        std::string written = parser.write(message);
        if (written == record.text) return;
        size_t at = 0;
        while (at < written.size() && at < record.text.size() && written[at] == record.text[at]) {
          ++at;
        }
        outcome.status = Outcome::Status::Differs;
        outcome.out = location(record) + ": written message differs from its input at offset " +
                      std::to_string(at) + "\n  in:  " + shownFix(record.text, options) +
                      "\n  out: " + shownFix(written, options) + "\n";
      },
      printer);
  std::printf("roundtrip: %zu messages, %zu identical, %zu different, %zu failed\n",
              printer.messages, printer.messages - printer.differ - printer.failed, printer.differ,
              printer.failed);
  return printer.exitCode();
}

int runWrite(const Options& options) {
  InputFiles files = openInputs(options.args);
  Host host(options);
  Levels levels(host.metadataDir());  // for fixjson trees
  const FixJsonContext fixjson{&levels, options.ccsid};

  // Per thread, one parser instance per class, made when first needed.
  std::vector<std::map<std::string, std::unique_ptr<broker::Parser>>> parsers(
      static_cast<size_t>(options.jobs));
  broker::Properties properties = fixProperties(options);
  auto write = [&](const TreeItem& item, int worker) {
    std::string where = (item.file ? *item.file + ": " : "") + "tree " +
                        std::to_string(item.number) + " (line " + std::to_string(item.tree.line) +
                        ")";
    std::string className =
        host.writerClass(item.tree.root.name, options.className, options.classGiven);
    auto& parser = parsers[static_cast<size_t>(worker)][className];
    if (!parser) parser = host.newParser(className);
    return reported(where, [&](Outcome& outcome) {
      broker::Message message = parser->createMessage(properties);
      buildMessage(message.body(), item.tree, fixjson);
      outcome.out = fromSoh(parser->write(message), options.delimiter) + "\n";
    });
  };

  Printer printer;
  printer.start(files, options.quiet);
  size_t badFiles = 0;
  for (const auto& file : files) {
    const std::string* shown = files.size() > 1 ? &file->name() : nullptr;
    TreeReader reader(*file, options.format);
    std::vector<TreeItem> batch;
    size_t number = 0;
    std::string error;
    for (bool more = true; more;) {
      batch.clear();
      try {
        Tree tree;
        while (batch.size() < kTreeBatch && (more = reader.next(tree))) {
          batch.push_back({std::move(tree), ++number, shown});
        }
      } catch (const TreeError& e) {
        error = (shown ? *shown + ": " : "") + e.what() + "\n";
        more = false;
      }
      runOrdered(
          batch.size(), options.jobs,
          [&](size_t index, int worker) { return write(batch[index], worker); },
          [&](size_t, Outcome& outcome) { printer.emit(outcome); });
    }
    if (!error.empty()) {
      printer.error(error);
      ++badFiles;
    }
  }
  if (options.stats) {
    auto& parser = parsers[0][options.className];
    if (!parser) parser = host.newParser(options.className);
    Outcome outcome = sendManagement(*parser, {"STATS"}, Format::Text, "statistics");
    printer.emit(outcome, false);
  }
  printer.finish();
  return badFiles > 0 ? kExitFailed : printer.exitCode();
}

int runMgmt(const Options& options) {
  try {
    managementText(options.args);
  } catch (const InputError& e) {
    throw CommandLineError(std::string("fixhost: ") + e.what());
  }
  Host host(options);
  std::unique_ptr<broker::Parser> parser = host.newParser(options.className);
  Outcome outcome = sendManagement(*parser, options.args, options.format, "mgmt");
  Printer printer;
  printer.emit(outcome, false);
  printer.finish();
  return printer.exitCode();
}

int runInfo(const Options& options) {
  Host host(options);
  // The levels are the metadata files the plug-in can load: <level>.mtx.
  std::vector<std::string> levels;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(host.metadataDir(), error)) {
    if (entry.path().extension() == ".mtx") levels.push_back(entry.path().stem().string());
  }
  std::sort(levels.begin(), levels.end());
  std::string levelList;
  for (const std::string& level : levels) levelList += " " + level;
  std::printf("plug-in   %s\nfactory   %s\nclasses   %s\nmetadata  %s\nlevels   %s\n",
              host.pluginPath().c_str(), host.plugin().factoryName().c_str(),
              host.classList().c_str(), host.metadataDir().c_str(),
              levelList.empty() ? " (none)" : levelList.c_str());
  return kExitOk;
}

}  // namespace fixhost
