// The process entry.
#include <cstdio>

int main() {
  std::fputs("Tuvik Kadrel Recette : l’interface de bureau arrive avec la prochaine étape.\n", stderr);
  return 0;
}
