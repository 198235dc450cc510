#pragma once

#include <string>
#include <vector>

namespace kestro::engine {

// Where the engine looks for its files when the command line does not say.
std::vector<std::string> ConfigSearchList();
std::vector<std::string> DotenvSearchList();
// The first path of `candidates` that exists, else `fallback`.
std::string FirstExisting(const std::vector<std::string>& candidates, const std::string& fallback);

// The program's entry point: parses the command line and runs the engine. Returns the process
// exit status.
int RunCommand(int argc, char** argv);

}  // namespace kestro::engine
