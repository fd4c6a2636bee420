// SPDX-License-Identifier: Apache-2.0
#include "quorvel.hpp"

int main(int argc, char **argv) { return run(argc, argv); }
