#pragma once

// What the first argument asks for. Only the first argument counts: "-" or "/" and a name,
// compared without regard to case; anything else runs the service.
enum class CommandOption { Service, Debug, Version, Start, Stop, UnregServer, RegServer, Invalid };

CommandOption ParseCommandLine(int argc, const char* const* argv);

// Exit codes of the program.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitInvalidOption = 2;
