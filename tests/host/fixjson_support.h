// What the fixjson tests share: the production plug-in loaded in-process with the shipped
// metadata, fixjson printed from parsed FIX and written back as FIX, and the round trip of whole
// corpus files with the reasons a message may not come back byte for byte.
#ifndef CORVALE_TESTS_HOST_FIXJSON_SUPPORT_H
#define CORVALE_TESTS_HOST_FIXJSON_SUPPORT_H

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/fixjson.h"
#include "host/treeread.h"
#include "tests/support/corpus.h"
#include "tests/support/fix_messages.h"
#include "tests/support/plugin_builds.h"

namespace fixjson_test {

using corvale_test::fixMessage;
using corvale_test::soh;
using fixhost::FixJsonContext;
using fixhost::FixJsonError;
using fixhost::Format;
using fixhost::Levels;
using fixhost::Tree;
using Json = nlohmann::ordered_json;

class FixJsonTest : public ::testing::Test {
 public:
  void SetUp() override {
    plugin_ =
        corvale_test::loadPlugin(CORVALE_PLUGIN_PRODUCTION, corvale_test::shippedMetadataDir());
    parser_ = std::make_unique<broker::Parser>(*plugin_, "FIX");
    levels_ = std::make_unique<Levels>(corvale_test::shippedMetadataDir());
  }

  static broker::Properties properties(int ccsid) {
    broker::Properties p;
    p.ccsid = ccsid;
    return p;
  }

  // The fixjson line of a FIX message.
  std::string toFixJson(const std::string& fix, int ccsid = 437) {
    broker::Message message = parser_->parse(fix, properties(ccsid));
    std::string out;
    fixhost::printFixJson(out, message.body(), FixJsonContext{levels_.get(), ccsid});
    return out;
  }

  static std::vector<Tree> readTrees(const std::string& text, Format format = Format::Auto) {
    fixhost::InputFile input("test", text);
    fixhost::TreeReader reader(input, format);
    std::vector<Tree> trees;
    for (Tree tree; reader.next(tree);) trees.push_back(std::move(tree));
    return trees;
  }

  // The FIX message written from one tree (fixjson or Corvale's JSON or XML).
  std::string write(const Tree& tree, int ccsid = 437) {
    broker::Message message = parser_->createMessage(properties(ccsid));
    fixhost::buildMessage(message.body(), tree, FixJsonContext{levels_.get(), ccsid});
    return parser_->write(message);
  }

  std::string fromFixJson(const std::string& json, int ccsid = 437) {
    std::vector<Tree> trees = readTrees(json, Format::FixJson);
    EXPECT_EQ(trees.size(), 1u);
    if (trees.empty()) return "";
    EXPECT_TRUE(trees[0].fixjson);
    return write(trees[0], ccsid);
  }

  // The error that writing json fails with, or "" when it does not fail.
  std::string writeError(const std::string& json) {
    try {
      fromFixJson(json);
    } catch (const FixJsonError& e) {
      return e.what();
    }
    return "";
  }

  std::string printError(const std::string& fix) {
    try {
      toFixJson(fix);
    } catch (const FixJsonError& e) {
      return e.what();
    }
    return "";
  }

  std::unique_ptr<broker::Plugin> plugin_;
  std::unique_ptr<broker::Parser> parser_;
  std::unique_ptr<Levels> levels_;
};

// What a round trip of corpus files gave: messages that came back byte for byte, and the others
// by reason.
struct CorpusRoundTrip {
  int messages = 0;
  int identical = 0;
  std::map<std::string, std::vector<std::string>> exceptions;  // reason -> "file:line"
  std::vector<std::string> unexplained;                        // what failed, and why

