// tavrix-service [PIPE]: serves the configuration program over one pipe.
#include <string>

#include "service/server.h"

int main(int argc, char** argv) {
  const std::string pipeName = argc > 1 ? argv[1] : kDefaultPipeName;
  return RunService(pipeName);
}
