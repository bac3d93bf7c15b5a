/*
 * Hands the command line to skiffly::run and exits with its result.
 */
#include "app/run.hpp"

int main(int argc, char** argv) {
  return skiffly::run(argc, argv);
}
