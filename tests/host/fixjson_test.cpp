// fixjson, the FIX Trading Community's JSON encoding, both ways and in round trips: FIX parsed by
// the production plug-in and printed as fixjson, fixjson read by fixhost's tree reader and
// written as FIX by the plug-in, with the shipped metadata.
#include "tests/host/fixjson_support.h"

namespace fixjson_test {
namespace {

// ---- the encoding's own sample

// The sample message of "Encoding FIX using JSON": a MarketDataSnapshotFullRefresh with two
// NoMDEntries entries, here under FIXT.1.1.
const char kSample[] =
    R"({"Header":{"BeginString":"FIXT.1.1","MsgType":"W","MsgSeqNum":"4567",)"
    R"("SenderCompID":"SENDER","TargetCompID":"TARGET","SendingTime":"20160802-21:14:38.717"},)"
    R"("Body":{"SecurityIDSource":"8","SecurityID":"ESU6","MDReqID":"789",)"
    R"("NoMDEntries":[{"MDEntryType":"0","MDEntryPx":"1.50","MDEntrySize":"75",)"
    R"("MDEntryTime":"21:14:38.688"},{"MDEntryType":"1","MDEntryPx":"1.75",)"
    R"("MDEntrySize":"25","MDEntryTime":"21:14:38.688"}]},"Trailer":{}})";

TEST_F(FixJsonTest, TheEncodingsSampleIsWrittenAsFixAndParsesBackToTheSameObject) {
  const std::string fix = fromFixJson(kSample);
  EXPECT_EQ(fix, fixMessage("FIXT.1.1",
                            "35=W|34=4567|49=SENDER|56=TARGET|52=20160802-21:14:38.717|22=8|"
                            "48=ESU6|262=789|268=2|269=0|270=1.50|271=75|273=21:14:38.688|269=1|"
                            "270=1.75|271=25|273=21:14:38.688|"));
  const std::string back = toFixJson(fix);
  EXPECT_EQ(Json::parse(back), Json::parse(kSample));
  EXPECT_EQ(back, std::string(kSample) + "\n");  // members in the same order too
}

// ---- printing

TEST_F(FixJsonTest, HeaderAndTrailerFieldsComeFromTheLevelsMarks) {
  const std::string fix =
      fixMessage("FIX.4.4",
                 "35=D|49=A|56=B|34=7|52=20260101-10:00:00|627=1|628=HOP|11=ORD1|55=X|54=1|"
                 "60=20260101-10:00:00|40=1|93=3|89=sig|");
  EXPECT_EQ(toFixJson(fix),
            R"({"Header":{"BeginString":"FIX.4.4","MsgType":"D","SenderCompID":"A",)"
            R"("TargetCompID":"B","MsgSeqNum":"7","SendingTime":"20260101-10:00:00",)"
            R"("NoHops":[{"HopCompID":"HOP"}]},"Body":{"ClOrdID":"ORD1","Symbol":"X","Side":"1",)"
            R"("TransactTime":"20260101-10:00:00","OrdType":"1"},)"
            R"("Trailer":{"SignatureLength":"3","Signature":"sig"}})"
            "\n");
}

TEST_F(FixJsonTest, NestedGroupsOfTheAllocationsNestAndComeBackByteForByte) {
  std::ifstream mix(std::string(CORVALE_SOURCE_DIR) + "/bench/data/FIX44-mix.fix");
  int allocations = 0;
  for (std::string line; std::getline(mix, line);) {
    if (line.find("\x01"
                  "35=J\x01") == std::string::npos)
      continue;
    ++allocations;
    const std::string json = toFixJson(line);
    const Json object = Json::parse(json);
    ASSERT_TRUE(object["Body"]["NoAllocs"].is_array()) << json;
    ASSERT_TRUE(object["Body"]["NoAllocs"][0]["NoNestedPartyIDs"].is_array()) << json;
    EXPECT_EQ(object["Body"]["NoAllocs"][0]["NoNestedPartyIDs"].size(), 2u);
    EXPECT_FALSE(object["Body"].contains("Allocs"));
    EXPECT_EQ(fromFixJson(json), line);
  }
  EXPECT_EQ(allocations, 10);
}

TEST_F(FixJsonTest, AnEmptyGroupIsAnEmptyArray) {
  const std::string fix =
      fixMessage("FIX.4.4", "35=D|49=A|56=B|34=1|52=20260101-10:00:00|11=X|453=0|55=S|");
  const std::string json = toFixJson(fix);
  EXPECT_NE(json.find(R"("NoPartyIDs":[],"Symbol":"S")"), std::string::npos) << json;
  EXPECT_EQ(fromFixJson(json), fix);
}

TEST_F(FixJsonTest, AFieldWithoutMetadataIsNamedByItsTagNumber) {
  const std::string fix =
      fixMessage("FIX.4.4", "35=D|49=A|56=B|34=1|52=20260101-10:00:00|11=X|9999=x|55=S|");
  const std::string json = toFixJson(fix);
  EXPECT_NE(json.find(R"("ClOrdID":"X","9999":"x","Symbol":"S")"), std::string::npos) << json;
  EXPECT_EQ(fromFixJson(json), fix);
}

TEST_F(FixJsonTest, ALevelWithoutMetadataPutsTheFallbackFieldsInHeaderAndTrailer) {
  const std::string fix = fixMessage("FIX.9.9", "35=D|49=A|11=X|93=2|89=ab|");
  EXPECT_EQ(toFixJson(fix), R"({"Header":{"8":"FIX.9.9","35":"D"},"Body":{"49":"A","11":"X"},)"
                            R"("Trailer":{"93":"2","89":"ab"}})"
                            "\n");
}

TEST_F(FixJsonTest, AMultipleValueStringIsOneStringOfItsValues) {
  const std::string fix =
      fixMessage("FIX.4.4", "35=D|49=A|56=B|34=1|52=20260101-10:00:00|11=X|18=1 2 G|55=S|");
  const std::string json = toFixJson(fix);
  EXPECT_NE(json.find(R"("ExecInst":"1 2 G")"), std::string::npos) << json;
  EXPECT_EQ(fromFixJson(json), fix);
  // An empty value (a folder without Val) and a lone blank (one empty Val) come back as they were.
  for (const char* value : {"", " "}) {
    SCOPED_TRACE(std::string("\"") + value + "\"");
    const std::string other =
        fixMessage("FIX.4.4", std::string("35=D|49=A|56=B|11=X|18=") + value + "|55=S|");
    const std::string otherJson = toFixJson(other);
    EXPECT_NE(otherJson.find(std::string("\"ExecInst\":\"") + value + "\""), std::string::npos)
        << otherJson;
    EXPECT_EQ(fromFixJson(otherJson), other);
  }
}

TEST_F(FixJsonTest, ADataFieldHoldingSohAndZeroIsOneCharacterPerByte) {
  std::string body = soh("35=B|49=A|56=B|34=1|52=20260101-10:00:00|148=Hi|95=6|96=a|b");
  body += std::string(1, '\0') + "c\xE9\x01";  // a, SOH, b, zero, c and 0xE9 (in 437: U+0398)
  const std::string fix = corvale_test::withCheckSum(
      "8=FIX.4.4\x01"
      "9=" +
      std::to_string(body.size()) + "\x01" + body);
  const std::string json = toFixJson(fix);
  EXPECT_NE(json.find(R"("RawDataLength":"6","RawData":"a\u0001b\u0000c)"
                      "\u0398\"}"),
            std::string::npos)
      << json;
  EXPECT_EQ(fromFixJson(json), fix);
  // In code page 819 the same byte is U+00E9.
  EXPECT_NE(toFixJson(fix, 819).find(R"("RawData":"a\u0001b\u0000c)"
                                     "\u00e9\""),
            std::string::npos);
}

