// SPDX-License-Identifier: Apache-2.0
#include <exception>

#include "quorvel.hpp"

int main(int argc, char **argv) {
  // A failure that cannot even be thrown, when memory for the exception
  // itself has run out, still ends on the protocol.
  std::set_terminate(end_on_the_protocol);
  return run(argc, argv);
}
