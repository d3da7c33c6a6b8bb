// The process entry.
#include "lib/run.hpp"

int main() { kadrel::run(); }
