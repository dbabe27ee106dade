// Messages per second through a RabbitMQ node, in one run: fixhost flow publishing JSON trees on
// 1 and 2 threads, against the same consume-publish-confirm-acknowledge loop publishing each
// message unparsed (fixhost flow --passthrough), which is what the broker itself costs. The node
// is a private one on free loopback ports, started and stopped here.
//   flow_bench [MESSAGES] [ROUNDS]   (defaults 20000 and 3; the best round of each is shown)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/amqp.h"
#include "tests/amqp/rabbit_node.h"
#include "tests/support/corpus.h"

namespace {

using fixhost::amqp::Connection;
using fixhost::amqp::Publication;

constexpr fixhost::amqp::Channel kChannel = 1;

// Fills the input queue with count messages of the mix, persistent, as a sender would.
void fill(Connection& connection, const std::vector<std::string>& mix, size_t count) {
  connection.ensureQueue(kChannel, "bench.in");
  constexpr size_t kBatch = 1000;
  for (size_t start = 0; start < count; start += kBatch) {
    std::vector<Publication> messages;
    for (size_t i = start; i < std::min(count, start + kBatch); ++i) {
      Publication& message = messages.emplace_back();
      message.routingKey = "bench.in";
      message.body = mix[i % mix.size()];
      message.properties.deliveryMode = fixhost::amqp::kPersistent;
    }
    connection.publishConfirmed(kChannel, messages);
  }
}

// Seconds that fixhost flow takes for count messages with these extra arguments.
double timeFlow(const std::string& url, size_t count, const std::string& extra) {
  std::string command = std::string("'" FIXHOST_PATH "' flow --amqp '") + url +
                        "' --in bench.in --count " + std::to_string(count) + " " + extra +
                        " 2>/dev/null";
  auto start = std::chrono::steady_clock::now();
  int status = std::system(command.c_str());
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (status != 0) {
    std::fprintf(stderr, "flow_bench: \"%s\" failed\n", command.c_str());
    std::exit(1);
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::vector<std::string> mix =
      corvale_test::readMessages(corvale_test::projectCorpusDir() + "/FIX44.fix");
  corvale_test::RabbitNode node;
  node.start();
  const struct {
    const char* name;
    const char* args;
  } kModes[] = {{"passthrough, 1 thread", "--passthrough -j 1"},
                {"json, 1 thread", "--format json -j 1"},
                {"passthrough, 2 threads", "--passthrough -j 2"},
                {"json, 2 threads", "--format json -j 2"}};
  std::printf("%zu FIX.4.4 messages (the corpus mix, %zu distinct) per round, best of %d\n", count,
              mix.size(), rounds);
  double rates[4] = {};
  for (int m = 0; m < 4; ++m) {
    for (int round = 0; round < rounds; ++round) {
      // The trees go to a queue of this connection, which goes with it after the round.
      Connection connection(fixhost::amqp::parseUrl(node.url()), "flow_bench");
      connection.openChannel(kChannel);
      connection.enableConfirms(kChannel);
      connection.ensureExchange(kChannel, "corvale.trees", "topic");
      connection.privateQueue(kChannel, "corvale.trees", "#");
      fill(connection, mix, count);
      double rate = static_cast<double>(count) / timeFlow(node.url(), count, kModes[m].args);
      rates[m] = std::max(rates[m], rate);
    }
    std::printf("%-24s %9.0f messages/s  %7.1f us/message\n", kModes[m].name, rates[m],
                1e6 / rates[m]);
  }
  for (int m = 1; m < 4; m += 2) {
    std::printf("parsing adds %.0f %% per message (%s)\n", 100.0 * (rates[m - 1] / rates[m] - 1.0),
                kModes[m].name);
  }
  return 0;
}
