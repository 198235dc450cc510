/*
 * Hands the arguments to RunCommand and returns its result as exit code.
 */
#include "engine/cli.h"

int main(int argc, char** argv) { return kestro::engine::RunCommand(argc, argv); }
