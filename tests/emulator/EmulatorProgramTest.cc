// qm_emulator as a separate process: it serves its seeded queues to the
// library over NATS and ends cleanly on SIGTERM.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "QueueManager/Platform/NatsNotifier.h"
#include "QueueManager/QueueManager.h"
#include "platform/nats/NatsServerProcess.h"
#include "support/Waits.h"

namespace {

using W4Notifier::testing::NatsServerProcess;

// qm_emulator while the object lives, its stdout and stderr read through a
// pipe.
class EmulatorProcess {
 public:
  ~EmulatorProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_ != nullptr) std::fclose(output_);
  }
  // Starts it with `arguments`; false when it could not be started.
  bool Spawn(std::vector<std::string> arguments) {
    std::string program = QM_EMULATOR_PROGRAM;
    std::vector<char*> argv{program.data()};
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::dup2(fds[1], STDERR_FILENO);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execv(QM_EMULATOR_PROGRAM, argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    output_ = ::fdopen(fds[0], "r");
    return pid_ > 0 && output_ != nullptr;
  }
  // Starts it serving `url` and waits for its "serving" line (kept in
  // `serving`); false when it ended first.
  bool Start(const std::string& url, std::vector<std::string> more = {}) {
    std::vector<std::string> arguments{"--nats", url, "--root", "program", "--seed", "2"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    if (!Spawn(std::move(arguments))) return false;
    serving = FirstLine();
    return serving.find("serving") != std::string::npos;
  }
  std::string serving;
  std::string FirstLine() {
    char line[256] = {};
    if (std::fgets(line, sizeof line, output_) == nullptr) return {};
    return std::string(line);
  }
  // The exit status once it exited within `limit` (-1: it did not exit
  // normally, or not in time).
  int ExitStatus(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    int status = 0;
    pid_t reaped = 0;
    QueueManager::testing::Within(limit, [&] {
      reaped = ::waitpid(pid_, &status, WNOHANG);
      return reaped != 0;
    });
    if (reaped <= 0) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Sends `signal` and returns the exit status.
  int Stop(int signal) {
    ::kill(pid_, signal);
    return ExitStatus();
  }

 private:
  pid_t pid_ = -1;
  FILE* output_ = nullptr;
};

TEST(EmulatorProgramTest, ServesItsSeededQueuesAndEndsOnASignal) {
  NatsServerProcess server;
  QM_START_NATS_OR_SKIP(server);
  const std::string ready = ::testing::TempDir() + "qm_emulator.ready";
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    EmulatorProcess emulator;
    // Credentials in the URL are used, never shown.
    const std::string url =
        signal == SIGINT ? "nats://qm:s3cret@" + server.Url().substr(7) : server.Url();
    ASSERT_TRUE(emulator.Start(url, {"--ready-file", ready}));
    EXPECT_EQ(emulator.serving.find("s3cret"), std::string::npos) << emulator.serving;
    EXPECT_TRUE(std::filesystem::exists(ready));
    W4Notifier::CNatsOptions options;
    options.urls = {server.Url()};
    options.root = "program";
    W4Notifier::SetDefaultConnection(W4Notifier::ConnectNats(options));
    std::vector<W4Notifier::CEntityId> queues;
    QueueManager::QueryQueues(W4Notifier::eWorkgroupQueue, queues);
    EXPECT_EQ(queues, (std::vector<W4Notifier::CEntityId>{
                          W4Notifier::CEntityId(W4Notifier::eWorkgroupQueue, 1u),
                          W4Notifier::CEntityId(W4Notifier::eWorkgroupQueue, 2u)}));
    W4Notifier::SetDefaultConnection(nullptr);
    EXPECT_EQ(emulator.Stop(signal), 0);
    EXPECT_FALSE(std::filesystem::exists(ready));
  }
}

// A signal stops it also while it waits for a NATS server that does not
// answer (whose connect would give up and exit 1).
TEST(EmulatorProgramTest, StopsOnASignalWhileConnecting) {
  W4Notifier::testing::SilentNatsPeer peer;
  EmulatorProcess emulator;
  ASSERT_TRUE(emulator.Spawn({"--nats", peer.Url()}));
  ASSERT_TRUE(QueueManager::testing::Eventually([&] { return peer.Greeted() > 0; }));
  EXPECT_EQ(emulator.Stop(SIGTERM), 0);  // not 1: it did not wait for the connect to fail
}

TEST(EmulatorProgramTest, CommandLines) {
  const struct {
    std::vector<std::string> arguments;
    int status;
    const char* output;
  } rows[] = {
      {{"--version"}, 0, "qm_emulator "},
      {{"--help"}, 0, "Serves "},
      {{"--root", "qm"}, 2, ""},
      {{"--nats"}, 2, ""},
      {{"--nats", "nats://127.0.0.1:1", "--root", ""}, 2, ""},
      {{"--nats", "nats://127.0.0.1:1", "--seed", "1001"}, 2, ""},
      {{"--nats", "nats://127.0.0.1:1", "--verbose"}, 2, "qm_emulator: unknown option '--verbose'"},
      // Secrets stay unseen, in errors too.
      {{"--nats", "nats://qm:s3cret@127.0.0.1:99999"},
       2,
       "qm_emulator: --nats nats://127.0.0.1:99999"},
      {{"--nats", "nats://127.0.0.1:1", "nats://qm:s3cret@127.0.0.1:1"},
       2,
       "qm_emulator: unknown option 'nats://127.0.0.1:1'"},
      {{"--nats", "nats://127.0.0.1:1", "qm:s3cret@127.0.0.1:1"},
       2,
       "qm_emulator: unknown option '127.0.0.1:1'"},
      {{"--nats", "nats://127.0.0.1:1", "--nats-ca", "/nonexistent"}, 2, "qm_emulator: --nats-ca"},
      {{"--nats", "nats://127.0.0.1:1", "--ready-file", "/nonexistent/ready"},
       2,
       "qm_emulator: --ready-file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.arguments.front());
    EmulatorProcess emulator;
    ASSERT_TRUE(emulator.Spawn(row.arguments));
    const std::string line = emulator.FirstLine();
    EXPECT_TRUE(line.starts_with(row.output)) << line;
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_EQ(emulator.ExitStatus(), row.status);
  }
}

}  // namespace
