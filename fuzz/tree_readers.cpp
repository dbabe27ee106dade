// fixhost's tree readers (Corvale's JSON and XML, and fixjson) with the writer behind them: any
// input is read tree by tree, each tree is built as a message and written as FIX, and a written
// message that parses is printed back as fixjson. Every step may refuse its input with an error
// of its own (TreeError, FixJsonError, the broker's Error or UsageError); none may crash, hang or
// leak.
//
// Input: the first byte chooses the format (its value modulo four: detected, JSON, XML, fixjson)
// and the code page (the rest of it); the rest is the trees.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "host/fixjson.h"
#include "host/treeread.h"

namespace {

constexpr int kMaxTrees = 64;  // per input: enough to reach every reader's state

const fixhost::Format kFormats[] = {fixhost::Format::Auto, fixhost::Format::Json,
                                    fixhost::Format::Xml, fixhost::Format::FixJson};

// Writes one tree; when the written message parses, prints it back as fixjson.
void writeTree(broker::Parser& parser, const fixhost::Tree& tree,
               const fixhost::FixJsonContext& fixjson) {
  broker::Properties properties;
  properties.ccsid = fixjson.ccsid;
  try {
    broker::Message message = parser.createMessage(properties);
    fixhost::buildMessage(message.body(), tree, fixjson);
    const std::string written = parser.write(message);
    broker::Message parsed = parser.parse(written, properties);
    std::string out;
    fixhost::printFixJson(out, parsed.body(), fixjson);
  } catch (const fixhost::FixJsonError&) {
  } catch (const broker::Error&) {
  } catch (const broker::UsageError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static broker::Parser parser(corvale_fuzz::linkedPlugin(), "FIX");
  static fixhost::Levels levels(corvale_fuzz::metadataDir());
  const fixhost::FixJsonContext fixjson{&levels, corvale_fuzz::codePageOf(data[0] >> 2)};
  fixhost::InputFile input("fuzz", std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  try {
    fixhost::TreeReader reader(input, kFormats[data[0] % 4]);
    fixhost::Tree tree;
    for (int n = 0; n < kMaxTrees && reader.next(tree); ++n) writeTree(parser, tree, fixjson);
  } catch (const fixhost::TreeError&) {
  }
  return 0;
}