// ---- writing

TEST_F(FixJsonTest, MembersInAnotherOrderAreWrittenByTheRules) {
  // BeginString and MsgType first, the header before the body (whatever the object order), a
  // group's first field first in each entry, a DATA field's length right before it with its
  // real length (a given one is left out, a missing one is added), BodyLength and CheckSum
  // computed.
  const std::string json =
      R"({"Body":{"RawData":"abc","ClOrdID":"X","NoPartyIDs":[{"PartyRole":"1",)"
      R"("PartyID":"P1"},{"PartyID":"P2","PartyIDSource":"D"}],"RawDataLength":"99"},)"
      R"("Trailer":{"CheckSum":"000","Signature":"sg"},)"
      R"("Header":{"SenderCompID":"A","MsgType":"D","BodyLength":"1","BeginString":"FIX.4.4"}})";
  EXPECT_EQ(fromFixJson(json),
            fixMessage("FIX.4.4",
                       "35=D|49=A|95=3|96=abc|11=X|453=2|448=P1|452=1|448=P2|447=D|93=2|89=sg|"));
}

TEST_F(FixJsonTest, TheFixjsonFormIsDetectedBesideCorvalesOwn) {
  const std::string input = std::string(kSample) + "\n" +
                            R"({"FIX":[{"BeginString":"FIX.4.4"},{"MsgType":"0"}]})"
                            "\n" +
                            "[" + kSample + "]";
  std::vector<Tree> trees = readTrees(input);
  ASSERT_EQ(trees.size(), 3u);
  EXPECT_TRUE(trees[0].fixjson);
  EXPECT_FALSE(trees[1].fixjson);
  EXPECT_TRUE(trees[2].fixjson);
  EXPECT_EQ(write(trees[0]), write(trees[2]));
  EXPECT_EQ(write(trees[1]), fixMessage("FIX.4.4", "35=0|"));
  // --format json reads Corvale's form only, --format fixjson fixjson only.
  EXPECT_THROW(readTrees(kSample, Format::Json), fixhost::TreeError);
  EXPECT_THROW(readTrees(R"({"FIX":[{"BeginString":"FIX.4.4"}]})", Format::FixJson),
               fixhost::TreeError);
}

