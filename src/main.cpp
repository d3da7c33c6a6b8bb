// The process entry.
#include "wiring/run.hpp"

int main() { kadrel::run(); }