  // One line per reason, with a few of its messages.
  std::string report() const {
    std::string text = std::to_string(messages) + " messages, " + std::to_string(identical) +
                       " identical after FIX -> fixjson -> FIX\n";
    for (const auto& [reason, where] : exceptions) {
      text += "  " + std::to_string(where.size()) + " not identical: " + reason + " (";
      for (size_t i = 0; i < where.size() && i < 4; ++i) text += (i ? ", " : "") + where[i];
      text += where.size() > 4 ? ", ...)\n" : ")\n";
    }
    return text;
  }
};

// The section (0 header, 1 body, 2 trailer) of each tag of a message, in order, by the marks of
// its level; empty when the level has no metadata.
inline std::vector<int> sectionsOf(Levels& levels, const std::string& message) {
  std::vector<int> sections;
  const std::string beginString = corvale_test::beginStringOf(message);
  auto level = levels.find(beginString);
  if (!level->image()) return sections;
  for (size_t at = 0; at < message.size();) {
    size_t equal = message.find('=', at);
    if (equal == std::string::npos) break;
    const std::string tag = message.substr(at, equal - at);
    const int entry = level->image()->lookupTag(broker::utf16(tag));
    const uint8_t flags2 = entry >= 0 ? level->image()->tagEntry(entry).flags2 : 0;
    sections.push_back((flags2 & mtx::HEADER_FIELD) ? 0 : (flags2 & mtx::TRAILER_FIELD) ? 2 : 1);
    size_t end = message.find('\x01', equal);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return sections;
}

// Why a message that fixjson holds does not come back byte for byte; "" when no known reason
// explains it.
inline std::string differenceReason(Levels& levels, const std::string& message) {
  const std::vector<int> sections = sectionsOf(levels, message);
  for (size_t i = 1; i < sections.size(); ++i) {
    if (sections[i] < sections[i - 1]) {
      return "a header field stands after a body field, or a body field after a trailer field "
             "(fixjson writes Header, Body, Trailer in turn)";
    }
  }
  return "";
}

// Why fixjson cannot hold a message, by the kind of error.
inline std::string holdReason(const std::string& error) {
  if (error.find("is given twice") != std::string::npos)
    return "fixjson cannot hold it: a field is given twice in one object outside a group";
  if (error.find("count field") != std::string::npos)
    return "fixjson cannot hold it: a count field differs from the instances after it";
  if (error.find("is a folder") != std::string::npos)
    return "fixjson cannot hold it: a folder that is no group instance nor multiple-value string";
  return "fixjson cannot hold it: " + error;
}

// FIX -> fixjson -> FIX for every message of the files.
inline CorpusRoundTrip roundTripFiles(FixJsonTest& test, const std::vector<std::string>& files,
                                      Levels& levels) {
  CorpusRoundTrip result;
  for (const std::string& file : files) {
    const std::vector<std::string> messages = corvale_test::readMessages(file);
    const std::string name = file.substr(file.rfind('/') + 1);
    for (size_t i = 0; i < messages.size(); ++i) {
      const std::string where = name + ":" + std::to_string(i + 1);
      const std::string& message = messages[i];
      ++result.messages;
      std::string json;
      try {
        json = test.toFixJson(message);
      } catch (const FixJsonError& e) {
        result.exceptions[holdReason(e.what())].push_back(where);
        continue;
      } catch (const std::exception& e) {
        result.unexplained.push_back(where + ": parse: " + e.what());
        continue;
      }
      std::string written;
      try {
        written = test.fromFixJson(json);
      } catch (const broker::Error& e) {
        if (e.number == 0xCFFF0016) {
          result
              .exceptions
                  ["a level without metadata, whose trees the writer does not write "
                   "(0xCFFF0016)"]
              .push_back(where);
        } else {
          result.unexplained.push_back(where + ": write: " + e.what() + "\n  " + json);
        }
        continue;
      } catch (const std::exception& e) {
        result.unexplained.push_back(where + ": write: " + e.what() + "\n  " + json);
        continue;
      }
      if (written == message) {
        ++result.identical;
        continue;
      }
      const std::string reason = differenceReason(levels, message);
      if (reason.empty()) {
        result.unexplained.push_back(where + ": differs\n  in:   " + message +
                                     "\n  out:  " + written + "\n  json: " + json);
      } else {
        result.exceptions[reason].push_back(where);
      }
    }
  }
  return result;
}

}  // namespace fixjson_test

#endif  // CORVALE_TESTS_HOST_FIXJSON_SUPPORT_H