// ---- errors

TEST_F(FixJsonTest, ATreeFixjsonCannotHoldFailsNamingTheField) {
  // A name twice in one object outside a group.
  EXPECT_EQ(printError(fixMessage("FIX.4.4", "35=D|49=A|56=B|11=X|58=a|58=b|")),
            "fixjson cannot hold this tree: field Text is given twice in the Body");
  // A count field whose value differs from the instances after it.
  EXPECT_EQ(printError(fixMessage("FIX.4.4", "35=D|49=A|56=B|11=X|453=2|448=P|447=D|55=S|")),
            "fixjson cannot hold this tree: count field NoPartyIDs is \"2\", but 1 instance of its "
            "group follows");
  // Twice in one group entry.
  EXPECT_EQ(printError(fixMessage("FIX.4.4", "35=D|49=A|56=B|11=X|453=1|448=P|447=D|447=E|")),
            "fixjson cannot hold this tree: field PartyIDSource is given twice in entry 1 of group "
            "NoPartyIDs");
}

TEST_F(FixJsonTest, FixjsonThatCannotBeWrittenFailsNamingTheField) {
  EXPECT_EQ(writeError(R"({"Header":{"BeginString":"FIX.4.4","MsgType":"D"},)"
                       R"("Body":{"ClOrdID":"X","Colour":"red"}})"),
            "field \"Colour\" is not known to the metadata of level FIX44 and is no tag number");
  EXPECT_EQ(writeError(R"({"Header":{"BeginString":"FIX.4.4","MsgType":"B"},)"
                       R"("Body":{"RawData":"5 €"}})"),
            "DATA field RawData holds the character U+20AC, which code page 437 cannot hold");
  EXPECT_EQ(writeError(R"({"Header":{"MsgType":"D"},"Body":{}})"),
            "the tree has no BeginString (its Header must give it)");
  // JSON that is no fixjson tree.
  EXPECT_THROW(readTrees(R"({"Header":{"BeginString":"FIX.4.4","SenderCompID":1.5e3,"X":true}})",
                         Format::FixJson),
               fixhost::TreeError);
  EXPECT_THROW(readTrees(R"({"Header":{"BeginString":"FIX.4.4"},"Body":{"NoPartyIDs":["x"]}})",
                         Format::FixJson),
               fixhost::TreeError);
  EXPECT_THROW(readTrees(R"({"Header":{"A":"1","A":"2"}})", Format::FixJson), fixhost::TreeError);
}

TEST_F(FixJsonTest, TheOutputCodePageWritesDataCharactersAsItsBytes) {
  const std::string json = R"({"Header":{"BeginString":"FIX.4.4","MsgType":"B"},)"
                           R"("Body":{"RawData":"\u00e9"}})";
  EXPECT_EQ(fromFixJson(json, 819),
            corvale_test::withCheckSum(soh("8=FIX.4.4|9=15|35=B|95=1|96=\xE9|")));
  EXPECT_EQ(fromFixJson(json, 437),
            corvale_test::withCheckSum(soh("8=FIX.4.4|9=15|35=B|95=1|96=\x82|")));
}

// ---- the corpus kept in the project: FIX -> fixjson -> FIX

TEST_F(FixJsonTest, EveryMessageOfTheProjectCorpusComesBackOrHasAListedReason) {
  Levels levels(corvale_test::shippedMetadataDir());
  const CorpusRoundTrip result =
      roundTripFiles(*this, corvale_test::corpusFiles(corvale_test::projectCorpusDir()), levels);
  std::cout << result.report();
  for (const std::string& what : result.unexplained) ADD_FAILURE() << what;
  // The exceptions of the project's corpus, by reason: its messages are the acceptance tests of
  // FIX engines, malformed on purpose, and a few of a level that has no metadata (FIX.3.9).
  EXPECT_EQ(result.messages, 2361);
  EXPECT_EQ(result.identical, 2279);
  std::map<std::string, size_t> counts;
  for (const auto& [reason, where] : result.exceptions) counts[reason] = where.size();
  EXPECT_EQ(counts,
            (std::map<std::string, size_t>{
                {"a header field stands after a body field, or a body field after a "
                 "trailer field (fixjson writes Header, Body, Trailer in turn)",
                 23},
                {"a level without metadata, whose trees the writer does not write "
                 "(0xCFFF0016)",
                 8},
                {"fixjson cannot hold it: a count field differs from the instances after it", 40},
                {"fixjson cannot hold it: a field is given twice in one object outside a "
                 "group",
                 11},
            }));
}

}  // namespace
}  // namespace fixjson_test
