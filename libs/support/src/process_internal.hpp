// Shared between the child-process helper's files.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace support {

inline constexpr const char* quote_in_program_text = "A program name holds a quote character";

// nul_argument_text when an argument, environment entry or folder holds a NUL character.
std::optional<std::string> refuse_nul(const std::vector<std::string>& argv, const SpawnOptions& options);

// Reads the child's standard output and standard error (both pipes) to their ends, draining both as they fill.
void read_both_to_end(Child& child, std::string& out, std::string& err);

// Closes `fd` when open and marks it closed (-1).
void close_fd(int& fd);

// The system's own calls on a descriptor (read/close, or the C runtime's _read/_close on Windows), one each in
// process_posix.cpp and process_windows.cpp: a single read, answering as the call does, and a close.
long read_descriptor(int fd, char* data, unsigned size);
void close_descriptor(int fd);

}  // namespace support
