#include "app/run.hpp"

namespace skiffly {

int run(int, char**) { return 0; }

}  // namespace skiffly
