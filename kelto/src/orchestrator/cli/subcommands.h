// The command line's subcommands (kelto ls, watch, send, keys, close, stop): each is one entry
// of the table in subcommands.cc and one function in the file named after it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelto::orchestrator::cli {

// Exit statuses of a subcommand.
inline constexpr int kOk = 0;
inline constexpr int kFailed = 1;  // the orchestrator or the connection reported an error
inline constexpr int kUsage = 2;   // the arguments are wrong

// Runs `args` (without the program's name) when args[0] names a subcommand; nothing otherwise,
// and the caller serves as the orchestrator.
std::optional<int> run_subcommand(std::span<const std::string_view> args);

// The subcommands' part of `kelto --help`.
std::string subcommands_usage();

// One function per subcommand; `args` are those after its name, options included.
int run_ls(std::span<const std::string_view> args);
int run_watch(std::span<const std::string_view> args);
int run_send(std::span<const std::string_view> args);
int run_keys(std::span<const std::string_view> args);
int run_close(std::span<const std::string_view> args);
int run_stop(std::span<const std::string_view> args);

}  // namespace kelto::orchestrator::cli
