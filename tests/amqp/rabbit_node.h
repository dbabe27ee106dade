// A private RabbitMQ node for the tests: its own node name, free loopback ports for AMQP, for
// Erlang distribution and for its own port mapper (epmd), and its own data, log, feature-flag and
// plug-in files in a scratch folder. It never touches a system-wide node. Started as root,
// Debian's scripts run the node and rabbitmqctl as the rabbitmq user, so the folder belongs to
// that user and both commands get the same environment (and so the same Erlang cookie).
#ifndef CORVALE_TESTS_AMQP_RABBIT_NODE_H
#define CORVALE_TESTS_AMQP_RABBIT_NODE_H

#include <string>

namespace corvale_test {

class RabbitNode {
 public:
  RabbitNode();
  // Stops the node and its port mapper, and removes the folder.
  ~RabbitNode();
  RabbitNode(const RabbitNode&) = delete;
  RabbitNode& operator=(const RabbitNode&) = delete;

  // Starts the node and waits until it accepts clients; throws std::runtime_error with the
  // node's own output when it does not come up.
  void start();
  // Stops the node (the port mapper stays until the destructor).
  void stop();

  int amqpPort() const { return amqpPort_; }
  // amqp://guest:guest@127.0.0.1:PORT/
  std::string url() const;

 private:
  // "env NAME=value ... " for the node's commands.
  std::string environment() const;
  int run(const std::string& command) const;

  std::string dir_;
  std::string tools_;  // folder of rabbitmq-server and rabbitmqctl
  int amqpPort_ = 0;
  int distPort_ = 0;
  int epmdPort_ = 0;
  bool running_ = false;
};

}  // namespace corvale_test

#endif  // CORVALE_TESTS_AMQP_RABBIT_NODE_H
