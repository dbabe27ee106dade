#include "tests/amqp/rabbit_node.h"

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace corvale_test {

namespace {

// A port that nothing listens on now: the kernel's choice for a socket bound to port 0.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

std::string tail(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  return all.size() > 3000 ? all.substr(all.size() - 3000) : all;
}

}  // namespace

RabbitNode::RabbitNode() {
  // Under /tmp rather than TMPDIR: the rabbitmq user must be able to reach the folder.
  char pattern[] = "/tmp/corvale-rabbit-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot create the node's folder");
  dir_ = pattern;
  std::ofstream(dir_ + "/enabled_plugins") << "[].\n";
  std::ofstream(dir_ + "/rabbitmq.conf") << "";
  std::ofstream(dir_ + "/rabbitmq-env.conf") << "";
  // As root, Debian's scripts switch to the rabbitmq user, which must own the folder.
  if (::getuid() == 0) {
    tools_ = "/usr/sbin/";
    if (const passwd* user = ::getpwnam("rabbitmq")) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_)) {
        (void)::chown(entry.path().c_str(), user->pw_uid, user->pw_gid);
      }
      (void)::chown(dir_.c_str(), user->pw_uid, user->pw_gid);
    }
  } else {
    tools_ = "/usr/lib/rabbitmq/bin/";
  }
  amqpPort_ = freePort();
  distPort_ = freePort();
  epmdPort_ = freePort();
}

RabbitNode::~RabbitNode() {
  stop();
  run("epmd -port " + std::to_string(epmdPort_) + " -kill");
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string RabbitNode::environment() const {
  std::string env = "env RABBITMQ_NODENAME=corvale-test-" + std::to_string(amqpPort_) +
                    "@localhost RABBITMQ_NODE_IP_ADDRESS=127.0.0.1 RABBITMQ_NODE_PORT=" +
                    std::to_string(amqpPort_) + " RABBITMQ_DIST_PORT=" + std::to_string(distPort_) +
                    " ERL_EPMD_PORT=" + std::to_string(epmdPort_) + " ERL_EPMD_ADDRESS=127.0.0.1" +
                    " RABBITMQ_MNESIA_BASE=" + dir_ + "/mnesia RABBITMQ_LOG_BASE=" + dir_ +
                    "/log RABBITMQ_LOGS=" + dir_ +
                    "/log/node.log RABBITMQ_FEATURE_FLAGS_FILE=" + dir_ +
                    "/feature_flags RABBITMQ_ENABLED_PLUGINS_FILE=" + dir_ +
                    "/enabled_plugins RABBITMQ_PLUGINS_EXPAND_DIR=" + dir_ +
                    "/plugins RABBITMQ_PID_FILE=" + dir_ + "/pid RABBITMQ_CONFIG_FILE=" + dir_ +
                    "/rabbitmq RABBITMQ_ADVANCED_CONFIG_FILE=" + dir_ +
                    "/advanced.config RABBITMQ_CONF_ENV_FILE=" + dir_ + "/rabbitmq-env.conf";
  // Not root: the node runs as this user, with its Erlang cookie in the folder.
  if (::getuid() != 0) env += " HOME=" + dir_;
  return env + " ";
}

int RabbitNode::run(const std::string& command) const {
  return std::system((environment() + command + " >>'" + dir_ + "/commands.log' 2>&1").c_str());
}

void RabbitNode::start() {
  std::system(
      (environment() + tools_ + "rabbitmq-server >>'" + dir_ + "/server.log' 2>&1 &").c_str());
  running_ = true;
  // await_startup fails at once while the node is not reachable yet, and waits while it boots.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (run(tools_ + "rabbitmqctl -q await_startup") != 0) {
    if (std::chrono::steady_clock::now() > until) {
      throw std::runtime_error("the test RabbitMQ node did not start:\n" +
                               tail(dir_ + "/server.log") + tail(dir_ + "/commands.log"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
}

void RabbitNode::stop() {
  if (!running_) return;
  run(tools_ + "rabbitmqctl -q shutdown");
  running_ = false;
}

std::string RabbitNode::url() const {
  return "amqp://guest:guest@127.0.0.1:" + std::to_string(amqpPort_) + "/";
}

}  // namespace corvale_test
