// The hushway program: hands the command line to the command table.
#include <iostream>
#include <string>
#include <vector>

#include "app/commands.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return hushway::app::RunCommand(args, std::cout, std::cerr);
}
