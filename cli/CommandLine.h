#pragma once

// The command-line parts that qm_emulator and the demo share, on CLI11: the
// version, the NATS server and identity options, and a parse that ends in an
// exit status the way both programs promise (0 for --help and --version, 2 for
// a bad command line), never showing a secret.

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

namespace QueueManager::CommandLine {

// The name a program was invoked by, without its directory.
std::string ProgramName(const std::string& invoked);

// Exit status of a command line that was not understood.
inline constexpr int kExitUsage = 2;

// How a parse ended. A plain value.
struct ParseResult {
  enum class eStop { kNone, kHelp, kVersion, kError };
  eStop stop = eStop::kNone;
  // The help text, the version line, or the error (credentials of URLs taken
  // out); empty when the program goes on.
  std::string text;
};

// An application named `program` with `--version` (the project's version) and
// `-h,--help`; a repeated option keeps its last value, as the programs always
// did.
void Prepare(CLI::App& app, const std::string& program);

// Parses `arguments` (without the program name). An argument that no option
// takes is an error ("unknown option 'X'"), so is an option without its value
// ("--X needs a value"); the validators' and callbacks' errors (thrown as
// CLI::ValidationError) are passed on as they say.
ParseResult Parse(CLI::App& app, const std::vector<std::string>& arguments);

// Prints what `result` asks for (help and version on stdout, an error with a
// hint on stderr) and returns the exit status, or -1 when the program goes on.
int Report(const ParseResult& result, const std::string& program);

// `text` with the credentials of every URL in it taken out
// ("nats://user:secret@host" shows as "nats://host", "user:secret@host" as
// "host").
std::string WithoutCredentials(std::string text);

// Adds `--nats URL[,URL...]` into `urls`. The list must name a server; with
// the NATS notifier built, each URL must be one (the reason shown without its
// credentials).
CLI::Option* AddNatsServers(CLI::App& app, std::string& urls);

#ifdef QM_CLI_HAS_NATS
// Adds the NATS identity options (--nats-client, --nats-user,
// --nats-password-file, ...), each handed to `take` once its value passed:
// a file named must exist, and a secret's file must be readable.
void AddNatsIdentity(CLI::App& app,
                     std::function<void(const std::string& flag, const std::string& value)> take);
#endif

}  // namespace QueueManager::CommandLine
