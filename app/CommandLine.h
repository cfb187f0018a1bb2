// The program's command line: the options a Linux program answers (--help,
// -h, --version) and an unknown option refused, before anything starts.
// Every other argument keeps its meaning for the start-up: with any, the
// program works in the stored main directory. "--" ends the options.
#pragma once

#include <string>

enum class CommandLineAction { Run, Help, Version, UnknownOption };

struct CommandLineRequest {
    CommandLineAction action = CommandLineAction::Run;
    std::string option;  // the unknown option
};

// arguments[0] to arguments[count - 1] are the arguments after the
// program's name; the first option that is not Run decides.
CommandLineRequest ReadCommandLine(int count, const char* const* arguments);

// What --help prints, in the user's language.
std::string UsageText();
// What --version prints.
std::string VersionText();
// The line an unknown option gets before the usage.
std::string UnknownOptionText(const std::string& option);

// Exit codes of a start that ends at the command line.
inline constexpr int ExitAnswered = 0;
inline constexpr int ExitUsage = 2;
